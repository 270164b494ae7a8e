// Throughput of every kernel on every fast layout: the path the exports take, each ISA path, the
// scalar kernel, memcpy of the canvas's (or output's) bytes, and, where libyuv is built in, its
// nearest row functions as a speed reference (they compute other, simpler formulas).
//
// Two sizes: a 1920-pixel row held in cache, and 10 million pixels streamed from memory, each call
// on a fresh window of buffers. Beside the kernels, a read+write pass over the same streams: it
// reads every byte of every input stream a kernel reads (layer, canvas or lower layer, alphas)
// and writes every byte of the output, 32 pixels at a time in vectors, the memory traffic a
// kernel cannot go below. Two kinds of rows: photo-like (smooth colours, alpha in long
// mostly clear and mostly opaque runs) and random bytes, on which "niti" blackens scattered
// pixels that are each stored on their own. Names read op/func/layout/size/rows/variant; the
// counter is pixels per second.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef PALLEMO_BENCH_LIBYUV
#include <libyuv.h>
#endif

#include "kernels.h"
#include "rows.h"

namespace {

using pallemo::Isa;
using pallemo::SpanLayout;
using namespace pallemo_bench;

constexpr std::uint32_t kRows = 5209;               // kRow * kRows: 10.0 million pixels
constexpr std::uint32_t kLarge = kRow * kRows;
constexpr int kWindows = 2;                          // large calls alternate, so none starts in cache

std::vector<Window> windows(const Shape &s, std::uint32_t n, Rows rows) {
  std::vector<Window> w;
  for (unsigned k = 0; k < (n == kLarge ? kWindows : 1); ++k) w.push_back(window(s, n, rows, k));
  return w;
}

using Run = std::function<void(Window &)>;

// The windows of a shape, size and kind of rows, made once and shared by every variant: each call
// costs the same whatever the canvas holds, and making 4-million-pixel windows takes longer
// than timing them.
std::vector<Window> &shared_windows(const Shape &s, std::uint32_t n, Rows rows) {
  using Key = std::tuple<std::string, std::uint32_t, Rows>;
  static std::map<Key, std::vector<Window>> made;
  const Key key{s.name, n, rows};
  auto it = made.find(key);
  if (it == made.end()) {
    made.clear();  // benchmarks run in registration order, a shape's together: the last is done
    it = made.emplace(key, windows(s, n, rows)).first;
  }
  return it->second;
}

void measure(benchmark::State &state, const Shape &s, std::uint32_t n, Rows rows, const Run &run) {
  auto &w = shared_windows(s, n, rows);
  std::size_t k = 0;
  for (auto _ : state) {
    run(w[k]);
    benchmark::ClobberMemory();
    k = (k + 1) % w.size();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * n);
}

void add(const std::string &name, const Shape &s, std::uint32_t n, Rows rows, Run run) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) { measure(st, s, n, rows, run); })
      ->Unit(benchmark::kMicrosecond);
}

// One blend or merge call of a shape with the kernel given.
Run blend_run(const Shape &s, std::uint32_t n, pallemo::BlendKernel k) {
  return [=](Window &w) {
    k(pallemo::make_blend_span(w.dst.data(), w.src.data(), alpha_of(s, w.src, w.src_alpha), s.step, alpha_step_of(s), n));
  };
}
Run merge_run(const Shape &s, std::uint32_t n, pallemo::MergeKernel k) {
  return [=](Window &w) {
    k(pallemo::make_merge_span(w.out.data(), w.src.data(), w.dst.data(), alpha_of(s, w.src, w.src_alpha),
                               alpha_of(s, w.dst, w.dst_alpha), s.step, alpha_step_of(s), alpha_step_of(s), n));
  };
}

