// 32-bit hosts may call with a stack aligned to 4 bytes only. Every export is called here through
// a thunk that leaves the stack 4, 8 or 12 bytes off a 16-byte boundary (0 as the control).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "reference.h"
#include "spans.h"

// Calls the cdecl function `fn` with `count` 32-bit arguments, the stack pointer at the call
// `misalign` bytes below a 16-byte boundary; returns what fn leaves in eax.
extern "C" std::uint32_t pallemo_call_misaligned(const void *fn, const std::uint32_t *args,
                                                 std::uint32_t count, std::uint32_t misalign);
// Returns the stack pointer of its caller at the call instruction.
extern "C" std::uint32_t pallemo_stack_at_call(void);

asm(R"(
    .text
    .globl _pallemo_call_misaligned
_pallemo_call_misaligned:
    pushl %ebp
    movl  %esp, %ebp
    pushl %esi
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
    andl  $-16, %esp
    subl  20(%ebp), %esp
    movl  %ecx, %eax        # pad so that the arguments keep the misalignment
    shll  $2, %eax
    negl  %eax
    andl  $15, %eax
    subl  %eax, %esp
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%esi,%ecx,4)
    jmp   1b
2:  call  *8(%ebp)
    leal  -4(%ebp), %esp
    popl  %esi
    popl  %ebp
    ret

    .globl _pallemo_stack_at_call
_pallemo_stack_at_call:
    leal  4(%esp), %eax
    ret
)");

namespace {

using testsupport::host;

std::uint32_t word(const void *p) { return std::uint32_t(reinterpret_cast<std::uintptr_t>(p)); }
std::uint32_t word(std::int32_t v) { return std::uint32_t(v); }

const std::uint32_t kMisalignments[] = {0, 4, 8, 12};

TEST(MisalignedStack, ThunkMisalignsAsAsked) {
  for (std::uint32_t m : kMisalignments) {
    const std::uint32_t sp = pallemo_call_misaligned(reinterpret_cast<const void *>(&pallemo_stack_at_call), nullptr, 0, m);
    EXPECT_EQ(sp % 16, (16 - m) % 16) << "misalign " << m;
  }
}

TEST(MisalignedStack, EveryExportWorks) {
  testsupport::Rng rng(32);
  for (std::uint32_t m : kMisalignments) {
    SCOPED_TRACE(testing::Message() << "misalign " << m);
    EXPECT_EQ(pallemo_call_misaligned(reinterpret_cast<const void *>(host().get_blend_func_count), nullptr, 0, m), 2u);
    const std::uint32_t index[] = {0};
    const char *key = reinterpret_cast<const char *>(std::uintptr_t(
        pallemo_call_misaligned(reinterpret_cast<const void *>(host().get_blend_func_key), index, 1, m)));
    EXPECT_STREQ(key, "niti");
    const char *name = reinterpret_cast<const char *>(std::uintptr_t(
        pallemo_call_misaligned(reinterpret_cast<const void *>(host().get_blend_func_name), index, 1, m)));
    EXPECT_EQ(name, host().get_blend_func_name(0));

    for (int func : {0, 1}) {
      for (int channels : {1, 3}) {
        const std::uint32_t count = 37, step = std::uint32_t(channels + 1);
        const auto src = rng.bytes(count * step), dst = rng.bytes(count * step);
        const auto sa = rng.bytes(count), da = rng.bytes(count);

        auto canvas = dst, expected = dst;
        ref::blend(expected.data(), src.data(), sa.data(), step, 1, channels, count, func);
        const std::uint32_t blend_args[] = {word(canvas.data()), word(src.data()), word(sa.data()),
                                            step, word(1), word(channels), count, word(func)};
        pallemo_call_misaligned(reinterpret_cast<const void *>(host().blend), blend_args, 8, m);
        EXPECT_EQ(canvas, expected) << "blend func " << func << ", channels " << channels;

        std::vector<std::uint8_t> out(count * std::size_t(channels + 1)), out_expected(out.size());
        ref::merge(out_expected.data(), src.data(), dst.data(), sa.data(), da.data(), step, 1, 1,
                   channels, count, func);
        const std::uint32_t merge_args[] = {word(out.data()), word(src.data()), word(dst.data()),
                                            word(sa.data()),  word(da.data()),  step,
                                            word(1),          word(1),          word(channels),
                                            count,            word(func)};
        pallemo_call_misaligned(reinterpret_cast<const void *>(host().merge), merge_args, 11, m);
        EXPECT_EQ(out, out_expected) << "merge func " << func << ", channels " << channels;
      }
    }
  }
}

}  // namespace
