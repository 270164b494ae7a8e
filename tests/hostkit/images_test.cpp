// The host kit's images (images.h): pixels converted between layouts, upper runs made into what
// the module takes (their own bytes where they already are that), and whole images composited
// at any steps, in place or not, against the packed RGBA rows of rows.h (tested on the shared
// table of cases) on the same pixels widened to RGBA.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compose.h"
#include "images.h"
#include "module_loader.h"
#include "placement.h"
#include "rows.h"

namespace {

namespace kit = pallemo_hostkit;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCanary = 0xA5;

// How an image lies in its buffer: bytes of padding after each pixel and each row, samples
// backwards in memory, rows from the bottom up, columns from right to left.
struct Layout {
  int pixel_pad = 0, row_pad = 0;
  bool samples_backward = false, rows_up = false, columns_backward = false;
  std::string name() const {
    return "pad " + std::to_string(pixel_pad) + "/" + std::to_string(row_pad) + (samples_backward ? " samples-back" : "") +
           (rows_up ? " rows-up" : "") + (columns_backward ? " columns-back" : "");
  }
};

// An image in a buffer of its own, every byte outside its samples a canary.
struct Image {
  Bytes buffer;
  kit::ImageView view;

  Image(std::int64_t w, std::int64_t h, int samples, kit::Order order, const Layout &l) {
    const std::ptrdiff_t pixel = samples + l.pixel_pad, row = pixel * w + l.row_pad;
    buffer.assign(std::size_t(row * h), kCanary);
    view.width = w, view.height = h;
    view.pixels.samples = samples, view.pixels.order = order;
    view.pixels.sample_step = l.samples_backward ? -1 : 1;
    view.pixels.pixel_step = l.columns_backward ? -pixel : pixel;
    view.row_step = l.rows_up ? -row : row;
    std::ptrdiff_t first = l.samples_backward ? samples - 1 : 0;
    if (l.columns_backward) first += pixel * (w - 1);
    if (l.rows_up) first += row * (h - 1);
    view.pixels.data = buffer.data() + first;
  }
  std::uint8_t &at(std::int64_t x, std::int64_t y, int k) {
    return view.at(x, y).data[std::ptrdiff_t(k) * view.pixels.sample_step];
  }
  // The samples in order, row by row.
  Bytes samples() {
    Bytes s;
    for (std::int64_t y = 0; y < view.height; ++y)
      for (std::int64_t x = 0; x < view.width; ++x)
        for (int k = 0; k < view.pixels.samples; ++k) s.push_back(at(x, y, k));
    return s;
  }
  void fill(const Bytes &s) {
    std::size_t i = 0;
    for (std::int64_t y = 0; y < view.height; ++y)
      for (std::int64_t x = 0; x < view.width; ++x)
        for (int k = 0; k < view.pixels.samples; ++k) at(x, y, k) = s[i++];
  }
  // Canaries left where they were: the buffer with the samples taken out is all canary.
  bool canaries_kept() {
    Bytes b = buffer;
    for (std::int64_t y = 0; y < view.height; ++y)
      for (std::int64_t x = 0; x < view.width; ++x)
        for (int k = 0; k < view.pixels.samples; ++k) b[std::size_t(&at(x, y, k) - buffer.data())] = kCanary;
    for (std::uint8_t v : b)
      if (v != kCanary) return false;
    return true;
  }
};

const Layout kLayouts[] = {
    {},
    {3, 5, false, false, false},
    {1, 0, true, true, false},
    {0, 2, false, false, true},
    {2, 1, true, true, true},
};

// One pixel in each layout into each other it widens to, with what it must become, in the
// layouts' own terms: a grey sample is spread to three, an alpha that is not there is 255, one
// that the target has no place for is left out; orders red-first (R) and blue-first (B).
TEST(Images, ConvertPixelsFromEveryLayoutToEveryWiderOne) {
  const kit::Order R = kit::Order::kRgba, B = kit::Order::kBgra;
  const struct {
    int from;
    kit::Order from_order;
    Bytes in;
    int to;
    kit::Order to_order;
    Bytes out;
  } cases[] = {
      {1, R, {10, 20}, 1, R, {10, 20}},
      {1, R, {10, 20}, 2, R, {10, 255, 20, 255}},
      {1, R, {10, 20}, 3, B, {10, 10, 10, 20, 20, 20}},
      {1, R, {10, 20}, 4, R, {10, 10, 10, 255, 20, 20, 20, 255}},
      {2, R, {10, 77, 20, 0}, 1, R, {10, 20}},
      {2, R, {10, 77, 20, 0}, 2, R, {10, 77, 20, 0}},
      {2, R, {10, 77, 20, 0}, 3, R, {10, 10, 10, 20, 20, 20}},
      {2, R, {10, 77, 20, 0}, 4, B, {10, 10, 10, 77, 20, 20, 20, 0}},
      {3, R, {1, 2, 3, 4, 5, 6}, 3, R, {1, 2, 3, 4, 5, 6}},
      {3, R, {1, 2, 3, 4, 5, 6}, 3, B, {3, 2, 1, 6, 5, 4}},
      {3, B, {1, 2, 3, 4, 5, 6}, 4, B, {1, 2, 3, 255, 4, 5, 6, 255}},
      {3, B, {1, 2, 3, 4, 5, 6}, 4, R, {3, 2, 1, 255, 6, 5, 4, 255}},
      {4, R, {1, 2, 3, 9, 4, 5, 6, 8}, 3, R, {1, 2, 3, 4, 5, 6}},
      {4, R, {1, 2, 3, 9, 4, 5, 6, 8}, 3, B, {3, 2, 1, 6, 5, 4}},
      {4, B, {1, 2, 3, 9, 4, 5, 6, 8}, 4, R, {3, 2, 1, 9, 6, 5, 4, 8}},
      {4, B, {1, 2, 3, 9, 4, 5, 6, 8}, 4, B, {1, 2, 3, 9, 4, 5, 6, 8}},
  };
  for (const auto &c : cases) {
    for (const Layout &from_layout : kLayouts) {
      for (const Layout &to_layout : kLayouts) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", " + from_layout.name() + " -> " +
                     to_layout.name());
        // One row of two pixels; the rows' layout plays no part in a run.
        Image from(2, 1, c.from, c.from_order, from_layout), to(2, 1, c.to, c.to_order, to_layout);
        from.fill(c.in);
        kit::convert_pixels(from.view.pixels, to.view.pixels, 2);
        EXPECT_EQ(to.samples(), c.out);
        EXPECT_TRUE(to.canaries_kept());
        EXPECT_EQ(from.samples(), c.in);
      }
    }
  }
}

