// The kit calls each host makes where a layer has a mask, an alpha plane or an opacity, timed one
// call at a time on the rows a host hands the kit: the GIMP 2.10 plug-in's rows (one 4000-pixel
// row a call, masked and not, at 100% and below), the GIMP 3 plug-in's strips through the C
// surface (8 MB of red-first pixels a call, the lower layer's coverage folded first), pallemo-host's
// bands, and the Krita op's 64 x 64 tiles (Krita 5.2's float coverage, 5.1's exact rule,
// grey-alpha's rounding).
//
// The same source builds against the kit of this tree and against a kit from before compose.h,
// whose entries the hosts then called (compose_packed, apply_coverage, pallemo_kit_compose, the
// op's own coverage fold); bench/host_paths.py runs the two builds in turn and compares them.
// Each build prints, for every path, a hash of its first result (the two must agree) and, for
// every round, the mean time of a call in nanoseconds. The rows a call reads and writes are
// refilled before each call outside the timed part, as the host's own reading refills them.
//
//   pallemo_host_paths MODULE [ROUNDS [FILTER]]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "coverage.h"
#include "module_loader.h"
#include "pallemo_kit.h"
#include "images.h"  // with the kit's rows.h (a file of this folder has that name too)
#if __has_include("compose.h")
#include "compose.h"
#define PALLEMO_BENCH_ONE_COMPOSITE 1
#else
#define PALLEMO_BENCH_ONE_COMPOSITE 0
#endif

namespace {

namespace kit = pallemo_hostkit;

// Pixels a photograph might hold: smooth colours, alpha in long runs that are mostly opaque,
// some clear and some in between; a mask likewise, mostly 255 with soft edges and holes.
struct Lcg {
  std::uint32_t s;
  std::uint32_t next() { return (s = s * 1664525u + 1013904223u) >> 8; }
};

std::vector<std::uint8_t> pixels(std::size_t width, std::size_t height, int samples, std::uint32_t seed) {
  std::vector<std::uint8_t> p(width * height * std::size_t(samples));
  Lcg r{seed};
  const bool alpha = samples == 2 || samples == 4;
  const int colours = alpha ? samples - 1 : samples;
  for (std::size_t y = 0; y < height; ++y) {
    unsigned a = 255;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t *px = &p[(y * width + x) * std::size_t(samples)];
      for (int c = 0; c < colours; ++c)
        px[c] = std::uint8_t((x * unsigned(3 + c) + y * unsigned(5 - c) + unsigned(c) * 70 + r.next() % 9) & 255);
      if (x % 200 == 0) {
        const unsigned kind = r.next() % 10;
        a = kind < 6 ? 255 : kind < 8 ? 0 : 1 + r.next() % 254;
      }
      if (alpha) px[colours] = std::uint8_t(a == 0 || a == 255 ? a : (a + r.next() % 16) & 255);
    }
  }
  return p;
}

std::vector<std::uint8_t> mask(std::size_t width, std::size_t height, std::uint32_t seed) {
  std::vector<std::uint8_t> m(width * height);
  Lcg r{seed};
  unsigned kind = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i % 37 == 0) kind = r.next() % 20;
    m[i] = kind < 11 ? 255 : kind < 14 ? 0 : kind < 17 ? std::uint8_t(i * 7) : std::uint8_t(r.next());
  }
  return m;
}

std::uint64_t fnv(const std::vector<std::uint8_t> &b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t v : b) h = (h ^ v) * 1099511628211ull;
  return h;
}

// One path: the buffers it refills before each call (work from pristine) and the call itself.
struct Path {
  std::string name;
  int calls;                                  // calls in a round
  std::vector<std::vector<std::uint8_t>> pristine, work;
  std::function<void()> call;
  std::vector<std::uint8_t> *result = nullptr;  // what the hash is taken of

  void refill() {
    for (std::size_t i = 0; i < work.size(); ++i) std::memcpy(work[i].data(), pristine[i].data(), work[i].size());
  }
};

