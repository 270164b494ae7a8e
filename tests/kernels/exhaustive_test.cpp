// Every input where the inputs are few, each fast kernel against the scalar kernel: luminance of
// all 2^24 colours, mono blend over every (S, D, A), mono merge over every (S, D, As, Ad), and
// colour blend and merge over every (L, X, A...) through upper pixels whose three samples are
// equal, so that their luminance is that sample. Each layout runs with its alpha stride 0 or its
// alpha inside the pixels, so each path is covered. Spread over the cores.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdio>
#include <functional>
#include <string>
#ifndef PALLEMO_NO_THREADS
#include <thread>
#endif
#include <vector>

#include <gtest/gtest.h>

#include "fast_kernels.h"
#include "kernels.h"

namespace {

using fasttest::FastKernel;
using pallemo::SpanLayout;
using pallemo::Isa;
using Bytes = std::vector<std::uint8_t>;

// Runs job(0 .. n-1) on every core (one where there are no threads); returns false as soon as one
// job does.
bool parallel_all(std::uint32_t n, const std::function<bool(std::uint32_t)> &job) {
#ifdef PALLEMO_NO_THREADS
  for (std::uint32_t i = 0; i < n; ++i)
    if (!job(i)) return false;
  return true;
#else
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> ok{true};
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::uint32_t i; ok && (i = next++) < n;)
        if (!job(i)) ok = false;
    });
  for (auto &t : pool) t.join();
  return ok;
#endif
}

// One instance a group of kernel sets (fasttest::set_group), so that a CPU without the AVX-512
// steps reports their exhaustive runs skipped.
class EveryInput : public testing::TestWithParam<std::string> {
 protected:
  std::vector<FastKernel> runnable(bool merge, int func, SpanLayout layout) const {
    return fasttest::runnable(merge, func, layout, GetParam());
  }
};

// `pixels` colour pixels at `step` from the samples each gives, with `x` as the fourth byte.
Bytes colour(std::size_t pixels, std::uint32_t step, const std::function<void(std::size_t, std::uint8_t *)> &px,
             std::uint8_t x) {
  Bytes b(pixels * step, x);
  for (std::size_t i = 0; i < pixels; ++i) px(i, &b[i * step]);
  return b;
}

// A blend of `pixels` pixels with one alpha, at `step`: alpha stride 0, or inside the layer.
void blend_with(pallemo::BlendKernel k, std::uint8_t *dst, std::uint8_t *src, std::uint32_t step,
                int channels, std::uint32_t pixels, std::uint8_t *alpha) {
  const bool inside = step > std::uint32_t(channels);
  k(pallemo::make_blend_span(dst, src, inside ? src + channels : alpha, step, inside ? std::int32_t(step) : 0,
                             pixels));
}

TEST_P(EveryInput, LuminanceOfEveryColour) {
  fasttest::skip_unless_runs_group(GetParam());
  if (IsSkipped()) return;
  for (SpanLayout layout : {SpanLayout::bgr, SpanLayout::bgr4}) {
    const auto kernels = runnable(false, pallemo::kFuncGray, layout);
    if (kernels.empty()) continue;
    const std::uint32_t step = pallemo::layout_step(layout);
    // One red value a job: 65536 blue-green pairs at alpha 255, so every channel becomes L.
    const bool ok = parallel_all(256, [&](std::uint32_t red) {
      Bytes src = colour(65536, step, [red](std::size_t i, std::uint8_t *p) {
        p[0] = std::uint8_t(i), p[1] = std::uint8_t(i >> 8), p[2] = std::uint8_t(red);
      }, 255);
      std::uint8_t opaque = 255;
      Bytes want(src.size(), 7);
      blend_with(pallemo::blend_c<pallemo::kFuncGray, 1>, want.data(), src.data(), step, 3, 65536, &opaque);
      for (const FastKernel &k : kernels) {
        Bytes got(src.size(), 7);
        blend_with(k.blend, got.data(), src.data(), step, 3, 65536, &opaque);
        if (got != want) {
          ADD_FAILURE() << k.name << " differs for red " << red;
          return false;
        }
      }
      return true;
    });
    EXPECT_TRUE(ok);
  }
}

