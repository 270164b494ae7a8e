// Every fast kernel, called by name, against the scalar kernel of its blend function: byte for
// byte over whole buffers, at every count up to three blocks and one, on long spans, at every
// pointer offset within a vector, with each alpha stream packed, fixed or inside the pixels, and
// with every stream ending against a page that faults (on either side). Bytes between pixels hold
// a sentinel wherever no alpha lives there.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kernels.h"
#include "kernels.h"
#include "spans.h"

namespace {

using pallemo::SpanLayout;
using pallemo::Isa;
using testsupport::Fence;
using testsupport::FencedStream;
using Bytes = std::vector<std::uint8_t>;
using fasttest::AlphaMode;
using fasttest::FastKernel;

constexpr std::uint8_t kSentinel = 0xa5;

// The streams of one call; each alpha stream is fixed, packed or inside its layer's pixels.
struct Streams {
  Bytes src, dst, alpha[2], out;
};

Streams make_streams(testsupport::Rng &rng, const FastKernel &k, std::uint32_t count,
                     const AlphaMode *modes) {
  const std::uint32_t step = pallemo::layout_step(k.layout), ch = std::uint32_t(k.channels);
  Streams s;
  for (int a = 0; a < 2; ++a) {
    // An alpha inside the pixels makes the last pixel's alpha the stream's last byte.
    const bool inside = modes[a] == AlphaMode::inside && count > 0;
    Bytes &pixels = a == 0 ? s.src : s.dst;
    pixels = rng.bytes(testsupport::colour_extent(count, step, k.channels) + (inside ? 1 : 0));
    if (step > ch && modes[a] != AlphaMode::inside)
      for (std::size_t i = ch; i < pixels.size(); i += step) pixels[i] = kSentinel;
    s.alpha[a] = rng.bytes(modes[a] == AlphaMode::packed ? count : modes[a] == AlphaMode::fixed ? 1 : 0);
  }
  s.out = rng.bytes(std::size_t(count) * (ch + 1));
  return s;
}

// Pointers of one call into the streams given, the alpha inside the pixels where it lives there.
struct Call {
  std::uint8_t *src, *dst, *alpha[2], *out;
  std::int32_t alpha_step[2];
};

Call make_call(const FastKernel &k, const AlphaMode *modes, std::uint8_t *src, std::uint8_t *dst,
               std::uint8_t *const *alpha, std::uint8_t *out) {
  const std::int32_t step = std::int32_t(pallemo::layout_step(k.layout));
  Call c{src, dst, {alpha[0], alpha[1]}, out, {0, 0}};
  for (int a = 0; a < 2; ++a) {
    if (modes[a] == AlphaMode::inside) {
      c.alpha[a] = (a == 0 ? src : dst) + k.channels;
      c.alpha_step[a] = step;
    } else {
      c.alpha_step[a] = modes[a] == AlphaMode::packed ? 1 : 0;
    }
  }
  return c;
}

// Runs `k` (and, on copies, the scalar kernel) on the call; the span must have k's layout.
void run(const FastKernel &k, const Call &c, std::uint32_t count, bool scalar) {
  const std::uint32_t step = pallemo::layout_step(k.layout);
  if (k.merge) {
    const pallemo::MergeSpan s = pallemo::make_merge_span(c.out, c.src, c.dst, c.alpha[0], c.alpha[1], step,
                                                          c.alpha_step[0], c.alpha_step[1], count);
    if (scalar) {
      pallemo::merge_kernel_for_layout(k.func, k.channels, SpanLayout::scalar, Isa::c)(s);
      return;
    }
    ASSERT_EQ(pallemo::merge_layout(s, k.channels), count ? k.layout : SpanLayout::scalar);
    if (count) k.merge(s);
  } else {
    const pallemo::BlendSpan s = pallemo::make_blend_span(c.dst, c.src, c.alpha[0], step, c.alpha_step[0], count);
    if (scalar) {
      pallemo::blend_kernel_for_layout(k.func, k.channels, SpanLayout::scalar, Isa::c)(s);
      return;
    }
    ASSERT_EQ(pallemo::blend_layout(s, k.channels), count ? k.layout : SpanLayout::scalar);
    if (count) k.blend(s);
  }
}

// The scalar kernel's result on plain copies of the streams.
Streams expected(const FastKernel &k, const Streams &in, std::uint32_t count, const AlphaMode *modes) {
  Streams e = in;
  std::uint8_t *alpha[2] = {e.alpha[0].data(), e.alpha[1].data()};
  run(k, make_call(k, modes, e.src.data(), e.dst.data(), alpha, e.out.data()), count, true);
  return e;
}

// One case in fenced memory: every stream against a fence on `fence`'s side.
void check_fenced(const FastKernel &k, const Streams &in, const Streams &want, std::uint32_t count,
                  const AlphaMode *modes, Fence fence) {
  FencedStream src(in.src, fence), dst(in.dst, fence), out(in.out, fence);
  FencedStream a0(in.alpha[0], fence), a1(in.alpha[1], fence);
  std::uint8_t *alpha[2] = {a0.first(), a1.first()};
  run(k, make_call(k, modes, src.first(), dst.first(), alpha, out.first()), count, false);
  ASSERT_EQ(dst.bytes(), want.dst);
  ASSERT_EQ(out.bytes(), want.out);
  ASSERT_EQ(src.bytes(), in.src);
}

// One case in ordinary memory with every stream starting `offset` bytes into a 32-byte block.
void check_offset(const FastKernel &k, const Streams &in, const Streams &want, std::uint32_t count,
                  const AlphaMode *modes, std::size_t offset) {
  auto place = [offset](const Bytes &b, std::vector<std::uint8_t> &store) {
    store.assign(b.size() + 64, kSentinel);
    std::uint8_t *p = store.data() + (32 - reinterpret_cast<std::uintptr_t>(store.data()) % 32) % 32 + offset;
    std::copy(b.begin(), b.end(), p);
    return p;
  };
  Bytes bs, bd, bo, b0, b1;
  std::uint8_t *src = place(in.src, bs), *dst = place(in.dst, bd), *out = place(in.out, bo);
  std::uint8_t *alpha[2] = {place(in.alpha[0], b0), place(in.alpha[1], b1)};
  run(k, make_call(k, modes, src, dst, alpha, out), count, false);
  ASSERT_EQ(Bytes(dst, dst + in.dst.size()), want.dst);
  ASSERT_EQ(Bytes(out, out + in.out.size()), want.out);
}

class FastKernels : public testing::TestWithParam<FastKernel> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FastKernels);  // no fast kernels off x86