TEST(Images, ResultSamples) {
  using kit::Op;
  const struct {
    Op op;
    int upper, lower, result;
  } cases[] = {
      {Op::kBlend, 1, 1, 1}, {Op::kBlend, 2, 1, 1}, {Op::kBlend, 1, 2, 2}, {Op::kBlend, 3, 1, 3},
      {Op::kBlend, 4, 2, 4}, {Op::kBlend, 1, 3, 3}, {Op::kBlend, 4, 3, 3}, {Op::kBlend, 2, 4, 4},
      {Op::kMerge, 1, 1, 2}, {Op::kMerge, 2, 2, 2}, {Op::kMerge, 3, 1, 4}, {Op::kMerge, 1, 3, 4},
      {Op::kMerge, 4, 4, 4}, {Op::kMerge, 2, 3, 4},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kit::result_samples(c.op, c.upper, c.lower), c.result) << int(c.op) << " " << c.upper << " " << c.lower;
}

// Where an upper run is what the module takes already, the module gets its own bytes; the alpha
// scaled or made up for an image without one; converted otherwise.
TEST(Images, UpperSpanTakesTheRunsOwnBytesWhereItCan) {
  kit::ComposeScratch s;
  const kit::Coverage whole{255}, forty{102};  // 40%: the opacity byte 102
  // Blue-first colour with alpha, packed, at its own step: nothing copied.
  Bytes bgra = {10, 20, 30, 255, 40, 50, 60, 200};
  kit::PixelRun run{bgra.data(), 4, 1, 4, kit::Order::kBgra};
  kit::UpperSpan span = kit::upper_span(run, 3, 4, 2, whole, s);
  EXPECT_EQ(span.src, bgra.data());
  EXPECT_EQ(span.alpha, bgra.data() + 3);
  EXPECT_EQ(span.alpha_step, 4);
  // The same at 40%: the samples stay, the alpha is scaled apart (255 -> 102, 200 -> 80).
  span = kit::upper_span(run, 3, 4, 2, forty, s);
  EXPECT_EQ(span.src, bgra.data());
  ASSERT_EQ(span.alpha_step, 1);
  EXPECT_EQ(Bytes(span.alpha, span.alpha + 2), (Bytes{102, 80}));
  // Red first: converted, the alpha scaled in the same pass.
  run.order = kit::Order::kRgba;
  span = kit::upper_span(run, 3, 4, 2, forty, s);
  EXPECT_NE(span.src, bgra.data());
  EXPECT_EQ(Bytes(span.src, span.src + 3), (Bytes{30, 20, 10}));
  EXPECT_EQ(Bytes(span.src + 4, span.src + 7), (Bytes{60, 50, 40}));
  EXPECT_EQ(span.alpha_step, 4);
  EXPECT_EQ(span.alpha[0], 102);
  EXPECT_EQ(span.alpha[4], 80);
  // Blue first without alpha at step 3: its own bytes, the opacity byte as every pixel's alpha.
  Bytes bgr = {1, 2, 3, 4, 5, 6};
  span = kit::upper_span(kit::PixelRun{bgr.data(), 3, 1, 3, kit::Order::kBgra}, 3, 3, 2, forty, s);
  EXPECT_EQ(span.src, bgr.data());
  EXPECT_EQ(span.alpha_step, 0);
  EXPECT_EQ(*span.alpha, 102);
  // The same at another step (a canvas of 4-byte pixels): converted to that step.
  span = kit::upper_span(kit::PixelRun{bgr.data(), 3, 1, 3, kit::Order::kBgra}, 3, 4, 2, whole, s);
  EXPECT_NE(span.src, bgr.data());
  EXPECT_EQ(Bytes(span.src + 4, span.src + 7), (Bytes{4, 5, 6}));
  EXPECT_EQ(*span.alpha, 255);
  // Grey over colour: widened. Grey-alpha over grey: its own bytes at step 2.
  Bytes ga = {9, 99, 8, 88};
  span = kit::upper_span(kit::PixelRun{ga.data(), 2, 1, 2, kit::Order::kRgba}, 3, 3, 2, whole, s);
  EXPECT_EQ(Bytes(span.src, span.src + 6), (Bytes{9, 9, 9, 8, 8, 8}));
  EXPECT_EQ(Bytes(span.alpha, span.alpha + 2), (Bytes{99, 88}));
  span = kit::upper_span(kit::PixelRun{ga.data(), 2, 1, 2, kit::Order::kRgba}, 1, 2, 2, whole, s);
  EXPECT_EQ(span.src, ga.data());
  EXPECT_EQ(span.alpha, ga.data() + 1);
}

// Packed colour-alpha pixels over 3-byte ones go apart into samples and alphas in one pass (with
// SSSE3 where the processor has it, 16 pixels a step): every count up to a few steps and a long
// one, both orders and a partial coverage, against the plain conversion of the same pixels.
TEST(Images, ColourAlphaRunsOverThreeBytePixelsBySteps) {
  std::mt19937 rng(3);
  Bytes pixels(4 * 1000);
  for (std::uint8_t &v : pixels) v = std::uint8_t(rng());
  kit::ComposeScratch s;
  for (const kit::Order order : {kit::Order::kRgba, kit::Order::kBgra}) {
    for (const std::uint8_t opacity : {std::uint8_t(255), std::uint8_t(77)}) {
      for (std::uint32_t count : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 999u, 1000u}) {
        SCOPED_TRACE(std::to_string(count) + (order == kit::Order::kRgba ? " rgba" : " bgra") + " opacity " +
                     std::to_string(opacity));
        // The run ends at the buffer's end: nothing past its last pixel is read (asan says so).
        Bytes run(pixels.end() - std::ptrdiff_t(count) * 4, pixels.end());
        const kit::Coverage cov{opacity};
        const kit::UpperSpan span =
            kit::upper_span(kit::PixelRun{run.data(), 4, 1, 4, order}, 3, 3, count, cov, s);
        Bytes want(std::size_t(count) * 3);
        kit::convert_pixels(kit::PixelRun{run.data(), 4, 1, 4, order},
                            kit::PixelRun{want.data(), 3, 1, 3, kit::Order::kBgra}, count);
        ASSERT_EQ(span.alpha_step, 1);
        EXPECT_EQ(Bytes(span.src, span.src + want.size()), want);
        for (std::uint32_t i = 0; i < count; ++i)
          ASSERT_EQ(span.alpha[i], cov.apply(run[std::size_t(i) * 4 + 3])) << i;
      }
    }
  }
}

