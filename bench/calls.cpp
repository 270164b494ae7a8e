// The benchmarks' rows for hosts of other languages, and a given number of calls of one kernel,
// for counting under an emulator what one call executes.
//   pallemo_calls rows DIR
//     writes DIR/rows.json (the row length, the shapes, the kinds of rows) and, for every shape
//     and kind, DIR/SHAPE-ROWS.bin: src, dst, src alpha and dst alpha of the benchmark's
//     1920-pixel window, one after the other.
//   pallemo_calls call TARGET OP FUNC SHAPE ROWS CALLS
//     calls OP (blend, merge) with FUNC (niti, gray) CALLS times on that window, as the benchmark
//     does: TARGET is a step of this build's ladder (c, sse2, neon, ...), called as the exports
//     call it, "dispatch" for the step the exports take on this CPU, or the path of a module (it
//     has a '/'), whose own exports are called.
//   pallemo_calls time TARGET OP FUNC SHAPE ROWS PIXELS
//     the cost of one call of PIXELS pixels (the first ones of that window), in nanoseconds:
//     calls enough of them to take about 20 ms, seven times, and prints the least and the median
//     per call (the per-call work of the exports, classifying the span and picking the kernel,
//     shows at small PIXELS).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "pallemo.h"
#include "rows.h"

namespace {

using namespace pallemo_bench;

int usage() {
  std::fputs("usage: pallemo_calls rows DIR\n"
             "       pallemo_calls call TARGET blend|merge niti|gray SHAPE photo|random CALLS\n"
             "       pallemo_calls time TARGET blend|merge niti|gray SHAPE photo|random PIXELS\n",
             stderr);
  return 2;
}

// Writes the bytes of `parts` one after the other to a new file `path`; false on any failure.
bool write_file(const std::string &path, std::initializer_list<const Bytes *> parts) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (const Bytes *b : parts) ok = ok && std::fwrite(b->data(), 1, b->size(), f) == b->size();
  return std::fclose(f) == 0 && ok;
}

int write_rows(const std::string &dir) {
  std::string json = "{\"row\": " + std::to_string(kRow) + ", \"rows\": [\"photo\", \"random\"], \"shapes\": [";
  for (const Shape &s : kShapes) {
    json += std::string(&s == kShapes ? "" : ", ") + "{\"name\": \"" + s.name + "\", \"channels\": " +
            std::to_string(s.channels) + ", \"step\": " + std::to_string(s.step) +
            ", \"inside\": " + (s.inside ? "true" : "false") + "}";
    for (Rows rows : kRowKinds) {
      const Window w = window(s, kRow, rows, 0);
      const std::string path = dir + "/" + s.name + "-" + rows_name(rows) + ".bin";
      if (!write_file(path, {&w.src, &w.dst, &w.src_alpha, &w.dst_alpha})) return std::perror(path.c_str()), 1;
    }
  }
  json += "]}\n";
  const Bytes text(json.begin(), json.end());
  if (!write_file(dir + "/rows.json", {&text})) return std::perror((dir + "/rows.json").c_str()), 1;
  return 0;
}

// The step a TARGET names, as call_blend and call_merge take it.
pallemo::Isa g_isa = pallemo::Isa::c;
void blend_at_step(std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha, std::uint32_t step,
                   std::int32_t alpha_step, std::int32_t channels, std::uint32_t count, std::int32_t func) {
  pallemo::call_blend(g_isa, dst, src, alpha, step, alpha_step, channels, count, func);
}
void merge_at_step(std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst, const std::uint8_t *src_alpha,
                   const std::uint8_t *dst_alpha, std::uint32_t step, std::int32_t src_alpha_step,
                   std::int32_t dst_alpha_step, std::int32_t channels, std::uint32_t count, std::int32_t func) {
  pallemo::call_merge(g_isa, out, src, dst, src_alpha, dst_alpha, step, src_alpha_step, dst_alpha_step, channels,
                      count, func);
}