// The C surface, loaded as the GIMP 3 plug-in loads it.
struct Surface {
  void *lib = nullptr;
  pallemo_kit *handle = nullptr;
#if PALLEMO_BENCH_ONE_COMPOSITE
  decltype(&pallemo_kit_composite) composite = nullptr;
  decltype(&pallemo_kit_cover) cover = nullptr;
#else
  decltype(&pallemo_kit_compose) compose = nullptr;
#endif

  bool open(const std::string &module) {
    lib = dlopen(PALLEMO_BENCH_KIT_C, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::fprintf(stderr, "%s\n", dlerror()), false;
    const auto opener = reinterpret_cast<decltype(&pallemo_kit_open)>(dlsym(lib, "pallemo_kit_open"));
#if PALLEMO_BENCH_ONE_COMPOSITE
    composite = reinterpret_cast<decltype(composite)>(dlsym(lib, "pallemo_kit_composite"));
    cover = reinterpret_cast<decltype(cover)>(dlsym(lib, "pallemo_kit_cover"));
    if (!composite || !cover) return false;
#else
    compose = reinterpret_cast<decltype(compose)>(dlsym(lib, "pallemo_kit_compose"));
    if (!compose) return false;
#endif
    char error[1024] = "";
    handle = opener ? opener(module.c_str(), "", error, sizeof error) : nullptr;
    if (!handle) std::fprintf(stderr, "pallemo_kit_open: %s\n", error);
    return handle != nullptr;
  }
};

constexpr int kGimpRow = 4000;
constexpr std::int32_t kRedFirst = 0;  // the C surface's order of red-first samples

// The GIMP 2.10 plug-in's row: the upper layer's row over the lower one's, in the module's order
// (blue first) or grey, with the layer's opacity and, where it has one, its mask row.
void gimp2_row(std::vector<Path> &paths, const kit::Exports &e, std::int32_t func, const char *name, bool colour,
               kit::Op op, std::uint8_t opacity, bool masked) {
  const int channels = colour ? 3 : 1, step = channels + 1;
  Path p;
  p.name = name;
  p.calls = 400;
  p.pristine = {pixels(kGimpRow, 1, step, 1), pixels(kGimpRow, 1, step, 2), mask(kGimpRow, 1, 3)};
  if (op == kit::Op::kBlend)
    for (int i = 0; i < kGimpRow; ++i) p.pristine[1][std::size_t(i * step + channels)] = 255;  // opaque canvas
  p.work = p.pristine;
  paths.push_back(std::move(p));
  Path &q = paths.back();
  q.result = &q.work[1];
  std::uint8_t *const up = q.work[0].data(), *const low = q.work[1].data();
  const std::uint8_t *const m = masked ? q.work[2].data() : nullptr;
  const kit::Compositor c{e.blend, e.merge, op, func};
  const kit::Coverage coverage{opacity};
#if PALLEMO_BENCH_ONE_COMPOSITE
  auto k = std::make_shared<kit::Composite>();
  auto scratch = std::make_shared<kit::CompositeScratch>();
  k->c = c;
  k->coverage = coverage;
  k->upper.view = {{up, step, 1, step, kit::Order::kBgra}, kGimpRow, 1, 0};
  k->lower.view = {{low, step, 1, step, kit::Order::kBgra}, kGimpRow, 1, 0};
  k->out = k->lower;
  k->mask = m ? kit::Plane{const_cast<std::uint8_t *>(m), 1, 0} : kit::Plane{};
  q.call = [k, scratch] { kit::compose(*k, 0, 1, *scratch); };
#else
  q.call = [=] {
    if (!coverage.whole() || m) kit::apply_coverage(up + channels, step, kGimpRow, coverage, m);
    kit::compose_packed(c, channels, up, up + channels, step, low, kGimpRow);
  };
#endif
}

// The GIMP 3 plug-in's strip: 8 MB of the lower layer's red-first rows, its own opacity and mask
// folded into its alpha first where it has them, then the upper strip over it.
void gimp3_strip(std::vector<Path> &paths, const Surface &s, std::int32_t func, const char *name,
                 std::uint8_t upper_opacity, bool upper_masked, std::uint8_t lower_opacity, bool lower_masked) {
  constexpr int w = kGimpRow, h = (8 << 20) / (kGimpRow * 4), samples = 4;
  Path p;
  p.name = name;
  p.calls = 6;
  p.pristine = {pixels(w, h, samples, 4), pixels(w, h, samples, 5), mask(w, h, 6), mask(w, h, 7)};
  p.work = p.pristine;
  paths.push_back(std::move(p));
  Path &q = paths.back();
  q.result = &q.work[1];
  std::uint8_t *const up = q.work[0].data(), *const low = q.work[1].data();
  std::uint8_t *const um = upper_masked ? q.work[2].data() : nullptr, *const lm = lower_masked ? q.work[3].data() : nullptr;
  const bool lower_whole = lower_opacity == 255 && !lm;
#if PALLEMO_BENCH_ONE_COMPOSITE
  const auto image = [](std::uint8_t *d) {
    return pallemo_kit_image{d, w, h, w * samples, samples, 1, samples, kRedFirst, {nullptr, 1, 0}};
  };
  const pallemo_kit_image ui = image(up), li = image(low);
  const pallemo_kit_plane ump{um, 1, w}, lmp{lm, 1, w};
  q.call = [=, &s] {
    if (!lower_whole) s.cover(&li, lower_opacity, lm ? &lmp : nullptr);
    s.composite(s.handle, func, PALLEMO_KIT_MERGE, &ui, &li, &li, 0, 0, upper_opacity, um ? &ump : nullptr,
                PALLEMO_KIT_ALL_SAMPLES, 0, h);
  };
#else
  const pallemo_kit_view uv{up, w * samples, samples, kRedFirst, upper_opacity, um, w};
  const pallemo_kit_view lv{low, w * samples, samples, kRedFirst, lower_opacity, lm, w};
  const pallemo_kit_view plain_lower{low, w * samples, samples, kRedFirst, 255, nullptr, 0};
  q.call = [=, &s] {
    if (!lower_whole) s.compose(s.handle, func, PALLEMO_KIT_MERGE, nullptr, &lv, w, h);
    s.compose(s.handle, func, PALLEMO_KIT_MERGE, &uv, &plain_lower, w, h);
  };
#endif
}

// pallemo-host's band: 64 rows of 4000 blue-first pixels, the layer at 100% (the opacity the
// host took before it had --opacity).
void host_band(std::vector<Path> &paths, const kit::Exports &e, std::int32_t func, const char *name, kit::Op op) {
  constexpr int w = kGimpRow, rows = 64, step = 4;
  Path p;
  p.name = name;
  p.calls = 30;
  p.pristine = {pixels(w, rows, step, 11), pixels(w, rows, step, 12)};
  p.work = p.pristine;
  paths.push_back(std::move(p));
  Path &q = paths.back();
  q.result = &q.work[1];
  std::uint8_t *const layer = q.work[0].data(), *const below = q.work[1].data();
#if PALLEMO_BENCH_ONE_COMPOSITE
  auto k = std::make_shared<kit::Composite>();
  k->c = kit::Compositor{e.blend, e.merge, op, func};
  k->upper.view = {{layer, step, 1, step, kit::Order::kBgra}, w, rows, w * step};
  k->lower.view = {{below, step, 1, step, kit::Order::kBgra}, w, rows, w * step};
  k->out = k->lower;
  auto scratch = std::make_shared<kit::CompositeScratch>();
  q.call = [k, scratch] { kit::compose(*k, 0, rows, *scratch); };
#else
  q.call = [=, &e] {
    for (int r = 0; r < rows; ++r) {
      std::uint8_t *l = layer + std::ptrdiff_t(r) * w * step, *b = below + std::ptrdiff_t(r) * w * step;
      if (op == kit::Op::kBlend)
        e.blend(b, l, l + 3, step, step, 3, w, func);
      else
        e.merge(b, l, b, l + 3, b + 3, step, step, step, 3, w, func);
    }
  };
#endif
}

// How a Krita op folds the layer's coverage: 5.2's float arithmetic on 8-bit RGBA, or an
// integer rounding (exact on RGBA, Krita's own on grey-alpha).
enum class KritaRule { kFloat, kExact, kMult3 };

#if !PALLEMO_BENCH_ONE_COMPOSITE
// The op as it composited before the kit did it: merge over whole runs where nothing is to be
// folded, else pieces of 256 pixels with the coverage folded into a stream of alphas.
void krita_op(const kit::Exports &e, std::int32_t func, int channels, KritaRule rule, float unit, std::uint8_t *dst,
              const std::uint8_t *src, const std::uint8_t *m, int rows, int cols) {
  constexpr std::uint32_t kPiece = 256;
  const std::uint32_t step = std::uint32_t(channels) + 1;
  const std::uint8_t opacity = kit::opacity_from_unit(unit);
  const bool full = rule == KritaRule::kFloat ? unit == 1.0f : opacity == 255;
  const std::ptrdiff_t row_bytes = std::ptrdiff_t(cols) * step;
  if (!m && full) {
    e.merge(dst, src, dst, src + channels, dst + channels, step, std::int32_t(step), std::int32_t(step), channels,
            std::uint32_t(rows * cols), func);
    return;
  }
  const kit::Coverage coverage{opacity, rule == KritaRule::kMult3 ? kit::MaskRounding::kKritaMult3
                                                                  : kit::MaskRounding::kExact};
  for (int row = 0; row < rows; ++row) {
    std::uint8_t *d = dst + row * row_bytes;
    const std::uint8_t *sr = src + row * row_bytes, *mr = m ? m + std::ptrdiff_t(row) * cols : nullptr;
    for (std::uint32_t x = 0; x < std::uint32_t(cols); x += kPiece) {
      const std::uint32_t n = std::min(kPiece, std::uint32_t(cols) - x);
      std::uint8_t alpha[kPiece];
      const std::uint8_t *ps = sr + x * step, *pm = mr ? mr + x : nullptr;
      for (std::uint32_t i = 0; i < n; ++i) {
        const unsigned a = ps[i * step + std::uint32_t(channels)];
        if (rule == KritaRule::kFloat) {
          float v = float(a);
          v *= unit;
          if (pm) v *= float(pm[i]) * (1.0f / 255.0f);
          alpha[i] = std::uint8_t(std::clamp(std::lrint(v), 0L, 255L));
        } else {
          alpha[i] = pm ? coverage.apply(a, pm[i]) : coverage.apply(a);
        }
      }
      std::uint8_t *pd = d + x * step;
      e.merge(pd, ps, pd, alpha, pd + channels, step, 1, std::int32_t(step), channels, n, func);
    }
  }
}
#endif

// A Krita op's call on a 64 x 64 tile, the rows of both layers and of the mask following one
// another.
void krita_tile(std::vector<Path> &paths, const kit::Exports &e, std::int32_t func, const char *name, bool colour,
                KritaRule rule, float unit, bool masked) {
  constexpr int t = 64;
  const int channels = colour ? 3 : 1, step = channels + 1;
  Path p;
  p.name = name;
  p.calls = 2000;
  p.pristine = {pixels(t, t, step, 8), pixels(t, t, step, 9), mask(t, t, 10)};
  p.work = p.pristine;
  paths.push_back(std::move(p));
  Path &q = paths.back();
  q.result = &q.work[1];
  std::uint8_t *const src = q.work[0].data(), *const dst = q.work[1].data();
  std::uint8_t *const m = masked ? q.work[2].data() : nullptr;
#if PALLEMO_BENCH_ONE_COMPOSITE
  auto k = std::make_shared<kit::Composite>();
  k->c = kit::Compositor{e.blend, e.merge, kit::Op::kMerge, func};
  k->upper.view = {{src, step, 1, step, kit::Order::kBgra}, t, t, t * step};
  k->lower.view = {{dst, step, 1, step, kit::Order::kBgra}, t, t, t * step};
  k->out = k->lower;
  const std::uint8_t opacity = kit::opacity_from_unit(unit);
  k->coverage = rule == KritaRule::kFloat ? kit::Coverage{opacity, kit::MaskRounding::kKritaFloat, unit}
                : rule == KritaRule::kMult3 ? kit::Coverage{opacity, kit::MaskRounding::kKritaMult3}
                                            : kit::Coverage{opacity};
  if (m) k->mask = kit::Plane{m, 1, t};
  auto scratch = std::make_shared<kit::CompositeScratch>();
  q.call = [k, scratch] { kit::compose(*k, 0, t, *scratch); };
#else
  q.call = [=, &e] { krita_op(e, func, channels, rule, unit, dst, src, m, t, t); };
#endif
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODULE [ROUNDS [FILTER]]\n", argv[0]);
    return 2;
  }
  const std::string module_path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::string filter = argc > 3 ? argv[3] : "";
  kit::Module module;
  std::string error;
  if (!module.load(module_path, error)) return std::fprintf(stderr, "%s: %s\n", module_path.c_str(), error.c_str()), 1;
  const std::int32_t func = kit::find_blend_func(module.catalogue(), "gray");
  if (func < 0) return std::fprintf(stderr, "no blend function \"gray\"\n"), 1;
  Surface surface;
  if (!surface.open(module_path)) return 1;
  const kit::Exports &e = module.exports();