// The plain conversion of 4-byte pixels into the module's order, byte by byte: blue, green, red,
// and the alpha scaled to nearest, from either order, at every alpha and opacity, into other
// memory and in place, for counts on either side of its unrolled steps; nothing past the run
// is written.
TEST(Images, PlainConversionIntoTheModulesOrderByteByByte) {
  Bytes every(4 * 256);
  for (std::size_t i = 0; i < 256; ++i)
    every[i * 4] = std::uint8_t(i * 7), every[i * 4 + 1] = std::uint8_t(i * 13 + 1),
    every[i * 4 + 2] = std::uint8_t(i * 29 + 2), every[i * 4 + 3] = std::uint8_t(i);
  for (const kit::Order order : {kit::Order::kRgba, kit::Order::kBgra}) {
    const bool rgba = order == kit::Order::kRgba;
    for (unsigned opacity = 0; opacity < 256; ++opacity) {
      const kit::Coverage cov{std::uint8_t(opacity)};
      for (std::uint32_t count : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 17u, 255u, 256u}) {
        const Bytes from(every.begin(), every.begin() + std::ptrdiff_t(count) * 4);
        Bytes want(std::size_t(count) * 4 + 4, 0xA5);
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t *p = from.data() + i * 4;
          want[i * 4] = rgba ? p[2] : p[0], want[i * 4 + 1] = p[1], want[i * 4 + 2] = rgba ? p[0] : p[2];
          want[i * 4 + 3] = std::uint8_t((p[3] * opacity + 127) / 255);
        }
        Bytes into(want.size(), 0xA5);
        kit::to_module_bgra(into.data(), from.data(), order, count, cov);
        ASSERT_EQ(into, want) << count << " pixels, opacity " << opacity << (rgba ? ", red first" : ", blue first");
        Bytes same = from;
        same.resize(want.size(), 0xA5);
        kit::to_module_bgra(same.data(), same.data(), order, count, cov);
        ASSERT_EQ(same, want) << count << " pixels in place, opacity " << opacity;
      }
    }
  }
}

// Packed red-first colour-alpha pixels over 4-byte ones go into the module's order with their
// alpha scaled in one pass (with the fastest conversion the processor has, AVX2's or SSSE3's):
// every alpha at every opacity and counts around the steps, against the plain conversion.
TEST(Images, ColourAlphaRunsOverFourBytePixelsInTheModulesOrder) {
  Bytes every(4 * 256 * 2);
  for (std::size_t i = 0; i < every.size() / 4; ++i)
    every[i * 4] = std::uint8_t(i * 7), every[i * 4 + 1] = std::uint8_t(i * 13 + 1),
    every[i * 4 + 2] = std::uint8_t(i * 29 + 2), every[i * 4 + 3] = std::uint8_t(i);
  kit::ComposeScratch s;
  const kit::Order order = kit::Order::kRgba;
  for (unsigned opacity = 0; opacity < 256; ++opacity) {
    for (std::uint32_t count : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 19u, 33u, 511u, 512u}) {
      // The run ends at the buffer's end: nothing past its last pixel is read (asan says so).
      Bytes run(every.end() - std::ptrdiff_t(count) * 4, every.end());
      const kit::Coverage cov{std::uint8_t(opacity)};
      const kit::UpperSpan span = kit::upper_span(kit::PixelRun{run.data(), 4, 1, 4, order}, 3, 4, count, cov, s);
      Bytes want(run.size());
      kit::to_module_bgra(want.data(), run.data(), order, count, cov);
      ASSERT_EQ(span.alpha_step, 4);
      ASSERT_EQ(span.alpha, span.src + 3);
      ASSERT_EQ(Bytes(span.src, span.src + want.size()), want) << count << " pixels, opacity " << opacity;
    }
  }
}

// Each faster conversion this processor has (not only the one images are composited with), on
// its own: what it converts is what the plain conversion makes of the same pixels, at every alpha
// and opacity, into other memory and in place, with a run ahead to fetch and without; it writes
// nothing past the pixels it says it converted, and reads nothing past the run (asan says so).
TEST(Images, EveryFasterConversionMatchesThePlainOne) {
  const kit::FastConversionSets sets = kit::fast_conversions();
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("ssse3")) {
    EXPECT_GE(sets.count, 1u) << "no SSSE3 conversions";
  }
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_GE(sets.count, 2u) << "no AVX2 conversions";
  }