// The blend and merge a TARGET names, or false.
bool resolve(const std::string &target, pallemo_blend_fn &blend_fn, pallemo_merge_fn &merge_fn) {
  if (target.find('/') != std::string::npos) {
    void *module = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::fprintf(stderr, "%s\n", dlerror()), false;
    blend_fn = reinterpret_cast<pallemo_blend_fn>(dlsym(module, "blend"));
    merge_fn = reinterpret_cast<pallemo_merge_fn>(dlsym(module, "merge"));
    return blend_fn && merge_fn;
  }
  for (pallemo::Isa isa : pallemo::kIsas)
    if (target == pallemo::isa_name(isa) || (target == "dispatch" && isa == pallemo::dispatch_isa())) {
      g_isa = isa, blend_fn = blend_at_step, merge_fn = merge_at_step;
      return isa <= pallemo::cpu_isa();
    }
  return false;
}

int call(char **arg, bool timed) {
  const std::string target = arg[0], op = arg[1], func_name = arg[2], shape = arg[3], rows_kind = arg[4];
  const long calls = std::strtol(arg[5], nullptr, 10);
  const std::uint32_t pixels = timed ? std::uint32_t(calls) : kRow;
  const Shape *s = nullptr;
  for (const Shape &each : kShapes)
    if (shape == each.name) s = &each;
  const bool merge = op == "merge";
  const std::int32_t func = func_name == "gray" ? pallemo::kFuncGray : pallemo::kFuncNiti;
  if (!s || (!merge && op != "blend") || (func_name != "gray" && func_name != "niti") ||
      (rows_kind != "photo" && rows_kind != "random") || calls < 0 || (timed && (calls < 1 || calls > long(kRow))))
    return usage();
  pallemo_blend_fn blend_fn = nullptr;
  pallemo_merge_fn merge_fn = nullptr;
  if (!resolve(target, blend_fn, merge_fn)) return std::fprintf(stderr, "pallemo_calls: cannot call %s\n", arg[0]), 1;
  Window w = window(*s, kRow, rows_kind == "photo" ? Rows::photo : Rows::random, 0);
  const std::int32_t astep = alpha_step_of(*s);
  const auto once = [&] {
    if (merge)
      merge_fn(w.out.data(), w.src.data(), w.dst.data(), alpha_of(*s, w.src, w.src_alpha),
               alpha_of(*s, w.dst, w.dst_alpha), s->step, astep, astep, s->channels, pixels, func);
    else
      blend_fn(w.dst.data(), w.src.data(), alpha_of(*s, w.src, w.src_alpha), s->step, astep, s->channels, pixels, func);
  };
  if (!timed) {
    for (long i = 0; i < calls; ++i) once();
    return 0;
  }
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  long n = 1;  // calls a round: doubled until a round takes 20 ms
  for (;;) {
    const Clock::time_point t0 = Clock::now();
    for (long i = 0; i < n; ++i) once();
    if (seconds(Clock::now() - t0) >= 0.02) break;
    n *= 2;
  }
  std::vector<double> ns;
  for (int round = 0; round < 7; ++round) {
    const Clock::time_point t0 = Clock::now();
    for (long i = 0; i < n; ++i) once();
    ns.push_back(seconds(Clock::now() - t0) * 1e9 / double(n));
  }
  std::sort(ns.begin(), ns.end());
  std::printf("%s %s %s %s %s %u px: %.1f ns a call (least of 7 rounds of %ld calls; median %.1f)\n", arg[0], arg[1],
              arg[2], arg[3], arg[4], pixels, ns[0], n, ns[3]);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "rows") == 0) return write_rows(argv[2]);
  if (argc == 8 && std::strcmp(argv[1], "call") == 0) return call(argv + 2, false);
  if (argc == 8 && std::strcmp(argv[1], "time") == 0) return call(argv + 2, true);
  return usage();
}
