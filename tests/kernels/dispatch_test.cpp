// The kernel pick as the module makes it: which step of its ladder this CPU reaches, which
// kernels the exports then use, and every step the CPU runs checked against the scalar kernels
// byte for byte.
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

using pallemo::Isa;

TEST(Dispatch, ReportsTheStepItTakes) {
  const Isa cpu = pallemo::cpu_isa(), used = pallemo::dispatch_isa();
  std::printf("%s: cpu reaches %s; kernel sets:", pallemo::arch_name(), pallemo::isa_name(cpu));
  for (const pallemo::KernelSet *set : pallemo::kernel_sets()) std::printf(" %s", pallemo::isa_name(set->isa));
  std::printf("; exports use: %s\n", pallemo::isa_name(used));
  RecordProperty("cpu_isa", pallemo::isa_name(cpu));
  EXPECT_EQ(used, cpu);
  const std::string &expected = fasttest::options().expected_isa;
  if (!expected.empty()) {
    EXPECT_EQ(pallemo::isa_name(cpu), expected) << "this run was meant for another CPU";
  }
}

// The kernels the exports take for a span of each fast layout on this CPU, by name; on an
// emulated CPU model this shows its step taking its own kernels.
TEST(Dispatch, EachLayoutTakesTheBestSetsKernel) {
  const Isa isa = pallemo::dispatch_isa();
  std::uint8_t pixels[64] = {}, out[64] = {};
  for (const fasttest::FastKernel &k : fasttest::all_kernels()) {
    const std::uint32_t step = pallemo::layout_step(k.layout);
    const std::uint8_t *alpha = pixels + k.channels;
    const std::int32_t alpha_step = step > std::uint32_t(k.channels) ? std::int32_t(step) : 1;
    const bool picked =
        k.merge ? pallemo::merge_kernel_for_span(k.func, k.channels,
                                                 pallemo::make_merge_span(out, pixels, pixels + 32, alpha,
                                                                          alpha + 32, step, alpha_step, alpha_step, 8),
                                                 isa) == k.merge
                : pallemo::blend_kernel_for_span(k.func, k.channels,
                                                 pallemo::make_blend_span(pixels + 32, pixels, alpha, step, alpha_step, 8),
                                                 isa) == k.blend;
    if (picked) std::printf("%s: %s\n", pallemo::isa_name(isa), k.name.c_str());
    EXPECT_EQ(picked, fasttest::best_kernel(k.merge != nullptr, k.func, k.layout, isa) == &k) << k.name;
  }
}

