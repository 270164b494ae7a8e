// blend through the loaded module: worked values, random spans against the reference, and the
// span rules (strides, gaps between pixels, aliasing).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "reference.h"
#include "spans.h"

namespace {

using testsupport::FencedStream;
using testsupport::host;
using Bytes = std::vector<std::uint8_t>;

struct PixelCase {
  const char *what;
  int func, channels;
  std::uint8_t layer[3];
  std::uint8_t alpha;
  std::uint8_t canvas[3];
  std::uint8_t expected[3];
};

// Blue, green, red order; mono cases use the first sample only.
const PixelCase kPixelCases[] = {
    {"niti: dark layer under opaque alpha blackens", 0, 3, {10, 20, 30}, 255, {50, 60, 70}, {0, 0, 0}},
    {"niti: white layer (L 255) under alpha 255 leaves canvas", 0, 3, {255, 255, 255}, 255, {50, 60, 70}, {50, 60, 70}},
    {"niti: near-white layer (L 254) under alpha 255 blackens", 0, 3, {254, 255, 255}, 255, {50, 60, 70}, {0, 0, 0}},
    {"niti: alpha 1 blackens under L 0", 0, 3, {1, 0, 0}, 1, {9, 9, 9}, {0, 0, 0}},
    {"niti: alpha 1 leaves canvas under L 1", 0, 3, {0, 2, 0}, 1, {9, 9, 9}, {9, 9, 9}},
    {"niti: alpha 0 never blackens", 0, 3, {0, 0, 0}, 0, {9, 8, 7}, {9, 8, 7}},
    {"niti mono: S equal to A is not below", 0, 1, {100}, 100, {77}, {77}},
    {"niti mono: S one below A blackens", 0, 1, {99}, 100, {77}, {0}},
    {"niti mono: alpha 0 under black layer", 0, 1, {0}, 0, {77}, {77}},
    {"gray: pure red at alpha 128 over white", 1, 3, {0, 0, 255}, 128, {255, 255, 255}, {165, 165, 165}},
    {"gray: each channel mixed against its own value", 1, 3, {0, 0, 255}, 128, {0, 100, 255}, {38, 87, 165}},
    {"gray mono: black at alpha 128 over white", 1, 1, {0}, 128, {255}, {127}},
    {"gray: alpha 255 gives L (white)", 1, 3, {255, 255, 255}, 255, {1, 2, 3}, {255, 255, 255}},
    {"gray: alpha 255 gives L (black)", 1, 3, {0, 0, 0}, 255, {1, 2, 3}, {0, 0, 0}},
    {"gray: alpha 255 gives L (mid grey)", 1, 3, {128, 128, 128}, 255, {1, 2, 3}, {128, 128, 128}},
    {"gray: alpha 255 gives L (pure red 76)", 1, 3, {0, 0, 255}, 255, {1, 2, 3}, {76, 76, 76}},
    {"gray: alpha 255 gives L (pure green 149)", 1, 3, {0, 255, 0}, 255, {1, 2, 3}, {149, 149, 149}},
    {"gray: alpha 255 gives L (pure blue 28)", 1, 3, {255, 0, 0}, 255, {1, 2, 3}, {28, 28, 28}},
    {"gray: alpha 0 leaves canvas", 1, 3, {255, 255, 255}, 0, {1, 2, 3}, {1, 2, 3}},
    {"gray mono: alpha 255 gives S", 1, 1, {42}, 255, {200}, {42}},
    {"gray mono: alpha 0 leaves canvas", 1, 1, {42}, 0, {200}, {200}},
    {"gray mono: 108.8 truncates to 108", 1, 1, {200}, 100, {50}, {108}},
};

TEST(BlendValues, WorkedPixels) {
  for (const PixelCase &c : kPixelCases) {
    SCOPED_TRACE(c.what);
    Bytes canvas(c.canvas, c.canvas + c.channels);
    host().blend(canvas.data(), c.layer, &c.alpha, std::uint32_t(c.channels), 1, c.channels, 1, c.func);
    EXPECT_EQ(canvas, Bytes(c.expected, c.expected + c.channels));
  }
}

// Random spans of every layout in fenced memory, judged against the reference over whole
// buffers: the bytes between pixels must come out as they went in.
TEST(BlendValues, RandomSpansMatchReference) {
  testsupport::Rng rng(20261222);
  for (int func : {0, 1}) {
    for (int channels : {1, 3}) {
      for (int iteration = 0; iteration < 600; ++iteration) {
        const testsupport::SpanShape s = testsupport::random_shape(rng, func, channels, 40);
        SCOPED_TRACE(testsupport::describe(s));
        const testsupport::SpanData d = testsupport::random_data(rng, s);

        Bytes expected = d.dst;
        ref::blend(expected.data(), d.src.data(), d.alpha_first(0), s.step, s.alpha_step[0],
                   channels, s.count, func);

        FencedStream fdst(d.dst, testsupport::random_fence(rng));
        FencedStream fsrc(d.src, testsupport::random_fence(rng));
        FencedStream falpha(d.alpha[0], testsupport::random_fence(rng), d.origin[0]);
        host().blend(fdst.first(), fsrc.first(), falpha.first(), s.step, s.alpha_step[0],
                     channels, s.count, func);
        ASSERT_EQ(fdst.bytes(), expected);
        ASSERT_EQ(fsrc.bytes(), d.src);
        ASSERT_EQ(falpha.bytes(), d.alpha[0]);
      }
    }
  }
}

// Layer bytes between pixels never change a result, and canvas bytes between pixels are kept.
TEST(BlendSpans, GapBytesAreIgnoredAndKept) {
  for (int func : {0, 1}) {
    for (int channels : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "func " << func << ", channels " << channels);
      const std::uint32_t step = 8, count = 6;
      testsupport::Rng rng(7);
      Bytes src = rng.bytes(step * count), canvas = rng.bytes(step * count);
      const Bytes alpha = rng.bytes(count);
      Bytes first = canvas;
      host().blend(first.data(), src.data(), alpha.data(), step, 1, channels, count, func);
      for (std::size_t i = 0; i < src.size(); ++i)
        if (i % step >= std::size_t(channels)) src[i] = std::uint8_t(~src[i]);
      Bytes second = canvas;
      host().blend(second.data(), src.data(), alpha.data(), step, 1, channels, count, func);
      EXPECT_EQ(first, second);
      for (std::size_t i = 0; i < canvas.size(); ++i) {
        if (i % step >= std::size_t(channels)) {
          EXPECT_EQ(first[i], canvas[i]) << "gap byte " << i;
        }
      }
    }
  }
}