#endif
  Bytes every(4 * 256 * 2);
  for (std::size_t i = 0; i < every.size() / 4; ++i)
    every[i * 4] = std::uint8_t(i * 7), every[i * 4 + 1] = std::uint8_t(i * 13 + 1),
    every[i * 4 + 2] = std::uint8_t(i * 29 + 2), every[i * 4 + 3] = std::uint8_t(i);
  const Bytes ahead_before(every.rbegin(), every.rend());
  const std::uint32_t counts[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 34, 63, 64, 65, 66, 95, 96, 97, 511, 512};
  for (std::size_t k = 0; k < sets.count; ++k) {
    const kit::FastConversions &f = sets.first[k];
    SCOPED_TRACE(f.isa);
    ASSERT_TRUE(f.rgba_to_module_bgra && f.deinterleave && f.swap_rgb);
    for (unsigned opacity = 0; opacity < 256; ++opacity) {
      const kit::Coverage cov{std::uint8_t(opacity)};
      for (const std::uint32_t count : counts) {
        for (int how = 0; how < 3; ++how) {  // into other memory, the same with a run ahead, in place
          SCOPED_TRACE(std::to_string(count) + " pixels, opacity " + std::to_string(opacity) + " way " +
                       std::to_string(how));
          Bytes run(every.end() - std::ptrdiff_t(count) * 4, every.end()), ahead(ahead_before), to(run.size(), kCanary);
          const Bytes from = run;
          std::uint8_t *into = how == 2 ? run.data() : to.data();
          const std::uint32_t done =
              f.rgba_to_module_bgra(into, run.data(), how == 1 ? ahead.data() + ahead.size() - run.size() : nullptr,
                                    std::uint8_t(opacity), count);
          ASSERT_LE(done, count);
          ASSERT_GT(done + 8, count) << "left more than a step to the plain conversion";
          Bytes want(from.size());
          kit::to_module_bgra(want.data(), from.data(), kit::Order::kRgba, count, cov);
          const std::size_t bytes = std::size_t(done) * 4;
          ASSERT_EQ(Bytes(into, into + bytes), Bytes(want.begin(), want.begin() + std::ptrdiff_t(bytes)));
          if (how == 2)
            ASSERT_EQ(Bytes(run.begin() + std::ptrdiff_t(bytes), run.end()),
                      Bytes(from.begin() + std::ptrdiff_t(bytes), from.end()));
          else
            ASSERT_EQ(Bytes(to.begin() + std::ptrdiff_t(bytes), to.end()), Bytes(to.size() - bytes, kCanary));
          ASSERT_EQ(ahead, ahead_before);
        }
      }
    }
    for (const bool swap : {false, true}) {
      for (const std::uint32_t count : counts) {
        SCOPED_TRACE(std::to_string(count) + " pixels split" + (swap ? ", red first" : ""));
        const Bytes run(every.end() - std::ptrdiff_t(count) * 4, every.end());
        Bytes bgr(std::size_t(count) * 3, kCanary), alpha(count, kCanary);
        const std::uint32_t done = f.deinterleave(bgr.data(), alpha.data(), run.data(), swap, count);
        ASSERT_LE(done, count);
        ASSERT_GT(done + 16, count) << "left more than a step to the plain conversion";
        Bytes want(bgr.size());
        kit::convert_pixels(kit::PixelRun{const_cast<std::uint8_t *>(run.data()), 4, 1, 4,
                                          swap ? kit::Order::kRgba : kit::Order::kBgra},
                            kit::PixelRun{want.data(), 3, 1, 3, kit::Order::kBgra}, count);
        for (std::uint32_t i = 0; i < count; ++i) {
          const bool converted = i < done;
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(bgr[std::size_t(i) * 3 + std::size_t(c)], converted ? want[std::size_t(i) * 3 + std::size_t(c)] : kCanary) << i;
          ASSERT_EQ(alpha[i], converted ? run[std::size_t(i) * 4 + 3] : kCanary) << i;
        }
      }
    }
    // 3-byte pixels into the other order: their first and third samples swapped.
    for (const bool in_place : {false, true}) {
      for (const std::uint32_t count : counts) {
        SCOPED_TRACE(std::to_string(count) + " 3-byte pixels" + (in_place ? " in place" : ""));
        Bytes run(every.end() - std::ptrdiff_t(count) * 3, every.end()), to(run.size(), kCanary);
        const Bytes from = run;
        std::uint8_t *into = in_place ? run.data() : to.data();
        const std::uint32_t done = f.swap_rgb(into, run.data(), count);
        ASSERT_LE(done, count);
        ASSERT_GT(done + 34, count) << "left more than a step to the plain conversion";
        Bytes want(run.size());
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint8_t *px = from.data() + std::size_t(i) * 3;
          std::uint8_t *w = want.data() + std::size_t(i) * 3;
          if (i < done) w[0] = px[2], w[1] = px[1], w[2] = px[0];
          else if (in_place) w[0] = px[0], w[1] = px[1], w[2] = px[2];
          else w[0] = w[1] = w[2] = kCanary;
        }
        ASSERT_EQ(Bytes(into, into + want.size()), want);
      }
    }
  }
}

class ComposeImage : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.load(kit::executable_dir() + kit::kModuleFileName, error)) << error;
  }
  kit::Compositor compositor(kit::Op op, int func) const {
    return {module_.exports().blend, module_.exports().merge, op, func};
  }

  // The samples of an image widened to RGBA, red first: what rows.h composites.
  static Bytes rgba(Image &im) {
    Bytes out;
    const int n = im.view.pixels.samples;
    const bool swap = im.view.pixels.order == kit::Order::kBgra;
    for (std::int64_t y = 0; y < im.view.height; ++y)
      for (std::int64_t x = 0; x < im.view.width; ++x) {
        const std::uint8_t s0 = im.at(x, y, 0);
        const std::uint8_t r = n >= 3 ? im.at(x, y, swap ? 2 : 0) : s0, g = n >= 3 ? im.at(x, y, 1) : s0,
                           b = n >= 3 ? im.at(x, y, swap ? 0 : 2) : s0;
        const std::uint8_t a = kit::has_alpha(n) ? im.at(x, y, n - 1) : 255;
        out.insert(out.end(), {r, g, b, a});
      }
    return out;
  }

  // What the composite must be: both images widened to RGBA, each covered row's upper pixels put
  // in the module's order with their coverage folded in and handed to the module over the lower
  // ones in one call, then narrowed to the result's samples in its order.
  Bytes expected(const kit::Compositor &c, Image &upper, Image &lower, std::int64_t x, std::int64_t y,
                 const kit::Coverage &cov, int result, kit::Order order) {
    Bytes up = rgba(upper), low = rgba(lower);
    const kit::Placement p = kit::place(upper.view.width, upper.view.height, lower.view.width, lower.view.height, x, y);
    const std::ptrdiff_t us = upper.view.width * 4, ls = lower.view.width * 4;
    const auto n = std::uint32_t(p.width());
    Bytes bgra(std::size_t(n) * 4);
    for (std::int64_t row = 0; !p.empty() && row < p.height(); ++row) {
      std::uint8_t *l = low.data() + (p.y0 + row) * ls + p.x0 * 4;
      kit::to_module_bgra(bgra.data(), up.data() + (p.upper_y + row) * us + p.upper_x * 4, kit::Order::kRgba, n, cov);
      // The colour samples of a lower pixel are taken alike one by one: red first as they are.
      if (c.op == kit::Op::kBlend)
        c.blend(l, bgra.data(), bgra.data() + 3, 4, 4, 3, n, c.func);
      else
        c.merge(l, bgra.data(), l, bgra.data() + 3, l + 3, 4, 4, 4, 3, n, c.func);
    }
    Bytes out;
    for (std::size_t i = 0; i < low.size(); i += 4) {
      if (kit::has_colour(result)) {
        if (order == kit::Order::kBgra)
          out.insert(out.end(), {low[i + 2], low[i + 1], low[i]});
        else
          out.insert(out.end(), {low[i], low[i + 1], low[i + 2]});
      } else {
        out.push_back(low[i]);
      }
      if (kit::has_alpha(result)) out.push_back(low[i + 3]);
    }
    return out;
  }

  static Bytes random_samples(std::mt19937 &rng, std::size_t n) {
    Bytes s(n);
    // Alphas of 0 and 255 often, as pictures have them.
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned r = rng();
      s[i] = std::uint8_t(r % 8 == 0 ? 0 : r % 8 == 1 ? 255 : r >> 8);
    }
    return s;
  }

  kit::Module module_;
};