TEST_P(FastKernels, MatchTheScalarKernel) {
  const FastKernel &k = GetParam();
  fasttest::skip_unless_runs(k.isa);
  if (IsSkipped()) return;
  const std::uint32_t block = std::uint32_t(k.block);
  std::vector<std::uint32_t> counts;
  for (std::uint32_t n = 0; n <= 3 * block + 1; ++n) counts.push_back(n);
  for (std::uint32_t n : {255u, 1000u, 4099u}) counts.push_back(n);
  testsupport::Rng rng(std::uint32_t(k.isa) * 131 + std::uint32_t(k.layout) * 7 + std::uint32_t(k.func));
  for (const auto &modes : fasttest::alpha_modes(k)) {
    for (std::uint32_t count : counts) {
      SCOPED_TRACE(testing::Message() << k.name << ", count " << count << ", alpha "
                                      << fasttest::mode_name(modes[0]) << "/" << fasttest::mode_name(modes[1]));
      const Streams in = make_streams(rng, k, count, modes.data());
      const Streams want = expected(k, in, count, modes.data());
      check_fenced(k, in, want, count, modes.data(), Fence::after);
      check_fenced(k, in, want, count, modes.data(), Fence::before);
      check_offset(k, in, want, count, modes.data(), count % 32);
      if (count == 3 * block + 1)
        for (std::size_t offset = 0; offset < 32; ++offset) check_offset(k, in, want, count, modes.data(), offset);
      if (HasFatalFailure()) return;
    }
  }
}

