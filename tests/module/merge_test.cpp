// merge through the loaded module: worked values, random spans against the reference, the packed
// output, independent alpha streams and aliasing.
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
  std::uint8_t upper[3], upper_alpha;
  std::uint8_t lower[3], lower_alpha;
  std::uint8_t expected[4];  // packed: samples, then alpha
};

const PixelCase kPixelCases[] = {
    {"niti: white upper under alpha 255 takes the lower pixel", 0, 3, {255, 255, 255}, 255, {10, 20, 30}, 40, {10, 20, 30, 40}},
    {"niti: darker upper under alpha 255 gives opaque black", 0, 3, {254, 255, 255}, 255, {10, 20, 30}, 40, {0, 0, 0, 255}},
    {"niti: black is opaque whatever the lower alpha", 0, 3, {0, 0, 0}, 1, {10, 20, 30}, 0, {0, 0, 0, 255}},
    {"niti: upper alpha 0 takes the lower pixel", 0, 3, {0, 0, 0}, 0, {10, 20, 30}, 7, {10, 20, 30, 7}},
    {"niti mono: S equal to As is not below", 0, 1, {10}, 10, {90}, 33, {90, 33}},
    {"niti mono: S below As", 0, 1, {9}, 10, {90}, 33, {0, 255}},
    {"gray: upper alpha 0 passes the lower pixel", 1, 3, {0, 0, 255}, 0, {10, 20, 30}, 40, {10, 20, 30, 40}},
    {"gray mono: upper alpha 0 passes the lower pixel", 1, 1, {200}, 0, {10}, 40, {10, 40}},
    {"gray: lower alpha 0 gives L with the upper alpha", 1, 3, {0, 0, 255}, 77, {10, 20, 30}, 0, {76, 76, 76, 77}},
    {"gray mono: lower alpha 0 gives S with the upper alpha", 1, 1, {80}, 50, {200}, 0, {80, 50}},
    {"gray: both opaque give L everywhere", 1, 3, {0, 255, 0}, 255, {10, 20, 30}, 255, {149, 149, 149, 255}},
    {"gray mono: half over half", 1, 1, {200}, 128, {100}, 128, {167, 191}},
    {"gray: white over white at alpha 1 clamps 509 to 255", 1, 3, {255, 255, 255}, 1, {255, 255, 255}, 1, {255, 255, 255, 1}},
    {"gray mono: the clamp", 1, 1, {255}, 1, {255}, 1, {255, 1}},
    {"gray: each channel against its own lower sample", 1, 3, {0, 0, 255}, 100, {0, 128, 255}, 200, {34, 104, 174, 221}},
};

TEST(MergeValues, WorkedPixels) {
  for (const PixelCase &c : kPixelCases) {
    SCOPED_TRACE(c.what);
    const int packed = c.channels + 1;
    Bytes out(std::size_t(packed), 0xEE);
    host().merge(out.data(), c.upper, c.lower, &c.upper_alpha, &c.lower_alpha,
                 std::uint32_t(c.channels), 1, 1, c.channels, 1, c.func);
    EXPECT_EQ(out, Bytes(c.expected, c.expected + packed));
  }
}