// The variants of a shape's call this build and CPU run: the kernel the exports take, the scalar
// one, and each kernel set's that has the layout, named by its ISA.
void add_variants(const std::string &prefix, const Shape &s, std::uint32_t n, Rows rows, bool merge, int func) {
  const auto add_kernel = [&](const std::string &name, pallemo::BlendKernel b, pallemo::MergeKernel m) {
    add(prefix + name, s, n, rows, merge ? merge_run(s, n, m) : blend_run(s, n, b));
  };
  const auto for_layout = [&](SpanLayout layout, Isa isa) {
    return std::make_pair(pallemo::blend_kernel_for_layout(func, s.channels, layout, isa),
                          pallemo::merge_kernel_for_layout(func, s.channels, layout, isa));
  };
  const auto dispatch = for_layout(s.layout, pallemo::dispatch_isa()), c = for_layout(SpanLayout::scalar, Isa::c);
  add_kernel("dispatch", dispatch.first, dispatch.second);
  add_kernel("c", c.first, c.second);
  for (const pallemo::KernelSet *set : pallemo::kernel_sets()) {
    const pallemo::BlendKernel b = pallemo::set_blend_kernel(*set, func, s.layout);
    const pallemo::MergeKernel m = pallemo::set_merge_kernel(*set, func, s.layout);
    if (set->isa <= pallemo::cpu_isa() && (merge ? m != nullptr : b != nullptr))
      add_kernel(pallemo::isa_name(set->isa), b, m);
  }
}

// The read+write pass: every byte a kernel of a shape reads, read, and every byte it writes,
// written, interleaved as a kernel's blocks interleave them: 32 pixels at a time, each input
// stream's bytes of those pixels loaded as 32-byte vectors and folded together, then the
// output's bytes of the same pixels stored as vectors made from them (blend's canvas read and
// written in place). Built for AVX2 where the CPU has it, so that in cache it runs as fast as the
// widest kernels load and store; the pixels after the last 32 go a byte at a time.
using Vec = std::uint8_t __attribute__((vector_size(32)));

struct PassStreams {
  const std::uint8_t *src, *dst, *src_alpha, *dst_alpha;
  std::uint8_t *out;
};

template <std::size_t kStep, bool kMerge, bool kSeparate>
inline __attribute__((always_inline)) void read_write_body(const PassStreams &p, std::size_t n) {
  constexpr std::size_t kOut = kMerge ? (kStep <= 2 ? 2 : 4) : kStep;  // output bytes a pixel
  // The streams in locals: a store through out may alias anything else the loop reads.
  const std::uint8_t *const src = p.src, *const dst = p.dst, *const sa = p.src_alpha, *const da = p.dst_alpha;
  std::uint8_t *const out = p.out;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Vec x = {}, canvas[kStep], v;  // loaded with memcpy in place: no function returns a Vec
    for (std::size_t k = 0; k < kStep; ++k) std::memcpy(&v, src + i * kStep + 32 * k, sizeof v), x ^= v;
    for (std::size_t k = 0; k < kStep; ++k) std::memcpy(&v, dst + i * kStep + 32 * k, sizeof v), x ^= v, canvas[k] = v;
    if (kSeparate) {
      std::memcpy(&v, sa + i, sizeof v), x ^= v;
      if (kMerge) std::memcpy(&v, da + i, sizeof v), x ^= v;
    }
    for (std::size_t k = 0; k < kOut; ++k) {
      v = kMerge ? x + std::uint8_t(k) : canvas[k] ^ (x | 1);
      std::memcpy(out + i * kOut + 32 * k, &v, sizeof v);
    }
  }
  std::uint8_t x = 0;
  for (std::size_t j = i * kStep; j < n * kStep; ++j) x ^= src[j] ^ dst[j];
  if (kSeparate)
    for (std::size_t j = i; j < n; ++j) x ^= sa[j] ^ (kMerge ? da[j] : 0);
  for (std::size_t j = i * kOut; j < n * kOut; ++j) out[j] = kMerge ? x : std::uint8_t(out[j] ^ (x | 1));
}

template <std::size_t kStep, bool kMerge, bool kSeparate>
void read_write_plain(const PassStreams &p, std::size_t n) { read_write_body<kStep, kMerge, kSeparate>(p, n); }
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
template <std::size_t kStep, bool kMerge, bool kSeparate>
__attribute__((target("avx2"))) void read_write_avx2(const PassStreams &p, std::size_t n) {
  read_write_body<kStep, kMerge, kSeparate>(p, n);
}
#endif