// Every pair of layouts, both exports and functions, both colour orders, placements inside, over
// an edge and beside, whole and partial opacity, each image in a layout of its own, composited
// into a new image and (where the result's samples are the lower image's) in place.
TEST_F(ComposeImage, EveryLayoutPairMatchesPackedRgbaRows) {
  std::mt19937 rng(26);
  const std::int64_t places[][2] = {{1, 1}, {-3, -2}, {5, 3}, {-7, 0}, {9, 2}};
  int runs = 0;
  for (const kit::Op op : {kit::Op::kBlend, kit::Op::kMerge})
    for (int func = 0; func < 2; ++func)
      for (int us = 1; us <= 4; ++us)
        for (int ls = 1; ls <= 4; ++ls)
          for (const kit::Order order : {kit::Order::kRgba, kit::Order::kBgra}) {
            const kit::Compositor c = compositor(op, func);
            const int rs = kit::result_samples(op, us, ls);
            const std::size_t variant = std::size_t(runs++);
            const Layout &ul = kLayouts[variant % 5], &ll = kLayouts[(variant / 5) % 5],
                         &ol = kLayouts[(variant / 2 + 3) % 5];
            const auto &at = places[(variant / 3) % 5];
            const kit::Coverage cov{std::uint8_t(variant % 3 == 0 ? 153 : 255)};
            // Now and then the result in the other order than the inputs'.
            const kit::Order out_order =
                variant % 4 != 1 ? order : order == kit::Order::kRgba ? kit::Order::kBgra : kit::Order::kRgba;
            SCOPED_TRACE("op " + std::to_string(int(op)) + " func " + std::to_string(func) + " upper " +
                         std::to_string(us) + " (" + ul.name() + ") lower " + std::to_string(ls) + " (" + ll.name() +
                         ") out " + ol.name() + " at " + std::to_string(at[0]) + "," + std::to_string(at[1]) +
                         (order == kit::Order::kBgra ? " bgr" : " rgb") + (out_order != order ? " into the other" : ""));
            Image upper(7, 5, us, order, ul), lower(9, 6, ls, order, ll), out(9, 6, rs, out_order, ol);
            upper.fill(random_samples(rng, 7 * 5 * std::size_t(us)));
            lower.fill(random_samples(rng, 9 * 6 * std::size_t(ls)));
            const Bytes upper_before = upper.samples(), lower_before = lower.samples();
            const Bytes want = expected(c, upper, lower, at[0], at[1], cov, rs, out_order);
            const kit::Placement p = kit::place(7, 5, 9, 6, at[0], at[1]);
            kit::ComposeScratch s;
            // In two bands of rows, as two threads would take them.
            kit::compose_image(c, upper.view, lower.view, out.view, p, cov, 0, 2, s);
            kit::compose_image(c, upper.view, lower.view, out.view, p, cov, 2, 6, s);
            EXPECT_EQ(out.samples(), want);
            EXPECT_TRUE(out.canaries_kept());
            EXPECT_EQ(upper.samples(), upper_before);
            EXPECT_EQ(lower.samples(), lower_before);
            // The one composite with the same images and place, the opacity every other time as
            // a mask plane of that byte (a mask plane with opacity 255 gives the same alphas).
            Image out2(9, 6, rs, out_order, ol);
            Bytes mask(7 * 5 * 2, cov.opacity);
            kit::Composite k;
            k.c = c;
            k.upper.view = upper.view, k.lower.view = lower.view, k.out.view = out2.view;
            k.x = at[0], k.y = at[1];
            if (variant % 2)
              k.mask = {mask.data() + 7 * 4, 1, variant % 4 == 1 ? -7 : 7};  // now and then upward
            else
              k.coverage = cov;
            ASSERT_EQ(kit::refusal(k), nullptr);
            kit::CompositeScratch cs;
            kit::compose(k, 0, 3, cs);
            kit::compose(k, 3, 6, cs);
            EXPECT_EQ(out2.samples(), want) << "one composite";
            EXPECT_TRUE(out2.canaries_kept()) << "one composite";
            EXPECT_EQ(upper.samples(), upper_before);
            EXPECT_EQ(lower.samples(), lower_before);
            if (rs == ls && out_order == order) {
              kit::compose_image(c, upper.view, lower.view, lower.view, p, cov, 0, 6, s);
              EXPECT_EQ(lower.samples(), want) << "in place";
              EXPECT_TRUE(lower.canaries_kept());
              lower.fill(lower_before);
              k.out.view = lower.view;
              kit::compose(k, 0, 6, cs);
              EXPECT_EQ(lower.samples(), want) << "one composite in place";
              EXPECT_TRUE(lower.canaries_kept());
            }
          }
}