  std::vector<Path> paths;
  paths.reserve(32);  // the calls hold references into the paths' buffers
  using kit::Op;
  gimp2_row(paths, e, func, "gimp2 rgba merge", true, Op::kMerge, 255, false);
  gimp2_row(paths, e, func, "gimp2 rgba merge 60%", true, Op::kMerge, 153, false);
  gimp2_row(paths, e, func, "gimp2 rgba merge mask", true, Op::kMerge, 255, true);
  gimp2_row(paths, e, func, "gimp2 rgba merge mask 60%", true, Op::kMerge, 153, true);
  gimp2_row(paths, e, func, "gimp2 rgba blend mask", true, Op::kBlend, 255, true);
  gimp2_row(paths, e, func, "gimp2 grey merge mask 60%", false, Op::kMerge, 153, true);
  gimp3_strip(paths, surface, func, "gimp3 strip merge", 255, false, 255, false);
  gimp3_strip(paths, surface, func, "gimp3 strip merge mask 60%", 153, true, 255, false);
  gimp3_strip(paths, surface, func, "gimp3 strip lower mask, upper mask", 255, true, 153, true);
  host_band(paths, e, func, "pallemo-host band blend", Op::kBlend);
  host_band(paths, e, func, "pallemo-host band merge", Op::kMerge);
  krita_tile(paths, e, func, "krita tile", true, KritaRule::kExact, 1.0f, false);
  krita_tile(paths, e, func, "krita 5.2 tile float 60%", true, KritaRule::kFloat, 0.6f, false);
  krita_tile(paths, e, func, "krita 5.2 tile float mask", true, KritaRule::kFloat, 1.0f, true);
  krita_tile(paths, e, func, "krita 5.1 tile mask 60%", true, KritaRule::kExact, 0.6f, true);
  krita_tile(paths, e, func, "krita grey tile mask", false, KritaRule::kMult3, 1.0f, true);
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [&](const Path &p) { return p.name.find(filter) == std::string::npos; }),
              paths.end());

  for (Path &p : paths) {
    p.refill();
    p.call();
    std::printf("hash\t%s\t%016llx\n", p.name.c_str(), static_cast<unsigned long long>(fnv(*p.result)));
  }
  // Round by round, every path in turn, so that a change of the clock falls on all of them; the
  // first round warms caches and is not printed.
  using Clock = std::chrono::steady_clock;
  for (int round = -1; round < rounds; ++round) {
    for (Path &p : paths) {
      Clock::duration spent{};
      for (int i = 0; i < p.calls; ++i) {
        p.refill();
        const Clock::time_point t0 = Clock::now();
        p.call();
        spent += Clock::now() - t0;
      }
      if (round >= 0)
        std::printf("time\t%s\t%d\t%.1f\n", p.name.c_str(), round,
                    std::chrono::duration<double, std::nano>(spent).count() / p.calls);
    }
  }
  return 0;
}