// The (As, Ad) pairs of the merge over every input, As + 256 Ad: all of them, or for a sample of
// 1 in n, the pairs whose As + 3 Ad is a multiple of n (every As and Ad value appears) and every
// pair with an alpha within 2 of 0, 128 or 255, where the formula's cases turn.
std::vector<std::uint32_t> merge_alpha_pairs(unsigned n) {
  const auto edge = [](unsigned a) { return a <= 2 || (a >= 126 && a <= 130) || a >= 253; };
  std::vector<std::uint32_t> pairs;
  for (std::uint32_t job = 0; job < 65536; ++job) {
    const unsigned as = job & 255, ad = job >> 8;
    if (n <= 1 || (as + 3 * ad) % n == 0 || edge(as) || edge(ad)) pairs.push_back(job);
  }
  if (n > 1) std::printf("merge: %zu of the 65536 alpha pairs (1 in %u, and those near 0, 128 and 255)\n", pairs.size(), n);
  return pairs;
}

// Every (S or L, D, A): one alpha a job, the 65536 (S, D) pairs as pixels.
TEST_P(EveryInput, Blend) {
  fasttest::skip_unless_runs_group(GetParam());
  if (IsSkipped()) return;
  for (int func : {pallemo::kFuncNiti, pallemo::kFuncGray}) {
    for (SpanLayout layout : {SpanLayout::mono, SpanLayout::mono2, SpanLayout::bgr, SpanLayout::bgr4}) {
      const auto kernels = runnable(false, func, layout);
      if (kernels.empty()) continue;
      const int channels = pallemo::layout_channels(layout);
      const std::uint32_t step = pallemo::layout_step(layout);
      const pallemo::BlendKernel scalar = pallemo::blend_kernel_for_layout(func, channels, SpanLayout::scalar, Isa::c);
      const bool ok = parallel_all(256, [&](std::uint32_t a) {
        std::uint8_t alpha = std::uint8_t(a);
        // The layer's samples all S (so L = S), the canvas's three distinct.
        Bytes src = colour(65536, step, [channels](std::size_t i, std::uint8_t *p) {
          for (int c = 0; c < channels; ++c) p[c] = std::uint8_t(i);
        }, alpha);
        const Bytes dst = colour(65536, step, [channels](std::size_t i, std::uint8_t *p) {
          for (int c = 0; c < channels; ++c) p[c] = std::uint8_t((i >> 8) + 85 * c);
        }, 0x5a);
        Bytes want = dst;
        blend_with(scalar, want.data(), src.data(), step, channels, 65536, &alpha);
        for (const FastKernel &k : kernels) {
          Bytes got = dst;
          blend_with(k.blend, got.data(), src.data(), step, channels, 65536, &alpha);
          if (got != want) {
            ADD_FAILURE() << k.name << " differs at alpha " << a;
            return false;
          }
        }
        return true;
      });
      EXPECT_TRUE(ok);
    }
  }
}