using Pass = void (*)(const PassStreams &, std::size_t);
template <std::size_t kStep, bool kMerge, bool kSeparate>
Pass read_write_pass() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  if (pallemo::cpu_isa() >= Isa::avx2) return read_write_avx2<kStep, kMerge, kSeparate>;
#endif
  return read_write_plain<kStep, kMerge, kSeparate>;
}

template <bool kMerge, bool kSeparate>
Pass read_write_pass(std::size_t step) {
  switch (step) {
    case 1: return read_write_pass<1, kMerge, kSeparate>();
    case 2: return read_write_pass<2, kMerge, kSeparate>();
    case 3: return read_write_pass<3, kMerge, kSeparate>();
    default: return read_write_pass<4, kMerge, kSeparate>();
  }
}

Run read_write_run(const Shape &s, std::uint32_t n, bool merge) {
  const Pass pass = merge ? (s.inside ? read_write_pass<true, false>(s.step) : read_write_pass<true, true>(s.step))
                          : (s.inside ? read_write_pass<false, false>(s.step) : read_write_pass<false, true>(s.step));
  return [=](Window &w) {
    const PassStreams p{w.src.data(), w.dst.data(), w.src_alpha.data(), w.dst_alpha.data(),
                        merge ? w.out.data() : w.dst.data()};
    pass(p, n);
  };
}

#ifdef PALLEMO_BENCH_LIBYUV
// libyuv's nearest functions, as n pixels in rows of kRow.
void add_libyuv(const std::string &prefix, const Shape &s, std::uint32_t n, Rows rows, bool merge, int func) {
  const int width = int(kRow), height = int(n / kRow);
  if (!merge && func == pallemo::kFuncNiti && s.layout == SpanLayout::bgr)
    add(prefix + "libyuv_RGB24ToJ400", s, n, rows, [=](Window &w) {
      libyuv::RGB24ToJ400(w.src.data(), width * 3, w.out.data(), width, width, height);
    });
  if (!merge && func == pallemo::kFuncGray && s.layout == SpanLayout::bgr4 && s.inside)
    add(prefix + "libyuv_ARGBGray", s, n, rows, [=](Window &w) {
      libyuv::ARGBGray(w.dst.data(), width * 4, 0, 0, width, height);
    });
  if (merge && func == pallemo::kFuncGray && s.layout == SpanLayout::bgr4 && s.inside)
    add(prefix + "libyuv_ARGBBlend", s, n, rows, [=](Window &w) {
      libyuv::ARGBBlend(w.src.data(), width * 4, w.dst.data(), width * 4, w.out.data(), width * 4, width, height);
    });
  if (func == pallemo::kFuncGray && s.layout == SpanLayout::mono)
    add(prefix + "libyuv_BlendPlane", s, n, rows, [=](Window &w) {
      libyuv::BlendPlane(w.src.data(), width, w.dst.data(), width, w.src_alpha.data(), width,
                         merge ? w.out.data() : w.dst.data(), width, width, height);
    });
}
#endif

void register_all() {
  for (std::uint32_t n : {kRow, kLarge}) {
    const std::string size = n == kRow ? "1920" : "10M";
    for (Rows rows : kRowKinds) {
      const std::string kind = rows_name(rows);
      for (const Shape &s : kShapes) {
        for (bool merge : {false, true}) {
          for (int func : {pallemo::kFuncNiti, pallemo::kFuncGray}) {
            const std::string prefix = std::string(merge ? "merge" : "blend") + "/" + (func ? "gray" : "niti") + "/" +
                                       s.name + "/" + size + "/" + kind + "/";
            add_variants(prefix, s, n, rows, merge, func);
            // What moving the bytes alone costs: the canvas for blend, the output for merge.
            const std::size_t bytes = std::size_t(n) * (merge ? std::size_t(s.channels + 1) : s.step);
            add(prefix + "memcpy", s, n, rows, [=](Window &w) {
              std::memcpy(merge ? w.out.data() : w.dst.data(), w.copy.data(), bytes);
            });
            add(prefix + "readwrite", s, n, rows, read_write_run(s, n, merge));
#ifdef PALLEMO_BENCH_LIBYUV
            add_libyuv(prefix, s, n, rows, merge, func);
#endif
          }
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