TEST(BlendSpans, AlphaStrideZeroServesEveryPixel) {
  const std::uint8_t layer[] = {0, 50, 100, 150, 200};
  const std::uint8_t alpha[] = {120, 0, 0, 0, 0};
  std::uint8_t canvas[] = {9, 9, 9, 9, 9};
  host().blend(canvas, layer, alpha, 1, 0, 1, 5, 0);
  const std::uint8_t expected[] = {0, 0, 0, 9, 9};
  EXPECT_EQ(0, std::memcmp(canvas, expected, sizeof canvas));
}

TEST(BlendSpans, NegativeAlphaStrideWalksBackwards) {
  const std::uint8_t layer[] = {0, 0, 0};
  const std::uint8_t alpha[] = {255, 0, 51};  // read from the last: 51, 0, 255
  std::uint8_t canvas[] = {100, 100, 100};
  host().blend(canvas, layer, alpha + 2, 1, -1, 1, 3, 1);
  const std::uint8_t expected[] = {80, 100, 0};
  EXPECT_EQ(0, std::memcmp(canvas, expected, sizeof canvas));
}

// Streams that share one buffer, as hosts lay them out: each case names offsets into one arena.
struct AliasCase {
  const char *what;
  int func, channels;
  std::uint32_t step, count;
  std::size_t dst, src, alpha;
  std::int32_t alpha_step;
};

const AliasCase kAliasCases[] = {
    {"canvas is the layer, colour", 1, 3, 3, 9, 0, 0, 40, 1},
    {"canvas is the layer, mono", 0, 1, 1, 9, 0, 0, 40, 1},
    {"alpha inside 4-byte layer pixels", 1, 3, 4, 9, 60, 0, 3, 4},
    {"alpha inside 4-byte layer pixels, niti", 0, 3, 4, 9, 60, 0, 3, 4},
    {"layer with its own alpha composited onto itself", 1, 3, 4, 9, 0, 0, 3, 4},
    {"alpha is the canvas's own green, written as it goes", 1, 3, 3, 9, 0, 40, 1, 3},
    {"alpha is the mono canvas walked backwards", 0, 1, 1, 9, 0, 20, 8, -1},
};

TEST(BlendSpans, SharedBuffersGiveTheSequentialResult) {
  for (const AliasCase &c : kAliasCases) {
    SCOPED_TRACE(c.what);
    testsupport::Rng rng(11);
    const Bytes arena = rng.bytes(128);
    Bytes expected = arena, actual = arena;
    ref::blend(expected.data() + c.dst, expected.data() + c.src, expected.data() + c.alpha,
               c.step, c.alpha_step, c.channels, c.count, c.func);
    host().blend(actual.data() + c.dst, actual.data() + c.src, actual.data() + c.alpha, c.step,
                 c.alpha_step, c.channels, c.count, c.func);
    EXPECT_EQ(actual, expected);
    EXPECT_NE(actual, arena) << "the case should change something";
  }
}

}  // namespace