// Rows wider than a piece go to the module in pieces; a placement that starts mid-piece and ends
// past the lower image's edge. Packed red-first pixels merged over 4-byte ones into a packed
// image (in short pieces, the next upper row fetched as each is converted) as well, in place too.
TEST_F(ComposeImage, RowsWiderThanAPiece) {
  std::mt19937 rng(4096);
  const std::int64_t w = 2 * kit::ComposeScratch::kPiece + 123;
  struct Case {
    kit::Op op;
    int lower_samples;
    Layout lower, out;
    std::uint8_t opacity;
  };
  const Case cases[] = {
      {kit::Op::kBlend, 3, kLayouts[1], kLayouts[3], 200},
      {kit::Op::kMerge, 3, kLayouts[1], kLayouts[3], 200},
      {kit::Op::kMerge, 4, kLayouts[0], kLayouts[0], 200},
      {kit::Op::kMerge, 4, kLayouts[1], kLayouts[0], 255},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("op " + std::to_string(int(k.op)) + " lower " + std::to_string(k.lower_samples) + " (" +
                 k.lower.name() + ") out " + k.out.name() + " opacity " + std::to_string(k.opacity));
    const kit::Compositor c = compositor(k.op, 1);
    Image upper(w, 2, 4, kit::Order::kRgba, {}), lower(w, 3, k.lower_samples, kit::Order::kRgba, k.lower);
    const int rs = kit::result_samples(k.op, 4, k.lower_samples);
    Image out(w, 3, rs, kit::Order::kRgba, k.out);
    upper.fill(random_samples(rng, std::size_t(w) * 2 * 4));
    lower.fill(random_samples(rng, std::size_t(w) * 3 * std::size_t(k.lower_samples)));
    const kit::Coverage cov{k.opacity};
    const Bytes want = expected(c, upper, lower, 77, 1, cov, rs, kit::Order::kRgba);
    kit::ComposeScratch s;
    const kit::Placement p = kit::place(w, 2, w, 3, 77, 1);
    kit::compose_image(c, upper.view, lower.view, out.view, p, cov, 0, 3, s);
    EXPECT_EQ(out.samples(), want);
    EXPECT_TRUE(out.canaries_kept());
    if (rs == k.lower_samples) {
      kit::compose_image(c, upper.view, lower.view, lower.view, p, cov, 0, 3, s);
      EXPECT_EQ(lower.samples(), want) << "in place";
      EXPECT_TRUE(lower.canaries_kept());
    }
  }
}

// A scratch reserved up front is all compose_image uses: the widest piece takes no more memory.
TEST_F(ComposeImage, ReservedScratchIsEnough) {
  kit::ComposeScratch s;
  s.reserve();
  const std::uint8_t *colour = s.colour(0), *alpha = s.alpha(0), *work = s.work(0);
  const std::int64_t w = kit::ComposeScratch::kPiece + 1;
  Image upper(w, 1, 2, kit::Order::kRgba, kLayouts[1]), lower(w, 1, 4, kit::Order::kRgba, kLayouts[4]);
  Image out(w, 1, 4, kit::Order::kRgba, {kit::ComposeScratch::kMaxStep - 4, 0, false, false, false});
  std::mt19937 rng(1);
  upper.fill(random_samples(rng, std::size_t(w) * 2));
  lower.fill(random_samples(rng, std::size_t(w) * 4));
  kit::compose_image(compositor(kit::Op::kBlend, 1), upper.view, lower.view, out.view, kit::place(w, 1, w, 1, 0, 0),
                     kit::Coverage{100}, 0, 1, s);
  EXPECT_EQ(s.colour(0), colour);
  EXPECT_EQ(s.alpha(0), alpha);
  EXPECT_EQ(s.work(0), work);
}

// A scratch over a region the caller gives (the kit's wasm file has no heap): every area of it
// inside the region and used in place, none grown, the same bytes as a scratch of the heap's;
// for rows wider than a piece through the plain way, with a mask, and with samples left out.
TEST_F(ComposeImage, ScratchOverAGivenRegion) {
  std::mt19937 rng(90);
  const std::int64_t w = kit::ComposeScratch::kPiece + 3, h = 2;
  constexpr std::size_t kGuard = 64;
  Bytes region(kit::ComposeScratch::kBytes + 2 * kGuard, kCanary);
  for (const int variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    Image upper(w, h, 4, kit::Order::kRgba, kLayouts[1]), lower(w, h, 4, kit::Order::kRgba, {});
    upper.fill(random_samples(rng, std::size_t(w * h) * 4));
    lower.fill(random_samples(rng, std::size_t(w * h) * 4));
    Image heap_out(w, h, 4, kit::Order::kBgra, kLayouts[2]), region_out(w, h, 4, kit::Order::kBgra, kLayouts[2]);
    Bytes mask = random_samples(rng, std::size_t(w * h));
    kit::Composite k;
    k.c = compositor(kit::Op::kMerge, 1);
    k.upper.view = upper.view, k.lower.view = lower.view;
    k.x = -1, k.y = 0;
    k.coverage = kit::Coverage{200};
    if (variant >= 1) k.mask = kit::Plane{mask.data(), 1, std::ptrdiff_t(w)};
    if (variant == 2) k.samples = 0xB;
    k.out.view = heap_out.view;
    ASSERT_EQ(kit::refusal(k), nullptr);
    kit::CompositeScratch heap;
    kit::compose(k, 0, h, heap);
    k.out.view = region_out.view;
    kit::ComposeScratch given(region.data() + kGuard);
    std::uint8_t *const areas[] = {given.colour(0), given.alpha(0), given.work(0), given.layer(0), given.canvas(0)};
    kit::compose(k, 0, h, given);
    EXPECT_EQ(region_out.samples(), heap_out.samples());
    const std::uint8_t *const after[] = {given.colour(0), given.alpha(0), given.work(0), given.layer(0), given.canvas(0)};
    for (int i = 0; i < kit::ComposeScratch::kSlots; ++i) {
      EXPECT_EQ(after[i], areas[i]) << "area " << i;
      EXPECT_GE(areas[i], region.data() + kGuard);
      EXPECT_LE(areas[i] + kit::ComposeScratch::kSlotBytes[i], region.data() + kGuard + kit::ComposeScratch::kBytes);
    }
    for (std::size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(region[i], kCanary) << "before the region, byte " << i;
      ASSERT_EQ(region[region.size() - 1 - i], kCanary) << "after the region, byte " << i;
    }
  }
}

