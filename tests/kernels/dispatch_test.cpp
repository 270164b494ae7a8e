// The kernel pick as the module makes it: which tier this CPU reaches, which kernels the exports
// then use, and every tier the CPU runs checked against the scalar kernels byte for byte.
// --expect-cpu-tier=NAME makes the run fail unless the CPU reaches exactly that tier (for runs on
// emulated CPU models).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kernels.h"
#include "kernels.h"
#include "reference.h"
#include "spans.h"

namespace {

using pallemo::Tier;

std::string g_expected_tier;

const Tier kTiers[] = {Tier::c, Tier::sse2, Tier::ssse3, Tier::avx, Tier::avx2};

TEST(Dispatch, ReportsTheTierItTakes) {
  const Tier cpu = pallemo::cpu_tier(), used = pallemo::dispatch_tier();
  std::printf("cpu tier: %s; kernels written up to: %s; exports use: %s\n", pallemo::tier_name(cpu),
              pallemo::tier_name(pallemo::fastest_kernel_tier()), pallemo::tier_name(used));
  RecordProperty("cpu_tier", pallemo::tier_name(cpu));
  RecordProperty("dispatch_tier", pallemo::tier_name(used));
  EXPECT_EQ(used, std::min(cpu, pallemo::fastest_kernel_tier()));
  if (!g_expected_tier.empty()) {
    EXPECT_EQ(pallemo::tier_name(cpu), g_expected_tier) << "this run was meant for another CPU";
  }
}

// The kernels the exports take for a span of each fast layout on this CPU, by name; on an
// emulated CPU model this shows its tier taking its own kernels.
TEST(Dispatch, EachLayoutTakesTheKernelsOfTheTier) {
  const Tier tier = pallemo::dispatch_tier();
  std::uint8_t pixels[64] = {}, out[64] = {};
  for (const fasttest::FastKernel &k : fasttest::all_kernels()) {
    const std::uint32_t step = fasttest::step_of(k.layout);
    const std::uint8_t *alpha = pixels + k.channels;
    const std::int32_t alpha_step = step > std::uint32_t(k.channels) ? std::int32_t(step) : 1;
    const bool picked =
        k.merge ? pallemo::pick_merge_kernel(k.func, k.channels,
                                             pallemo::make_merge_span(out, pixels, pixels + 32, alpha, alpha + 32,
                                                                      step, alpha_step, alpha_step, 8),
                                             tier) == k.merge
                : pallemo::pick_blend_kernel(k.func, k.channels,
                                             pallemo::make_blend_span(pixels + 32, pixels, alpha, step, alpha_step, 8),
                                             tier) == k.blend;
    const bool colour = k.channels == 3;
    const bool expected = k.tier == (tier >= Tier::avx2 ? Tier::avx2 : colour ? Tier::ssse3 : Tier::sse2) &&
                          tier >= (colour ? Tier::ssse3 : Tier::sse2);
    if (picked) std::printf("%s: %s\n", pallemo::tier_name(tier), k.name);
    EXPECT_EQ(picked, expected) << k.name;
  }
}

TEST(Dispatch, PairsNotOfferedHaveNoKernelOnAnyTier) {
  for (Tier tier : kTiers) {
    SCOPED_TRACE(pallemo::tier_name(tier));
    for (int func : {-1, 0, 1, 2}) {
      for (int channels : {-1, 0, 1, 2, 3, 4}) {
        const bool offered = (func == 0 || func == 1) && (channels == 1 || channels == 3);
        const pallemo::BlendSpan b{};
        const pallemo::MergeSpan m{};
        EXPECT_EQ(pallemo::pick_blend_kernel(func, channels, b, tier) != nullptr, offered);
        EXPECT_EQ(pallemo::pick_merge_kernel(func, channels, m, tier) != nullptr, offered);
      }
    }
  }
}

// Each tier the CPU runs, on random spans, against the scalar kernels and the reference.
TEST(Dispatch, EveryTierMatchesTheScalarKernels) {
  for (Tier tier : kTiers) {
    SCOPED_TRACE(pallemo::tier_name(tier));
    if (tier > pallemo::cpu_tier()) {
      std::printf("skipped tier %s: this CPU does not run it\n", pallemo::tier_name(tier));
      continue;
    }
    testsupport::Rng rng(std::uint32_t(tier) + 7);
    for (int func : {0, 1}) {
      for (int channels : {1, 3}) {
        for (int i = 0; i < 300; ++i) {
          const testsupport::SpanShape s = testsupport::random_shape(rng, func, channels, 200);
          SCOPED_TRACE(testsupport::describe(s));
          const testsupport::SpanData d = testsupport::random_data(rng, s);
          const std::uint8_t *sa = d.alpha_first(0), *da = d.alpha_first(1);

          auto fast = d.dst, scalar = d.dst, reference = d.dst;
          pallemo::run_blend(tier, fast.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          pallemo::run_blend(Tier::c, scalar.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          ref::blend(reference.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          ASSERT_EQ(fast, scalar);
          ASSERT_EQ(scalar, reference);

          auto out_fast = d.out, out_scalar = d.out, out_reference = d.out;
          pallemo::run_merge(tier, out_fast.data(), d.src.data(), d.dst.data(), sa, da, s.step,
                             s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
          pallemo::run_merge(Tier::c, out_scalar.data(), d.src.data(), d.dst.data(), sa, da, s.step,
                             s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
          ref::merge(out_reference.data(), d.src.data(), d.dst.data(), sa, da, s.step,
                     s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
          ASSERT_EQ(out_fast, out_scalar);
          ASSERT_EQ(out_scalar, out_reference);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--expect-cpu-tier=", 18) == 0) g_expected_tier = argv[i] + 18;
  return RUN_ALL_TESTS();
}
