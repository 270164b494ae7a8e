// Throughput of every kernel on every fast layout: the path the exports take, each ISA path, the
// scalar kernel, memcpy of the canvas's (or output's) bytes, and, where libyuv is built in, its
// nearest row functions as a speed reference (they compute other, simpler formulas).
//
// Two sizes: a 1920-pixel row held in cache, and 4 million pixels streamed from memory, each call
// on a fresh window of buffers. Two kinds of rows: photo-like (smooth colours, alpha in long
// mostly clear and mostly opaque runs) and random bytes, on which "niti" blackens scattered
// pixels that are each stored on their own. Names read op/func/layout/size/rows/variant; the
// counter is pixels per second.
#include <cmath>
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

namespace {

using pallemo::Isa;
using pallemo::SpanLayout;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRow = 1920;
constexpr std::uint32_t kRows = 2185;               // kRow * kRows: 4.2 million pixels
constexpr std::uint32_t kLarge = kRow * kRows;
constexpr int kWindows = 2;                          // large calls alternate, so none starts in cache

enum class Rows { photo, random };

struct Shape {
  const char *name;
  SpanLayout layout;
  int channels;
  std::uint32_t step;
  bool inside;  // alpha inside the pixels (else packed, one byte a pixel)
};

const Shape kShapes[] = {
    {"mono", SpanLayout::mono, 1, 1, false},
    {"monoa", SpanLayout::mono2, 1, 2, true},
    {"bgr", SpanLayout::bgr, 3, 3, false},
    {"bgra", SpanLayout::bgr4, 3, 4, true},
    {"bgrx", SpanLayout::bgr4, 3, 4, false},
};

// Smooth samples, and alpha in runs of 700 pixels, clear or opaque, with a soft edge of 32
// pixels at the start of each run and a stray partly transparent pixel every 251.
std::uint8_t photo_sample(std::size_t i, unsigned c) {
  const double x = double(i % kRow), y = double(i / kRow);
  return std::uint8_t(127.5 + 120 * std::sin(x * 0.004 + y * 0.01 + c * 1.7) * std::cos(x * 0.0011 - c));
}
std::uint8_t photo_alpha(std::size_t i, unsigned seed) {
  const std::size_t at = i + seed * 331, pos = at % 700;
  const bool opaque = (at / 700) % 2;
  std::uint8_t clear = 0;
  if (pos < 32) clear = std::uint8_t(255 - pos * 8);
  else if (at % 251 == 0) clear = std::uint8_t(1 + at % 7);
  return opaque ? std::uint8_t(255 - clear) : clear;
}

std::uint32_t lcg(std::uint32_t &state) { return state = state * 1664525u + 1013904223u; }

// Pixels of a shape: samples, then the alpha where it lives inside.
Bytes pixels(const Shape &s, std::size_t n, Rows rows, unsigned seed) {
  Bytes b(n * s.step);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned c = 0; c < s.step; ++c) {
      const bool alpha = c == unsigned(s.channels);
      b[i * s.step + c] = rows == Rows::random ? std::uint8_t(lcg(state) >> 24)
                          : alpha ? photo_alpha(i, seed) : photo_sample(i + seed * 97, c);
    }
  return b;
}

Bytes alphas(std::size_t n, Rows rows, unsigned seed) {
  Bytes b(n);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < n; ++i) b[i] = rows == Rows::random ? std::uint8_t(lcg(state) >> 24) : photo_alpha(i, seed);
  return b;
}

// The buffers of one window: layer and canvas (or upper and lower layer), alphas, output.
struct Window {
  Bytes src, dst, src_alpha, dst_alpha, out, copy;  // copy: memcpy's source
};

std::vector<Window> windows(const Shape &s, std::uint32_t n, Rows rows) {
  std::vector<Window> w(n == kLarge ? kWindows : 1);
  for (std::size_t k = 0; k < w.size(); ++k) {
    w[k].src = pixels(s, n, rows, unsigned(1 + k));
    w[k].dst = pixels(s, n, rows, unsigned(11 + k));
    w[k].src_alpha = alphas(n, rows, unsigned(21 + k));
    w[k].dst_alpha = alphas(n, rows, unsigned(31 + k));
    w[k].out.assign(std::size_t(n) * std::size_t(s.channels + 1), 0);
    w[k].copy.assign(std::size_t(n) * 4, 1);
  }
  return w;
}

const std::uint8_t *alpha_of(const Shape &s, const Bytes &px, const Bytes &separate) {
  return s.inside ? px.data() + s.channels : separate.data();
}
std::int32_t alpha_step_of(const Shape &s) { return s.inside ? std::int32_t(s.step) : 1; }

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
    const std::string size = n == kRow ? "1920" : "4M";
    for (Rows rows : {Rows::photo, Rows::random}) {
      const std::string kind = rows == Rows::photo ? "photo" : "random";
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