// Samples left out of the written ones keep the lower image's, a lower pixel of alpha 0 counting
// as all 0; without the alpha the colour is laid on as blend lays it. What the composite of every
// sample (checked above) gives, sample by sample.
TEST_F(ComposeImage, SamplesNotWrittenKeepTheLowerOnes) {
  std::mt19937 rng(7);
  for (const int samples : {4, 2})
    for (const std::uint32_t written : {0x7u, 0xBu, 0x5u, 0x0u, 0x1u, 0x2u})
      for (int func = 0; func < 2; ++func) {
        const std::uint32_t all = (1u << samples) - 1, on = written & all;
        if (on == all) continue;
        SCOPED_TRACE(std::to_string(samples) + " samples, written " + std::to_string(written) + ", func " +
                     std::to_string(func));
        const std::int64_t w = 37, h = 3;
        Image upper(w, h, samples, kit::Order::kBgra, {}), lower(w, h, samples, kit::Order::kBgra, kLayouts[2]);
        upper.fill(random_samples(rng, std::size_t(w * h) * std::size_t(samples)));
        lower.fill(random_samples(rng, std::size_t(w * h) * std::size_t(samples)));
        // The lower image with its clear pixels all 0, and the composite of every sample over it.
        Bytes cleared = lower.samples();
        for (std::size_t i = 0; i < cleared.size(); i += std::size_t(samples))
          if (cleared[i + std::size_t(samples) - 1] == 0) std::fill_n(cleared.begin() + std::ptrdiff_t(i), samples, 0);
        Image full(w, h, samples, kit::Order::kBgra, {});
        full.fill(cleared);
        kit::Composite k;
        k.c = compositor(on & (1u << (samples - 1)) ? kit::Op::kMerge : kit::Op::kBlend, func);
        k.upper.view = upper.view, k.lower.view = full.view, k.out.view = full.view;
        k.coverage = kit::Coverage{180};
        kit::CompositeScratch s;
        kit::compose(k, 0, h, s);
        Bytes want = full.samples();
        for (std::size_t i = 0; i < want.size(); ++i)
          if (!(on & (1u << (i % std::size_t(samples))))) want[i] = cleared[i];
        k.c.op = kit::Op::kMerge;
        k.lower.view = lower.view, k.out.view = lower.view;
        k.samples = written;
        ASSERT_EQ(kit::refusal(k), nullptr);
        kit::compose(k, 0, h, s);
        EXPECT_EQ(lower.samples(), want);
        EXPECT_TRUE(lower.canaries_kept());
      }
}

// Krita's float rule for its 8-bit RGBA layers: the opacity as Krita hands it and the mask, in
// float, folded into the upper alpha before the composite.
TEST_F(ComposeImage, KritaFloatCoverage) {
  std::mt19937 rng(52);
  const std::int64_t w = 41, h = 2;
  for (const bool with_mask : {false, true})
    for (const float unit : {0.37f, 0.5f, 1.0f}) {
      SCOPED_TRACE(std::to_string(unit) + (with_mask ? " with a mask" : ""));
      Image upper(w, h, 4, kit::Order::kBgra, {}), lower(w, h, 4, kit::Order::kBgra, {}), folded(w, h, 4, kit::Order::kBgra, {});
      const Bytes u = random_samples(rng, std::size_t(w * h) * 4), m = random_samples(rng, std::size_t(w * h));
      upper.fill(u);
      lower.fill(random_samples(rng, std::size_t(w * h) * 4));
      Bytes f = u;
      for (std::size_t i = 0; i < std::size_t(w * h); ++i) {
        const unsigned mv = m[i];
        f[i * 4 + 3] = kit::scale_krita_float(u[i * 4 + 3], unit, with_mask ? &mv : nullptr);
      }
      folded.fill(f);
      Image want(w, h, 4, kit::Order::kBgra, {});
      want.fill(lower.samples());
      kit::Composite k;
      k.c = compositor(kit::Op::kMerge, 1);
      k.upper.view = folded.view, k.lower.view = want.view, k.out.view = want.view;
      kit::CompositeScratch s;
      kit::compose(k, 0, h, s);
      k.upper.view = upper.view, k.lower.view = lower.view, k.out.view = lower.view;
      k.coverage = kit::Coverage{kit::opacity_from_unit(unit), kit::MaskRounding::kKritaFloat, unit};
      if (with_mask) k.mask = {const_cast<std::uint8_t *>(m.data()), 1, std::ptrdiff_t(w)};
      kit::compose(k, 0, h, s);
      EXPECT_EQ(lower.samples(), want.samples());
    }
}