// Which spans the fast kernels get: the layouts they were written for, and nothing else. Buffers
// are offsets into one arena, so overlaps can be laid out on purpose.
TEST(Dispatch, SpanShapesThatGetFastKernels) {
  using pallemo::SpanLayout;
  static std::uint8_t arena[4096];
  std::uint8_t *const a = arena, *const b = arena + 1024, *const c = arena + 2048, *const d = arena + 3072;
  struct Case {
    const char *what;
    bool merge;
    int channels;
    std::uint8_t *out, *src, *dst, *alpha, *alpha2;  // out: merge only
    std::uint32_t step;
    std::int32_t alpha_step, alpha2_step;
    std::uint32_t count;
    SpanLayout want;
  };
  const Case cases[] = {
      {"mono, packed alpha", false, 1, nullptr, a, b, c, nullptr, 1, 1, 0, 100, SpanLayout::mono},
      {"mono, one alpha", false, 1, nullptr, a, b, c, nullptr, 1, 0, 0, 100, SpanLayout::mono},
      {"mono-alpha, alpha inside", false, 1, nullptr, a, b, a + 1, nullptr, 2, 2, 0, 100, SpanLayout::mono2},
      {"bgr, packed alpha", false, 3, nullptr, a, b, c, nullptr, 3, 1, 0, 100, SpanLayout::bgr},
      {"bgra, alpha inside", false, 3, nullptr, a, b, a + 3, nullptr, 4, 4, 0, 100, SpanLayout::bgr4},
      {"bgrx, packed alpha", false, 3, nullptr, a, b, c, nullptr, 4, 1, 0, 100, SpanLayout::bgr4},
      {"canvas is the layer", false, 3, nullptr, a, a, a + 3, nullptr, 4, 4, 0, 100, SpanLayout::bgr4},
      {"negative alpha stride", false, 1, nullptr, a, b, c + 99, nullptr, 1, -1, 0, 100, SpanLayout::scalar},
      {"alpha stride 2 apart from the pixels", false, 1, nullptr, a, b, c, nullptr, 1, 2, 0, 100, SpanLayout::scalar},
      {"alpha at stride 4 but not after the samples", false, 3, nullptr, a, b, a + 2, nullptr, 4, 4, 0, 100,
       SpanLayout::scalar},
      {"alpha inside the canvas, not the layer", false, 3, nullptr, a, b, b + 3, nullptr, 4, 4, 0, 100,
       SpanLayout::scalar},
      {"step 5", false, 3, nullptr, a, b, c, nullptr, 5, 1, 0, 100, SpanLayout::scalar},
      {"step 0", false, 1, nullptr, a, b, c, nullptr, 0, 1, 0, 100, SpanLayout::scalar},
      {"count 0", false, 1, nullptr, a, b, c, nullptr, 1, 1, 0, 0, SpanLayout::scalar},
      {"canvas one pixel behind the layer", false, 1, nullptr, a + 1, a, c, nullptr, 1, 1, 0, 100, SpanLayout::scalar},
      {"canvas one pixel ahead of the layer", false, 1, nullptr, a, a + 1, c, nullptr, 1, 1, 0, 100, SpanLayout::scalar},
      {"alpha over the canvas", false, 1, nullptr, a, b, b + 10, nullptr, 1, 1, 0, 100, SpanLayout::scalar},
      {"one alpha inside the canvas", false, 1, nullptr, a, b, b + 10, nullptr, 1, 0, 0, 100, SpanLayout::scalar},
      {"alpha over the layer (read only)", false, 1, nullptr, a, b, a + 10, nullptr, 1, 1, 0, 100, SpanLayout::mono},
      {"merge bgra, alphas inside", true, 3, d, a, b, a + 3, b + 3, 4, 4, 4, 100, SpanLayout::bgr4},
      {"merge bgr, alphas packed and fixed", true, 3, d, a, b, c, c + 200, 3, 1, 0, 100, SpanLayout::bgr},
      {"merge mono-alpha, out over the upper layer", true, 1, a, a, b, a + 1, b + 1, 2, 2, 2, 100, SpanLayout::mono2},
      {"merge bgra, out over the lower layer", true, 3, b, a, b, a + 3, b + 3, 4, 4, 4, 100, SpanLayout::bgr4},
      {"merge bgr, out over the upper layer", true, 3, a, a, b, c, c + 200, 3, 1, 1, 100, SpanLayout::scalar},
      {"merge, out over an alpha stream", true, 1, c, a, b, c, c + 200, 1, 1, 1, 100, SpanLayout::scalar},
      {"merge, lower alpha stride -1", true, 1, d, a, b, c, c + 299, 1, 1, -1, 100, SpanLayout::scalar},
      {"merge, upper alpha inside the lower layer", true, 3, d, a, b, b + 3, b + 3, 4, 4, 4, 100, SpanLayout::scalar},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const SpanLayout got =
        k.merge ? pallemo::merge_layout(pallemo::make_merge_span(k.out, k.src, k.dst, k.alpha, k.alpha2, k.step,
                                                                 k.alpha_step, k.alpha2_step, k.count),
                                        k.channels)
                : pallemo::blend_layout(pallemo::make_blend_span(k.dst, k.src, k.alpha, k.step, k.alpha_step, k.count),
                                        k.channels);
    EXPECT_STREQ(pallemo::layout_name(got), pallemo::layout_name(k.want));
  }
  // A span whose end wraps around the address space takes the scalar walk (which processes no
  // pixel there).
  const auto top = reinterpret_cast<std::uint8_t *>(~std::uintptr_t(0) - 8);
  EXPECT_STREQ(pallemo::layout_name(pallemo::blend_layout(pallemo::make_blend_span(a, top, c, 4, 1, 100), 3)),
               "scalar");
}

TEST(Dispatch, PairsNotOfferedHaveNoKernelOnAnyStep) {
  for (Isa isa : pallemo::kIsas) {
    SCOPED_TRACE(pallemo::isa_name(isa));
    for (int func : {-1, 0, 1, 2}) {
      for (int channels : {-1, 0, 1, 2, 3, 4}) {
        const bool offered = (func == 0 || func == 1) && (channels == 1 || channels == 3);
        const pallemo::BlendSpan b{};
        const pallemo::MergeSpan m{};
        EXPECT_EQ(pallemo::blend_kernel_for_span(func, channels, b, isa) != nullptr, offered);
        EXPECT_EQ(pallemo::merge_kernel_for_span(func, channels, m, isa) != nullptr, offered);
      }
    }
  }
}

// Each step the CPU runs, on random spans, against the scalar kernels and the reference.
TEST(Dispatch, EveryStepMatchesTheScalarKernels) {
  for (Isa isa : pallemo::kIsas) {
    SCOPED_TRACE(pallemo::isa_name(isa));
    if (isa > pallemo::cpu_isa()) {
      std::printf("skipped %s: this CPU does not run it\n", pallemo::isa_name(isa));
      continue;
    }
    testsupport::Rng rng(std::uint32_t(isa) + 7);
    for (int func : {0, 1}) {
      for (int channels : {1, 3}) {
        for (int i = 0; i < 300; ++i) {
          const testsupport::SpanShape s = testsupport::random_shape(rng, func, channels, 200);
          SCOPED_TRACE(testsupport::describe(s));
          const testsupport::SpanData d = testsupport::random_data(rng, s);
          const std::uint8_t *sa = d.alpha_first(0), *da = d.alpha_first(1);

          auto fast = d.dst, scalar = d.dst, reference = d.dst;
          pallemo::call_blend(isa, fast.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          pallemo::call_blend(Isa::c, scalar.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          ref::blend(reference.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          ASSERT_EQ(fast, scalar);
          ASSERT_EQ(scalar, reference);

          auto out_fast = d.out, out_scalar = d.out, out_reference = d.out;
          pallemo::call_merge(isa, out_fast.data(), d.src.data(), d.dst.data(), sa, da, s.step,
                             s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
          pallemo::call_merge(Isa::c, out_scalar.data(), d.src.data(), d.dst.data(), sa, da, s.step,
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
