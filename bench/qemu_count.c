/* A qemu TCG plugin that counts the guest instructions a program executes, per translated block,
 * and writes them at exit to the file its argument out=PATH names, one block a line:
 *   VADDR INSNS EXECS HEX
 * (address, instructions, times executed, the block's instruction bytes in hex). The program's
 * instruction count is the sum of INSNS * EXECS. Run as
 *   qemu-aarch64 -plugin build/default/bin/pallemo_qemu_count.so,out=counts.txt PROGRAM ...
 *
 * Debian ships no header for qemu's plugin API: the few declarations this plugin uses are
 * written out below, as version 1 of the API (qemu 7.2) has them. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* qemu's plugin API, version 1. */
#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))
typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* not read here */
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);

QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

/* One translated block, by address and length: a block translated again adds to the same count.
 * The inline add is not atomic, which is exact for a single-threaded guest. */
struct block {
  uint64_t vaddr, execs;
  size_t insns, size;
  unsigned char *bytes;
};

enum { kCapacity = 1 << 18 }; /* a power of two, well above the blocks of a small program */
static struct block *blocks;
static size_t block_count;
static const char *out_path;

/* The entry of a block, found or added by open addressing. */
static struct block *block_of(uint64_t vaddr, size_t insns) {
  size_t i = (size_t)((vaddr * 0x9e3779b97f4a7c15u) >> 40) & (kCapacity - 1);
  for (; blocks[i].insns; i = (i + 1) & (kCapacity - 1))
    if (blocks[i].vaddr == vaddr && blocks[i].insns == insns) return &blocks[i];
  if (++block_count > kCapacity / 2) {
    fputs("pallemo_qemu_count: too many translated blocks\n", stderr);
    abort();
  }
  blocks[i].vaddr = vaddr;
  blocks[i].insns = insns;
  return &blocks[i];
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  if (n == 0) return;
  struct block *b = block_of(qemu_plugin_tb_vaddr(tb), n);
  if (!b->bytes) {
    for (size_t i = 0; i < n; ++i) b->size += qemu_plugin_insn_size(qemu_plugin_tb_get_insn(tb, i));
    b->bytes = malloc(b->size);
    if (!b->bytes) abort();
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      const struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
      memcpy(b->bytes + at, qemu_plugin_insn_data(insn), qemu_plugin_insn_size(insn));
      at += qemu_plugin_insn_size(insn);
    }
  }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->execs, 1);
}

static void write_counts(qemu_plugin_id_t id, void *userdata) {
  (void)id, (void)userdata;
  FILE *f = fopen(out_path, "w");
  if (!f) {
    perror(out_path);
    return;
  }
  for (size_t i = 0; i < kCapacity; ++i) {
    const struct block *b = &blocks[i];
    if (!b->insns) continue;
    fprintf(f, "%llx %zu %llu ", (unsigned long long)b->vaddr, b->insns, (unsigned long long)b->execs);
    for (size_t k = 0; k < b->size; ++k) fprintf(f, "%02x", b->bytes[k]);
    fputc('\n', f);
  }
  if (fclose(f) != 0) perror(out_path);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv);
QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], "out=", 4) == 0) out_path = argv[i] + 4;
  if (!out_path) {
    fputs("pallemo_qemu_count: give out=PATH\n", stderr);
    return 1;
  }
  blocks = calloc(kCapacity, sizeof *blocks);
  if (!blocks) return 1;
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, write_counts, NULL);
  return 0;
}