// Every (S, D, As, Ad) for mono, and every (L, X, As, Ad) for colour, one (As, Ad) a job. The
// mono scalar kernel gives each C(X) and Ao, which a colour output repeats in each channel whose
// lower sample is X: the colour formulas are the mono ones with S = L, Ad = 0 included. The
// alphas inside the pixels take the same arithmetic, and are covered by the kernel tests.
TEST_P(EveryInput, Merge) {
  fasttest::skip_unless_runs_group(GetParam());
  if (IsSkipped()) return;
  for (int func : {pallemo::kFuncNiti, pallemo::kFuncGray}) {
    const auto mono = runnable(true, func, SpanLayout::mono), monox = runnable(true, func, SpanLayout::mono2);
    const auto bgr = runnable(true, func, SpanLayout::bgr), bgrx = runnable(true, func, SpanLayout::bgr4);
    if (mono.empty() && monox.empty() && bgr.empty() && bgrx.empty()) continue;
    const pallemo::MergeKernel scalar = pallemo::merge_kernel_for_layout(func, 1, SpanLayout::scalar, Isa::c);
    // Colour: 86 lower pixels per L carry X = 0..255 (and two more) in their three samples.
    static constexpr std::uint32_t kPerL = 86, kColour = 256 * kPerL;
    // The pixels are the same in every job, and every layout takes its alphas at stride 0, so
    // only the two alpha samples change. Mono pixel i is (S, D) = (i >> 8, i & 255), so the
    // results for one S lie together.
    Bytes s(65536), d(65536), s2(2 * 65536, 0x5a), d2(2 * 65536, 0x5a);
    for (std::uint32_t i = 0; i < 65536; ++i) {
      s[i] = s2[2 * i] = std::uint8_t(i >> 8);
      d[i] = d2[2 * i] = std::uint8_t(i);
    }
    Bytes up[2], low[2];
    for (std::uint32_t step : {3u, 4u}) {
      up[step - 3] = colour(kColour, step, [](std::size_t i, std::uint8_t *p) {
        p[0] = p[1] = p[2] = std::uint8_t(i / kPerL);
      }, 0x5a);
      low[step - 3] = colour(kColour, step, [](std::size_t i, std::uint8_t *p) {
        for (std::uint32_t c = 0; c < 3; ++c) p[c] = std::uint8_t(3 * (i % kPerL) + c);
      }, 0x5a);
    }
    const std::vector<std::uint32_t> jobs = merge_alpha_pairs(fasttest::options().exhaustive_sample);
    const bool ok = parallel_all(std::uint32_t(jobs.size()), [&](std::uint32_t job) {
      Bytes want, got, colour_want;
      std::uint8_t as = std::uint8_t(jobs[job]), ad = std::uint8_t(jobs[job] >> 8);
      want.resize(2 * 65536);
      scalar(pallemo::make_merge_span(want.data(), s.data(), d.data(), &as, &ad, 1, 0, 0, 65536));
      auto same = [&](const FastKernel &k, const Bytes &expect) {
        if (got == expect) return true;
        ADD_FAILURE() << k.name << " differs at As " << int(as) << ", Ad " << int(ad);
        return false;
      };
      for (const FastKernel &k : mono) {
        got.assign(want.size(), 0);
        k.merge(pallemo::make_merge_span(got.data(), s.data(), d.data(), &as, &ad, 1, 0, 0, 65536));
        if (!same(k, want)) return false;
      }
      for (const FastKernel &k : monox) {
        got.assign(want.size(), 0);
        k.merge(pallemo::make_merge_span(got.data(), s2.data(), d2.data(), &as, &ad, 2, 0, 0, 65536));
        if (!same(k, want)) return false;
      }
      // Colour: sample c of lower pixel (L, j) is X = 3j + c (mod 256), whose result is the mono
      // one for (S = L, D = X); the alpha is the mono alpha.
      colour_want.resize(4 * kColour);
      for (std::uint32_t l = 0; l < 256; ++l) {
        const std::uint8_t *row = &want[2 * 256 * l];
        std::uint8_t *o = &colour_want[4 * kPerL * l];
        for (std::uint32_t j = 0; j < kPerL; ++j, o += 4) {
          o[0] = row[2 * ((3 * j) & 255)];
          o[1] = row[2 * ((3 * j + 1) & 255)];
          o[2] = row[2 * ((3 * j + 2) & 255)];
          o[3] = row[1];
        }
      }
      for (std::uint32_t step : {3u, 4u}) {
        for (const FastKernel &k : step == 3 ? bgr : bgrx) {
          got.assign(colour_want.size(), 0);
          k.merge(pallemo::make_merge_span(got.data(), up[step - 3].data(), low[step - 3].data(), &as, &ad, step,
                                           0, 0, kColour));
          if (!same(k, colour_want)) return false;
        }
      }
      return true;
    });
    EXPECT_TRUE(ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Exhaustive, EveryInput, testing::ValuesIn(fasttest::set_groups()),
                         [](const testing::TestParamInfo<std::string> &p) { return p.param; });

// Merge "gray"'s division by the union alpha on its own, in each kernel set (an instance a set,
// named by its index and step, so that the step's entries take it): every numerator the set
// takes, N < 2^17 or, where it divides in 16-bit lanes, N < 2^16 (the formula makes at most
// 255 x 255), over every Ao in 1..255, against integer division, in every rounding mode this
// build's fesetround takes (the kernels run in the host's).
std::vector<std::size_t> set_indices() {
  std::vector<std::size_t> v;
  for (std::size_t i = 0; i < pallemo::kernel_sets().count; ++i) v.push_back(i);
  return v;
}

class UnionAlpha : public testing::TestWithParam<std::size_t> {};

TEST_P(UnionAlpha, QuotientOfEveryNumerator) {
  const pallemo::KernelSet &set = *pallemo::kernel_sets().first[GetParam()];
  fasttest::skip_unless_runs(set.isa);
  if (IsSkipped()) return;
  ASSERT_NE(set.quotients, nullptr);
  const std::uint32_t kNumerators = set.numerators;
  ASSERT_GE(kNumerators, 255u * 255u + 1);
  ASSERT_EQ(kNumerators % (set.block / 4), 0u);
  struct Mode {
    int mode;
    const char *name;
  };
  const Mode modes[] = {{FE_TONEAREST, "to nearest"},
#ifdef FE_DOWNWARD
                        {FE_DOWNWARD, "downward"},
#endif
#ifdef FE_UPWARD
                        {FE_UPWARD, "upward"},
#endif
#ifdef FE_TOWARDZERO
                        {FE_TOWARDZERO, "toward zero"},
#endif
  };
  constexpr std::uint32_t kModes = sizeof modes / sizeof modes[0];
  std::atomic<std::uint32_t> modes_run{0};
  std::vector<std::uint32_t> n(kNumerators);
  for (std::uint32_t i = 0; i < kNumerators; ++i) n[i] = i;
  // One (Ao, rounding mode) a job; the mode is the thread's own, set and restored in the job.
  const bool ok = parallel_all(255 * kModes, [&](std::uint32_t job) {
    const std::uint32_t ao = 1 + job / kModes;
    const Mode &mode = modes[job % kModes];
    const int before = std::fegetround();
    if (std::fesetround(mode.mode) != 0) return true;  // a mode this target lacks (WebAssembly's)
    std::vector<std::uint32_t> d(kNumerators, ao), q(kNumerators, 0xdeadbeef);
    set.quotients(n.data(), d.data(), q.data(), kNumerators);
    std::fesetround(before);
    if (ao == 1) ++modes_run;
    for (std::uint32_t i = 0; i < kNumerators; ++i) {
      if (q[i] != i / ao) {
        ADD_FAILURE() << pallemo::isa_name(set.isa) << ": " << i << " / " << ao << " gave " << q[i] << ", rounding "
                      << mode.name;
        return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(ok);
  EXPECT_GE(modes_run.load(), 1u);  // round to nearest at least
}

INSTANTIATE_TEST_SUITE_P(Reciprocal, UnionAlpha, testing::ValuesIn(set_indices()),
                         [](const testing::TestParamInfo<std::size_t> &p) {
                           return "set" + std::to_string(p.param) + "_" +
                                  pallemo::isa_name(pallemo::kernel_sets().first[p.param]->isa);
                         });

}  // namespace