// Blend "niti" over blocks of every kind of pixel bits, one kind a span or in random orders: none,
// all, about half, only the first or the last pixel, all but the first or the last. Kernels take
// runs of blocks together, store a wholly blackened block whole and walk the others' pixels,
// the walk of one word of bits ending before the other's or with it; each layer pixel is black
// (blackened, the alpha at least 1) or white (left), 16 blocks and a few pixels a span.
TEST_P(FastKernels, NitiMatchesTheScalarKernelOnBlocksOfEveryKind) {
  const FastKernel &k = GetParam();
  fasttest::skip_unless_runs(k.isa);
  if (IsSkipped()) return;
  if (!k.blend || k.func != pallemo::kFuncNiti) return;  // the others are checked above
  enum Kind { none, all, half, first, last, all_but_first, all_but_last, kKinds };
  const std::uint32_t block = std::uint32_t(k.block), step = pallemo::layout_step(k.layout);
  const std::uint32_t blocks = 16;
  // Spans of one kind of block throughout, then random kinds.
  std::vector<std::vector<int>> spans;
  for (int kind = 0; kind < kKinds; ++kind) spans.push_back(std::vector<int>(blocks, kind));
  testsupport::Rng rng(std::uint32_t(k.isa) * 17 + std::uint32_t(k.layout));
  for (int t = 0; t < 40; ++t) {
    std::vector<int> kinds;
    for (std::uint32_t b = 0; b < blocks; ++b) kinds.push_back(rng.uniform(0, kKinds - 1));
    spans.push_back(kinds);
  }
  for (const auto &modes : fasttest::alpha_modes(k)) {
    for (std::size_t n = 0; n < spans.size(); ++n) {
      const std::uint32_t count = blocks * block + std::uint32_t(n % 3);
      SCOPED_TRACE(testing::Message() << k.name << ", span " << n << ", alpha " << fasttest::mode_name(modes[0]));
      Streams in = make_streams(rng, k, count, modes.data());
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t j = i % block;
        bool black = rng.chance(50);
        switch (i / block < blocks ? spans[n][i / block] : int(half)) {
          case none: black = false; break;
          case all: black = true; break;
          case first: black = j == 0; break;
          case last: black = j == block - 1; break;
          case all_but_first: black = j != 0; break;
          case all_but_last: black = j != block - 1; break;
          default: break;
        }
        for (int c = 0; c < k.channels; ++c) in.src[std::size_t(i) * step + std::size_t(c)] = black ? 0 : 255;
        if (modes[0] == AlphaMode::inside) in.src[std::size_t(i) * step + std::size_t(k.channels)] |= 1;
        if (modes[0] == AlphaMode::packed) in.alpha[0][i] |= 1;
      }
      if (modes[0] == AlphaMode::fixed) in.alpha[0][0] |= 1;
      const Streams want = expected(k, in, count, modes.data());
      check_fenced(k, in, want, count, modes.data(), Fence::after);
      check_fenced(k, in, want, count, modes.data(), Fence::before);
      if (HasFatalFailure()) return;
    }
  }
}