TEST(MergeValues, RandomSpansMatchReference) {
  testsupport::Rng rng(5150);
  for (int func : {0, 1}) {
    for (int channels : {1, 3}) {
      for (int iteration = 0; iteration < 600; ++iteration) {
        const testsupport::SpanShape s = testsupport::random_shape(rng, func, channels, 40);
        SCOPED_TRACE(testsupport::describe(s));
        const testsupport::SpanData d = testsupport::random_data(rng, s);

        Bytes expected = d.out;
        ref::merge(expected.data(), d.src.data(), d.dst.data(), d.alpha_first(0), d.alpha_first(1),
                   s.step, s.alpha_step[0], s.alpha_step[1], channels, s.count, func);

        FencedStream fout(d.out, testsupport::random_fence(rng));
        FencedStream fsrc(d.src, testsupport::random_fence(rng));
        FencedStream fdst(d.dst, testsupport::random_fence(rng));
        FencedStream fsa(d.alpha[0], testsupport::random_fence(rng), d.origin[0]);
        FencedStream fda(d.alpha[1], testsupport::random_fence(rng), d.origin[1]);
        host().merge(fout.first(), fsrc.first(), fdst.first(), fsa.first(), fda.first(), s.step,
                     s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
        ASSERT_EQ(fout.bytes(), expected);
        ASSERT_EQ(fsrc.bytes(), d.src);
        ASSERT_EQ(fdst.bytes(), d.dst);
        ASSERT_EQ(fsa.bytes(), d.alpha[0]);
        ASSERT_EQ(fda.bytes(), d.alpha[1]);
      }
    }
  }
}

// out is packed at channels + 1 bytes a pixel whatever the input step.
TEST(MergeSpans, OutputIsPackedWhateverTheStep) {
  struct Case {
    int channels;
    std::uint32_t step;
  };
  for (const Case c : {Case{1, 1}, Case{1, 2}, Case{1, 5}, Case{3, 3}, Case{3, 4}, Case{3, 7}}) {
    SCOPED_TRACE(testing::Message() << "channels " << c.channels << ", step " << c.step);
    const std::uint32_t count = 4;
    const std::size_t packed = std::size_t(c.channels) + 1;
    Bytes lower(c.step * count, 0);
    for (std::uint32_t i = 0; i < count; ++i)
      for (int k = 0; k < c.channels; ++k) lower[i * c.step + std::uint32_t(k)] = std::uint8_t(10 * i + std::uint32_t(k) + 1);
    const Bytes upper(c.step * count, 255);
    const std::uint8_t upper_alpha = 0, lower_alpha[] = {101, 102, 103, 104};
    Bytes out(packed * count + 3, 0xEE);
    // "gray" with upper alpha 0 copies the lower pixels, which shows where each one lands.
    host().merge(out.data(), upper.data(), lower.data(), &upper_alpha, lower_alpha, c.step, 0, 1,
                 c.channels, count, 1);
    for (std::uint32_t i = 0; i < count; ++i) {
      for (int k = 0; k < c.channels; ++k)
        EXPECT_EQ(out[i * packed + std::size_t(k)], 10 * i + std::uint32_t(k) + 1) << "pixel " << i;
      EXPECT_EQ(out[i * packed + packed - 1], lower_alpha[i]) << "pixel " << i;
    }
    for (std::size_t i = packed * count; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
  }
}

// One upper alpha for the whole span while the lower alpha advances, and the other way round.
TEST(MergeSpans, AlphaStreamsAreIndependent) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    const std::uint32_t count = 5, step = std::uint32_t(channels);
    const Bytes upper(step * count, 0), lower(step * count, 200);
    const std::uint8_t alphas[] = {0, 10, 20, 30, 40};
    const std::size_t packed = std::size_t(channels) + 1;
    for (int fixed_upper : {1, 0}) {
      const std::uint8_t *upper_alpha = fixed_upper ? &alphas[2] : alphas;
      const std::uint8_t *lower_alpha = fixed_upper ? alphas : &alphas[2];
      Bytes out(packed * count), expected(packed * count);
      host().merge(out.data(), upper.data(), lower.data(), upper_alpha, lower_alpha, step,
                   fixed_upper ? 0 : 1, fixed_upper ? 1 : 0, channels, count, 0);
      ref::merge(expected.data(), upper.data(), lower.data(), upper_alpha, lower_alpha, step,
                 fixed_upper ? 0 : 1, fixed_upper ? 1 : 0, channels, count, 0);
      EXPECT_EQ(out, expected);
      // niti on a black upper layer: black wherever the upper alpha is above 0.
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t as = upper_alpha[fixed_upper ? 0 : i];
        const std::uint8_t ad = lower_alpha[fixed_upper ? i : 0];
        EXPECT_EQ(out[i * packed + packed - 1], as > 0 ? 255 : ad) << "pixel " << i;
      }
    }
  }
}

struct AliasCase {
  const char *what;
  int func, channels;
  std::uint32_t step, count;
  std::size_t out, src, dst, src_alpha, dst_alpha;
  std::int32_t src_alpha_step, dst_alpha_step;
};

const AliasCase kAliasCases[] = {
    {"alpha inside both 4-byte layers", 1, 3, 4, 8, 80, 0, 40, 3, 43, 4, 4},
    {"alpha inside both 2-byte mono layers", 1, 1, 2, 8, 80, 0, 40, 1, 41, 2, 2},
    {"out over the upper layer, colour", 1, 3, 4, 8, 0, 0, 40, 3, 43, 4, 4},
    {"out over the lower layer, mono", 1, 1, 2, 8, 40, 0, 40, 1, 41, 2, 2},
    {"out over the lower layer, niti", 0, 3, 4, 8, 40, 0, 40, 3, 43, 4, 4},
    {"one layer merged with itself, alphas walked backwards", 1, 3, 3, 8, 80, 0, 0, 60, 70, -1, -2},
};

TEST(MergeSpans, SharedBuffersGiveTheSequentialResult) {
  for (const AliasCase &c : kAliasCases) {
    SCOPED_TRACE(c.what);
    testsupport::Rng rng(13);
    const Bytes arena = rng.bytes(128);
    Bytes expected = arena, actual = arena;
    ref::merge(expected.data() + c.out, expected.data() + c.src, expected.data() + c.dst,
               expected.data() + c.src_alpha, expected.data() + c.dst_alpha, c.step,
               c.src_alpha_step, c.dst_alpha_step, c.channels, c.count, c.func);
    host().merge(actual.data() + c.out, actual.data() + c.src, actual.data() + c.dst,
                 actual.data() + c.src_alpha, actual.data() + c.dst_alpha, c.step,
                 c.src_alpha_step, c.dst_alpha_step, c.channels, c.count, c.func);
    EXPECT_EQ(actual, expected);
  }
}

}  // namespace