// A mask of varied values at any step (packed, every other byte, right to left) and in every
// rounding, over layers in the module's own layout (their alphas folded apart) and in another
// (converted): as the same layer with its alpha folded first and no mask.
TEST_F(ComposeImage, MasksOfEveryStepInEveryRounding) {
  std::mt19937 rng(37);
  const std::int64_t w = 45, h = 3;
  struct Layer {
    int samples;
    kit::Order order;
  };
  const Layer layers[] = {{4, kit::Order::kBgra}, {4, kit::Order::kRgba}, {2, kit::Order::kBgra}};
  const kit::MaskRounding roundings[] = {kit::MaskRounding::kExact, kit::MaskRounding::kKritaMult3,
                                         kit::MaskRounding::kKritaFloat};
  for (const Layer &layer : layers)
    for (const kit::MaskRounding rounding : roundings)
      for (const std::uint8_t opacity : {std::uint8_t(153), std::uint8_t(255)})
        for (const int mask_step : {1, 2, -1})
          for (const kit::Op op : {kit::Op::kMerge, kit::Op::kBlend}) {
            SCOPED_TRACE(std::to_string(layer.samples) + (layer.order == kit::Order::kBgra ? " bgr" : " rgb") +
                         " rounding " + std::to_string(int(rounding)) + " opacity " + std::to_string(opacity) +
                         " mask step " + std::to_string(mask_step) + " op " + std::to_string(int(op)));
            const int n = layer.samples;
            Image upper(w, h, n, layer.order, {}), lower(w, h, n, layer.order, {}), folded(w, h, n, layer.order, {});
            const Bytes u = random_samples(rng, std::size_t(w * h * n));
            Bytes masks = random_samples(rng, std::size_t(w * h * 2));
            for (std::size_t i = 0; i < masks.size(); i += 5) masks[i] = i % 2 ? 255 : 0;  // some whole, some none
            upper.fill(u);
            lower.fill(random_samples(rng, std::size_t(w * h * n)));
            const kit::Plane mask = mask_step == 2    ? kit::Plane{masks.data(), 2, 2 * w}
                                    : mask_step == -1 ? kit::Plane{masks.data() + w - 1, -1, w}
                                                      : kit::Plane{masks.data(), 1, w};
            const float unit = float(opacity) / 255.0f;
            const kit::Coverage cov = rounding == kit::MaskRounding::kKritaFloat ? kit::Coverage{opacity, rounding, unit}
                                                                                 : kit::Coverage{opacity, rounding};
            Bytes f = u;
            for (std::int64_t y = 0; y < h; ++y)
              for (std::int64_t x = 0; x < w; ++x) {
                std::uint8_t &a = f[std::size_t((y * w + x) * n + n - 1)];
                a = cov.apply(a, *mask.at(x, y));
              }
            folded.fill(f);
            Image want(w, h, n, layer.order, {});
            want.fill(lower.samples());
            kit::Composite k;
            k.c = compositor(op, 0);
            k.upper.view = folded.view, k.lower.view = want.view, k.out.view = want.view;
            kit::CompositeScratch s;
            kit::compose(k, 0, h, s);
            k.upper.view = upper.view, k.lower.view = lower.view, k.out.view = lower.view;
            k.coverage = cov;
            k.mask = mask;
            ASSERT_EQ(kit::refusal(k), nullptr);
            kit::compose(k, 0, h, s);
            EXPECT_EQ(lower.samples(), want.samples());
            EXPECT_TRUE(lower.canaries_kept());
            EXPECT_EQ(upper.samples(), u);
          }
}

// What the composite refuses, each alone.
TEST_F(ComposeImage, Refusals) {
  Image a(4, 2, 4, kit::Order::kRgba, {}), grey(4, 2, 1, kit::Order::kRgba, {}), narrow(3, 2, 4, kit::Order::kRgba, {});
  std::uint8_t plane[8] = {};
  const auto base = [&] {
    kit::Composite k;
    k.c = compositor(kit::Op::kMerge, 0);
    k.upper.view = a.view, k.lower.view = a.view, k.out.view = a.view;
    return k;
  };
  EXPECT_EQ(kit::refusal(base()), nullptr);
  struct Case {
    const char *what;
    void (*change)(kit::Composite &, Image &, Image &, std::uint8_t *);
  };
  const Case cases[] = {
      {"an out image of another size", [](kit::Composite &k, Image &, Image &n, std::uint8_t *) { k.out.view = n.view; }},
      {"merge into pixels without alpha", [](kit::Composite &k, Image &g, Image &, std::uint8_t *) { k.out.view = g.view; }},
      {"an alpha both among the samples and apart",
       [](kit::Composite &k, Image &, Image &, std::uint8_t *p) { k.upper.alpha = {p, 1, 4}; }},
      {"five samples", [](kit::Composite &k, Image &, Image &, std::uint8_t *) { k.lower.view.pixels.samples = 5; }},
      {"a null image", [](kit::Composite &k, Image &, Image &, std::uint8_t *) { k.upper.view.pixels.data = nullptr; }},
      {"no function", [](kit::Composite &k, Image &, Image &, std::uint8_t *) { k.c.func = -1; }},
      {"an unknown export", [](kit::Composite &k, Image &, Image &, std::uint8_t *) { k.c.op = kit::Op(2); }},
      {"a side beyond 2^32",
       [](kit::Composite &k, Image &, Image &, std::uint8_t *) { k.upper.view.width = kit::kMaxImageSide + 1; }},
  };
  for (const Case &c : cases) {
    kit::Composite k = base();
    c.change(k, grey, narrow, plane);
    EXPECT_NE(kit::refusal(k), nullptr) << c.what;
  }
}

// Rows that follow one another in every image go as one run, wherever the upper image lies in
// the lower one's rows: what compose_image makes of the same images and place.
TEST_F(ComposeImage, RowsThatFollowOneAnotherAtAnyPlace) {
  std::mt19937 rng(64);
  const std::int64_t places[][2] = {{0, 0}, {0, 2}, {0, -1}, {0, 4}};
  for (const kit::Op op : {kit::Op::kBlend, kit::Op::kMerge})
    for (const int ls : {4, 3, 2})
      for (const auto &at : places) {
        SCOPED_TRACE(std::to_string(int(op)) + " " + std::to_string(ls) + " samples at y " + std::to_string(at[1]));
        const kit::Compositor c = compositor(op, 1);
        const int us = ls == 2 ? 2 : 4, rs = kit::result_samples(op, us, ls);
        Image upper(8, 3, us, kit::Order::kBgra, {}), lower(8, 6, ls, kit::Order::kBgra, {});
        Image want(8, 6, rs, kit::Order::kBgra, {}), got(8, 6, rs, kit::Order::kBgra, {});
        upper.fill(random_samples(rng, 8 * 3 * std::size_t(us)));
        lower.fill(random_samples(rng, 8 * 6 * std::size_t(ls)));
        const kit::Coverage cov{210};
        kit::ComposeScratch s;
        kit::compose_image(c, upper.view, lower.view, want.view, kit::place(8, 3, 8, 6, at[0], at[1]), cov, 0, 6, s);
        kit::Composite k;
        k.c = c;
        k.upper.view = upper.view, k.lower.view = lower.view, k.out.view = got.view;
        k.x = at[0], k.y = at[1];
        k.coverage = cov;
        kit::CompositeScratch cs;
        kit::compose(k, 0, 3, cs);
        kit::compose(k, 3, 6, cs);
        EXPECT_EQ(got.samples(), want.samples());
        if (rs == ls) {
          k.out.view = lower.view;
          kit::compose(k, 0, 6, cs);
          EXPECT_EQ(lower.samples(), want.samples()) << "in place";
        }
      }
}

}  // namespace