// Blocks whose alpha is all 0 or all 255 take their own ways through the kernels (nothing stored,
// or the layer's luminance alone), which random alphas almost never reach: every alpha stream
// here runs a block of 0, a block of 255, a block of random alphas and the rest 255 (a fixed alpha
// is 0 in one case, 255 in the other), over random colours, against the scalar kernel, fenced on
// both sides.
TEST_P(FastKernels, ClearAndOpaqueBlocksMatchTheScalarKernel) {
  const FastKernel &k = GetParam();
  fasttest::skip_unless_runs(k.isa);
  if (IsSkipped()) return;
  const std::uint32_t block = std::uint32_t(k.block), step = pallemo::layout_step(k.layout);
  testsupport::Rng rng(std::uint32_t(k.isa) * 17 + std::uint32_t(k.layout) * 5 + std::uint32_t(k.func));
  const auto run_alpha = [block, &rng](std::uint32_t i, int fixed_case) -> std::uint8_t {
    if (fixed_case >= 0) return fixed_case ? 255 : 0;
    return i < block ? 0 : i < 2 * block ? 255 : i < 3 * block ? rng.bytes(1)[0] : 255;
  };
  for (const auto &modes : fasttest::alpha_modes(k)) {
    for (std::uint32_t count : {block, 2 * block + 3, 3 * block + block / 2, 5 * block + 1}) {
      for (int fixed_case = 0; fixed_case < 2; ++fixed_case) {
        SCOPED_TRACE(testing::Message() << k.name << ", count " << count << ", alpha " << fasttest::mode_name(modes[0])
                                        << "/" << fasttest::mode_name(modes[1]) << ", fixed alpha "
                                        << (fixed_case ? 255 : 0));
        Streams in = make_streams(rng, k, count, modes.data());
        for (int a = 0; a < 2; ++a) {
          Bytes &pixels = a == 0 ? in.src : in.dst;
          for (std::uint32_t i = 0; i < count; ++i) {
            if (modes[a] == AlphaMode::inside) pixels[std::size_t(i) * step + std::uint32_t(k.channels)] = run_alpha(i, -1);
            if (modes[a] == AlphaMode::packed) in.alpha[a][i] = run_alpha(i, -1);
          }
          if (modes[a] == AlphaMode::fixed) in.alpha[a][0] = run_alpha(0, fixed_case);
        }
        const Streams want = expected(k, in, count, modes.data());
        check_fenced(k, in, want, count, modes.data(), Fence::after);
        check_fenced(k, in, want, count, modes.data(), Fence::before);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The documented overlaps, in vector blocks: blend with the canvas as its own layer, merge with
// out over the upper or the lower layer (pixels as wide as the packed output). Each against the
// scalar kernel on the same overlap.
TEST_P(FastKernels, InPlaceMatchesTheScalarKernel) {
  const FastKernel &k = GetParam();
  fasttest::skip_unless_runs(k.isa);
  if (IsSkipped()) return;
  const std::uint32_t step = pallemo::layout_step(k.layout), packed = std::uint32_t(k.channels) + 1;
  if (k.merge && step != packed) return;  // out cannot lie over 3- or 1-byte pixels at 4 or 2 bytes
  testsupport::Rng rng(std::uint32_t(k.layout) * 3 + std::uint32_t(k.func));
  for (std::uint32_t count : {1u, 31u, 32u, 33u, 97u, 300u}) {
    for (int over = 0; over < (k.merge ? 2 : 1); ++over) {
      SCOPED_TRACE(testing::Message() << k.name << ", count " << count << (over ? ", out over dst" : ""));
      const Bytes a = rng.bytes(std::size_t(count) * step), b = rng.bytes(a.size()), fixed = rng.bytes(1);
      Bytes fast[2] = {a, b}, scalar[2] = {a, b};
      auto call = [&](Bytes *v, bool use_scalar) {
        std::uint8_t *src = v[0].data(), *dst = v[1].data();
        const bool inside = step > std::uint32_t(k.channels);
        const std::uint8_t *alpha = inside ? src + k.channels : fixed.data();
        const std::int32_t astep = inside ? std::int32_t(step) : 0;
        if (k.merge) {
          const auto span = pallemo::make_merge_span(over ? dst : src, src, dst, alpha, dst + k.channels, step,
                                                     astep, std::int32_t(step), count);
          ASSERT_EQ(pallemo::merge_layout(span, k.channels), k.layout);
          (use_scalar ? pallemo::merge_kernel_for_layout(k.func, k.channels, SpanLayout::scalar, Isa::c) : k.merge)(span);
        } else {
          const auto span = pallemo::make_blend_span(src, src, alpha, step, astep, count);
          ASSERT_EQ(pallemo::blend_layout(span, k.channels), k.layout);
          (use_scalar ? pallemo::blend_kernel_for_layout(k.func, k.channels, SpanLayout::scalar, Isa::c) : k.blend)(span);
        }
      };
      call(fast, false);
      call(scalar, true);
      ASSERT_EQ(fast[0], scalar[0]);
      ASSERT_EQ(fast[1], scalar[1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, FastKernels, testing::ValuesIn(fasttest::all_kernels()),
                         [](const testing::TestParamInfo<FastKernel> &p) { return std::string(p.param.name); });

// The dispatcher's pick for each layout on each step of the ladder against the table of
// expected picks (fast_kernels.cpp), and SpanLayout::scalar always the scalar kernel.
TEST(FastKernelPick, EachStepTakesTheSetsTheTableNames) {
  for (Isa isa : pallemo::kIsas) {
    for (int merge = 0; merge < 2; ++merge) {
      for (int func = 0; func < 2; ++func) {
        for (SpanLayout layout : pallemo::kFastLayouts) {
          SCOPED_TRACE(testing::Message() << pallemo::isa_name(isa) << ", " << (merge ? "merge" : "blend") << " "
                                          << func << " " << pallemo::layout_name(layout));
          const int channels = pallemo::layout_channels(layout);
          const FastKernel *want = fasttest::expected_kernel(merge, func, layout, isa);
          const char *want_name = want ? want->name.c_str() : "the scalar kernel";
          if (merge) {
            const pallemo::MergeKernel scalar = pallemo::merge_kernel_for_layout(func, channels, SpanLayout::scalar, Isa::c);
            EXPECT_EQ(pallemo::merge_kernel_for_layout(func, channels, SpanLayout::scalar, isa), scalar);
            EXPECT_EQ(pallemo::merge_kernel_for_layout(func, channels, layout, isa), want ? want->merge : scalar)
                << "expected " << want_name;
          } else {
            const pallemo::BlendKernel scalar = pallemo::blend_kernel_for_layout(func, channels, SpanLayout::scalar, Isa::c);
            EXPECT_EQ(pallemo::blend_kernel_for_layout(func, channels, SpanLayout::scalar, isa), scalar);
            EXPECT_EQ(pallemo::blend_kernel_for_layout(func, channels, layout, isa), want ? want->blend : scalar)
                << "expected " << want_name;
          }
        }
      }
    }
  }
}

// A CPU at the top of a ladder with kernel sets gets a set's kernel for every fast layout, of
// both operations and functions: no set may lose a layout unnoticed.
TEST(FastKernelPick, TheTopStepHasEveryLayout) {
  if (pallemo::kernel_sets().count == 0) GTEST_SKIP() << "this build has no kernel sets";
  for (int merge = 0; merge < 2; ++merge)
    for (int func = 0; func < 2; ++func)
      for (SpanLayout layout : pallemo::kFastLayouts) {
        const Isa step = fasttest::expected_pick(layout, pallemo::kTopIsa);
        bool found = false;
        for (const pallemo::KernelSet *set : pallemo::kernel_sets())
          if (set->isa == step)
            found = found || (merge ? pallemo::set_merge_kernel(*set, func, layout) != nullptr
                                    : pallemo::set_blend_kernel(*set, func, layout) != nullptr);
        EXPECT_TRUE(found) << (merge ? "merge " : "blend ") << func << " " << pallemo::layout_name(layout) << " on "
                           << pallemo::isa_name(pallemo::kTopIsa) << ": no " << pallemo::isa_name(step) << " kernel";
      }
}

// Every set the table names exists in this build, and every set of the build is named: the
// table and the build list the same sets.
TEST(FastKernelPick, TheTableNamesEverySetOfTheBuild) {
  for (const pallemo::KernelSet *set : pallemo::kernel_sets()) {
    bool named = false;
    for (Isa isa : pallemo::kIsas)
      for (SpanLayout layout : pallemo::kFastLayouts) named = named || fasttest::expected_pick(layout, isa) == set->isa;
    EXPECT_TRUE(named) << pallemo::isa_name(set->isa) << " is never picked";
  }
}

// Every kernel of every set is the one its own step takes for its layout: none is left unused.
TEST(FastKernelPick, EveryKernelIsReached) {
  for (const FastKernel &k : fasttest::all_kernels()) {
    SCOPED_TRACE(k.name);
    if (k.merge) EXPECT_EQ(pallemo::merge_kernel_for_layout(k.func, k.channels, k.layout, k.isa), k.merge);
    else EXPECT_EQ(pallemo::blend_kernel_for_layout(k.func, k.channels, k.layout, k.isa), k.blend);
  }
}

}  // namespace
