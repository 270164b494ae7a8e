// pallemo_kit.so as a foreign-function host reaches it: loaded by path, pallemo_kit_composite on
// images of every layout the GIMP 3 plug-in hands it (either colour order on either side, grey,
// lower pixels with and without alpha, masks and opacities on both layers, padded rows, rows
// wider than the kit's piece) against the reference formulas; its refusals, which write nothing;
// and its build id against the one the build wrote for the plug-in's script.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pallemo_kit.h"
#include "reference.h"
#include "spans.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Kit {
  void *lib = nullptr;
  pallemo_kit *(*open)(const char *, const char *, char *, size_t) = nullptr;
  void (*close)(pallemo_kit *) = nullptr;
  const char *(*version)() = nullptr;
  int32_t (*composite)(const pallemo_kit *, int32_t, int32_t, const pallemo_kit_image *, const pallemo_kit_image *,
                       const pallemo_kit_image *, int64_t, int64_t, int32_t, const pallemo_kit_plane *, uint32_t,
                       int64_t, int64_t) = nullptr;
  int32_t (*cover)(const pallemo_kit_image *, int32_t, const pallemo_kit_plane *) = nullptr;
  pallemo_kit *kit = nullptr;

  Kit() {
    lib = dlopen(PALLEMO_KIT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    open = reinterpret_cast<decltype(open)>(dlsym(lib, "pallemo_kit_open"));
    close = reinterpret_cast<decltype(close)>(dlsym(lib, "pallemo_kit_close"));
    version = reinterpret_cast<decltype(version)>(dlsym(lib, "pallemo_kit_version"));
    composite = reinterpret_cast<decltype(composite)>(dlsym(lib, "pallemo_kit_composite"));
    cover = reinterpret_cast<decltype(cover)>(dlsym(lib, "pallemo_kit_cover"));
    char error[512] = "";
    if (open) kit = open(PALLEMO_MODULE_PATH, "", error, sizeof error);
  }
  ~Kit() {
    if (kit) close(kit);
    if (lib) dlclose(lib);
  }
};

// a × m × o / 255², rounded to nearest (no product lies halfway: 255² is odd).
std::uint8_t scaled(unsigned a, unsigned m, unsigned o) { return std::uint8_t((2 * a * m * o + 65025) / 130050); }

// One layout: the pixels of each side, their orders, the export, the coverage of each side.
struct Layout {
  const char *name;
  int upper_samples, lower_samples;
  int upper_order, lower_order;
  int op, func;
  int upper_opacity, lower_opacity;
  bool upper_mask, lower_mask;
  std::uint32_t width;
};

const Layout kLayouts[] = {
    {"rgba over rgba, merge gray, masks", 4, 4, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_MERGE, 1, 97, 180, true, true, 1500},
    {"rgba over rgba, merge niti, masks", 4, 4, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_MERGE, 0, 255, 61, true, true, 37},
    {"bgra over rgba, merge gray", 4, 4, PALLEMO_KIT_BGR, PALLEMO_KIT_RGB, PALLEMO_KIT_MERGE, 1, 200, 255, false, false, 1025},
    {"rgba over bgra, merge gray", 4, 4, PALLEMO_KIT_RGB, PALLEMO_KIT_BGR, PALLEMO_KIT_MERGE, 1, 255, 255, false, false, 33},
    {"rgba over rgb, blend gray, mask", 4, 3, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_BLEND, 1, 128, 255, true, false, 1030},
    {"rgba over rgb, blend niti", 4, 3, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_BLEND, 0, 255, 255, false, false, 70},
    {"rgb over rgba, blend gray keeps the alpha", 3, 4, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_BLEND, 1, 77, 255, true, false, 40},
    {"grey-alpha over grey-alpha, merge niti, masks", 2, 2, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_MERGE, 0, 150, 33, true, true, 1100},
    {"grey-alpha over grey, blend gray", 2, 1, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_BLEND, 1, 255, 255, false, false, 50},
    {"grey over grey-alpha, merge gray", 1, 2, PALLEMO_KIT_RGB, PALLEMO_KIT_RGB, PALLEMO_KIT_MERGE, 1, 240, 255, true, false, 50},
};

// The expected lower row, pixel by pixel from the formulas: coverage by the rule the header
// states, colour samples put into blue, green, red by hand, the reference's blend or merge.
void expect_row(const Layout &l, const std::uint8_t *up, const std::uint8_t *upper_mask, std::uint8_t *low,
                const std::uint8_t *lower_mask) {
  const int us = l.upper_samples, ls = l.lower_samples, ch = ls >= 3 ? 3 : 1;
  for (std::uint32_t i = 0; i < l.width; ++i, up += us, low += ls) {
    std::uint8_t s[3], d[3];
    for (int k = 0; k < ch; ++k) {
      s[k] = up[ch == 3 && l.upper_order == PALLEMO_KIT_RGB ? 2 - k : k];
      d[k] = low[ch == 3 && l.lower_order == PALLEMO_KIT_RGB ? 2 - k : k];
    }
    const std::uint8_t a = scaled(us % 2 == 0 ? up[us - 1] : 255, l.upper_mask ? upper_mask[i] : 255, unsigned(l.upper_opacity));
    std::uint8_t ad = ls % 2 == 0 ? low[ls - 1] : 255;
    if (ls % 2 == 0) ad = scaled(ad, l.lower_mask ? lower_mask[i] : 255, unsigned(l.lower_opacity));
    std::uint8_t o[4];
    if (l.op == PALLEMO_KIT_MERGE) {
      ref::merge(o, s, d, &a, &ad, std::uint32_t(ch), 0, 0, ch, 1, l.func);
    } else {
      ref::blend(d, s, &a, std::uint32_t(ch), 0, ch, 1, l.func);
      for (int k = 0; k < ch; ++k) o[k] = d[k];
      o[ch] = ad;
    }
    for (int k = 0; k < ch; ++k) low[ch == 3 && l.lower_order == PALLEMO_KIT_RGB ? 2 - k : k] = o[k];
    if (ls % 2 == 0) low[ls - 1] = o[ch];
  }
}

class KitCompose : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(k.lib, nullptr) << dlerror();
    ASSERT_NE(k.composite, nullptr);
    ASSERT_NE(k.cover, nullptr);
    ASSERT_NE(k.kit, nullptr);
  }
  Kit k;
};

// A packed image of `samples` bytes a pixel as the surface takes it.
pallemo_kit_image packed(std::uint8_t *data, std::int64_t w, std::int64_t h, std::ptrdiff_t row_step, int samples,
                         int order) {
  return pallemo_kit_image{data, w, h, row_step, samples, 1, samples, order, {nullptr, 1, 0}};
}

// Rows counted from the bottom (a negative row step), the lower coverage alone folded in by
// cover, where an upper layer does not reach.
TEST_F(KitCompose, NegativeRowStepsAndLowerCoverageAlone) {
  testsupport::Rng rng(7);
  const std::uint32_t w = 9, h = 4;
  Bytes lower = rng.bytes(w * 4 * h), mask = rng.bytes(w * h);
  Bytes want = lower;
  for (std::size_t i = 0; i < w * h; ++i) want[i * 4 + 3] = scaled(lower[i * 4 + 3], mask[i], 100);
  const pallemo_kit_image d = packed(lower.data() + (h - 1) * w * 4, w, h, -std::ptrdiff_t(w * 4), 4, PALLEMO_KIT_RGB);
  const pallemo_kit_plane m{mask.data() + (h - 1) * w, 1, -std::ptrdiff_t(w)};
  ASSERT_EQ(k.cover(&d, 100, &m), 0);
  EXPECT_TRUE(lower == want);
}

// The id the build wrote for the GIMP 3 plug-in's script is the kit's own.
TEST_F(KitCompose, BuildIdIsTheOneTheScriptCarries) {
  ASSERT_NE(k.version, nullptr);
  std::ifstream in(PALLEMO_KIT_BUILD_ID_FILE);
  std::string id;
  std::getline(in, id);
  EXPECT_EQ(std::string(k.version()), id);
  EXPECT_EQ(id.rfind("pallemo-kit " PALLEMO_VERSION "+", 0), 0u) << id;
}

// Packed blue-green-red-alpha rows merged with both opacities, as the Krita plug-in does: cover
// on the lower row, then the composite in place.
TEST_F(KitCompose, PackedRowsWithBothOpacities) {
  testsupport::Rng rng(3);
  Bytes upper = rng.bytes(4 * 20), lower = rng.bytes(4 * 20);
  Bytes want = lower;
  for (std::size_t i = 0; i < 20; ++i) {
    const std::uint8_t a = scaled(upper[i * 4 + 3], 255, 90), ad = scaled(lower[i * 4 + 3], 255, 200);
    ref::merge(&want[i * 4], &upper[i * 4], &lower[i * 4], &a, &ad, 3, 0, 0, 3, 1, 1);
  }
  const pallemo_kit_image u = packed(upper.data(), 20, 1, 80, 4, PALLEMO_KIT_BGR);
  const pallemo_kit_image d = packed(lower.data(), 20, 1, 80, 4, PALLEMO_KIT_BGR);
  ASSERT_EQ(k.cover(&d, 200, nullptr), 0);
  EXPECT_EQ(k.composite(k.kit, 1, PALLEMO_KIT_MERGE, &u, &d, &d, 0, 0, 90, nullptr, PALLEMO_KIT_ALL_SAMPLES, 0, 1), 0);
  EXPECT_TRUE(lower == want);
}

// Every layout above through the one composite: the lower coverage folded first (cover), the
// upper image laid over a lower one three columns wider at x = 2 and one row down, into a new
// image of the result's samples or in place, the row range in two bands.
TEST_F(KitCompose, CompositeOfEveryLayoutAgreesWithTheFormulas) {
  ASSERT_NE(k.composite, nullptr);
  ASSERT_NE(k.cover, nullptr);
  testsupport::Rng rng(2027);
  constexpr std::uint32_t kRows = 3, kPad = 5;
  for (const Layout &l : kLayouts)
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(l.name) + (in_place ? " in place" : " into a new image"));
      const std::uint32_t lw = l.width + 3, lh = kRows + 2;
      const std::size_t upper_step = l.width * std::size_t(l.upper_samples) + kPad;
      const std::size_t lower_step = lw * std::size_t(l.lower_samples) + kPad;
      const std::size_t mask_step = l.width + kPad, lower_mask_step = lw + kPad;
      Bytes upper = rng.bytes(upper_step * kRows), lower = rng.bytes(lower_step * lh);
      const Bytes upper_mask = rng.bytes(mask_step * kRows), lower_mask = rng.bytes(lower_mask_step * lh);
      // The lower coverage over the whole lower image, then the upper rows at (2, 1).
      Bytes want = lower;
      if (l.lower_samples % 2 == 0)
        for (std::uint32_t y = 0; y < lh; ++y)
          for (std::uint32_t x = 0; x < lw; ++x) {
            std::uint8_t &a = want[y * lower_step + x * std::size_t(l.lower_samples) + std::size_t(l.lower_samples) - 1];
            a = scaled(a, l.lower_mask ? lower_mask[y * lower_mask_step + x] : 255, unsigned(l.lower_opacity));
          }
      Layout no_lower_coverage = l;
      no_lower_coverage.lower_opacity = 255, no_lower_coverage.lower_mask = false;
      for (std::uint32_t y = 0; y < kRows; ++y)
        expect_row(no_lower_coverage, &upper[y * upper_step], &upper_mask[y * mask_step],
                   &want[(y + 1) * lower_step + 2 * std::size_t(l.lower_samples)], nullptr);
      const Bytes upper_before = upper;
      const pallemo_kit_image u = packed(upper.data(), l.width, kRows, std::ptrdiff_t(upper_step), l.upper_samples, l.upper_order);
      const pallemo_kit_image d = packed(lower.data(), lw, lh, std::ptrdiff_t(lower_step), l.lower_samples, l.lower_order);
      const pallemo_kit_plane um{const_cast<std::uint8_t *>(upper_mask.data()), 1, std::ptrdiff_t(mask_step)};
      const pallemo_kit_plane lm{const_cast<std::uint8_t *>(lower_mask.data()), 1, std::ptrdiff_t(lower_mask_step)};
      if (l.lower_samples % 2 == 0) {
        ASSERT_EQ(k.cover(&d, l.lower_opacity, l.lower_mask ? &lm : nullptr), 0);
      }
      Bytes out(lower_step * lh, 0x77);
      const pallemo_kit_image o = in_place ? d : packed(out.data(), lw, lh, std::ptrdiff_t(lower_step), l.lower_samples, l.lower_order);
      const Bytes covered = lower;
      for (const auto &band : {std::pair<int64_t, int64_t>{0, 2}, {2, lh}})
        ASSERT_EQ(k.composite(k.kit, l.func, l.op, &u, &d, &o, 2, 1, l.upper_opacity, l.upper_mask ? &um : nullptr,
                              PALLEMO_KIT_ALL_SAMPLES, band.first, band.second), 0);
      const Bytes &got = in_place ? lower : out;
      std::size_t differ = 0, first = 0;
      for (std::uint32_t y = 0; y < lh; ++y)
        for (std::size_t i = y * lower_step; i < y * lower_step + lw * std::size_t(l.lower_samples); ++i)
          if (want[i] != got[i] && differ++ == 0) first = i;
      EXPECT_EQ(differ, 0u) << "first at byte " << first << ": " << int(got[first]) << ", want " << int(want[first]);
      EXPECT_TRUE(upper == upper_before) << "the upper rows were written";
      if (!in_place) {
        EXPECT_TRUE(lower == covered) << "the lower rows were written";
      }
    }
}

// An alpha apart from the colour samples on every side, and samples left out of the written ones.
TEST_F(KitCompose, AlphaPlanesAndWrittenSamples) {
  testsupport::Rng rng(12);
  const std::int64_t w = 6, h = 2;
  Bytes upper = rng.bytes(w * h * 4), lower = rng.bytes(w * h * 4);
  for (std::size_t i = 0; i < lower.size(); i += 4) lower[i + 3] |= 1;  // no clear pixel
  // The same pixels with their alphas apart.
  Bytes uc, ua, lc, la;
  for (std::size_t i = 0; i < upper.size(); i += 4) {
    uc.insert(uc.end(), {upper[i], upper[i + 1], upper[i + 2]}), ua.push_back(upper[i + 3]);
    lc.insert(lc.end(), {lower[i], lower[i + 1], lower[i + 2]}), la.push_back(lower[i + 3]);
  }
  const pallemo_kit_image u = packed(upper.data(), w, h, w * 4, 4, PALLEMO_KIT_RGB);
  const pallemo_kit_image d = packed(lower.data(), w, h, w * 4, 4, PALLEMO_KIT_RGB);
  pallemo_kit_image u3 = packed(uc.data(), w, h, w * 3, 3, PALLEMO_KIT_RGB), d3 = packed(lc.data(), w, h, w * 3, 3, PALLEMO_KIT_RGB);
  u3.alpha = {ua.data(), 1, w}, d3.alpha = {la.data(), 1, w};
  Bytes keep_red = lower;
  const pallemo_kit_image kr = packed(keep_red.data(), w, h, w * 4, 4, PALLEMO_KIT_RGB);
  ASSERT_EQ(k.composite(k.kit, 1, PALLEMO_KIT_MERGE, &u, &d, &d, -1, 0, 150, nullptr, PALLEMO_KIT_ALL_SAMPLES, 0, h), 0);
  ASSERT_EQ(k.composite(k.kit, 1, PALLEMO_KIT_MERGE, &u3, &d3, &d3, -1, 0, 150, nullptr, PALLEMO_KIT_ALL_SAMPLES, 0, h), 0);
  ASSERT_EQ(k.composite(k.kit, 1, PALLEMO_KIT_MERGE, &u, &kr, &kr, -1, 0, 150, nullptr, 0xEu, 0, h), 0);
  for (std::size_t i = 0; i < std::size_t(w * h); ++i) {
    EXPECT_EQ(lc[i * 3], lower[i * 4]) << i;
    EXPECT_EQ(lc[i * 3 + 1], lower[i * 4 + 1]) << i;
    EXPECT_EQ(lc[i * 3 + 2], lower[i * 4 + 2]) << i;
    EXPECT_EQ(la[i], lower[i * 4 + 3]) << i;
    for (int s = 1; s < 4; ++s) EXPECT_EQ(keep_red[i * 4 + std::size_t(s)], lower[i * 4 + std::size_t(s)]) << i;
  }
  EXPECT_TRUE(keep_red != lower) << "red was written";
}

TEST_F(KitCompose, CompositeRefusalsWriteNothing) {
  std::uint8_t rgba[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, plane[4] = {};
  const Bytes before(rgba, rgba + 16);
  const pallemo_kit_image good = packed(rgba, 4, 1, 16, 4, PALLEMO_KIT_RGB);
  const pallemo_kit_plane mask{plane, 1, 4}, null_mask{nullptr, 1, 4};
  struct Refused {
    const char *why;
    int func, op;
    pallemo_kit_image upper, out;
    int32_t opacity;
    const pallemo_kit_plane *mask;
    uint32_t samples;
    int64_t row0, row1;
  };
  pallemo_kit_image rgb = good, five = good, order = good, wide = good, null = good, both = good;
  rgb.samples = 3, five.samples = 5, order.order = 2, wide.width = 5, null.data = nullptr, both.alpha = mask;
  const Refused cases[] = {
      {"func beyond the catalogue", 2, PALLEMO_KIT_MERGE, good, good, 255, nullptr, 0xF, 0, 1},
      {"negative func", -1, PALLEMO_KIT_MERGE, good, good, 255, nullptr, 0xF, 0, 1},
      {"an op of neither kind", 1, 2, good, good, 255, nullptr, 0xF, 0, 1},
      {"merge into pixels without alpha", 1, PALLEMO_KIT_MERGE, good, rgb, 255, nullptr, 0xF, 0, 1},
      {"five samples", 1, PALLEMO_KIT_MERGE, five, good, 255, nullptr, 0xF, 0, 1},
      {"an order of neither kind", 1, PALLEMO_KIT_MERGE, order, good, 255, nullptr, 0xF, 0, 1},
      {"an out image of another size", 1, PALLEMO_KIT_MERGE, good, wide, 255, nullptr, 0xF, 0, 1},
      {"a null image", 1, PALLEMO_KIT_MERGE, null, good, 255, nullptr, 0xF, 0, 1},
      {"an alpha both among the samples and apart", 1, PALLEMO_KIT_MERGE, both, good, 255, nullptr, 0xF, 0, 1},
      {"an opacity of 256", 1, PALLEMO_KIT_MERGE, good, good, 256, nullptr, 0xF, 0, 1},
      {"a negative opacity", 1, PALLEMO_KIT_MERGE, good, good, -1, nullptr, 0xF, 0, 1},
      {"a mask without its bytes", 1, PALLEMO_KIT_MERGE, good, good, 255, &null_mask, 0xF, 0, 1},
      {"samples beyond four", 1, PALLEMO_KIT_MERGE, good, good, 255, nullptr, 0x1F, 0, 1},
      {"rows past the lower image", 1, PALLEMO_KIT_MERGE, good, good, 255, nullptr, 0xF, 0, 2},
      {"rows backward", 1, PALLEMO_KIT_MERGE, good, good, 255, nullptr, 0xF, 1, 0},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.why);
    const pallemo_kit_image lower = good;
    pallemo_kit_image upper = c.upper;
    std::uint8_t other[16];
    std::copy(rgba, rgba + 16, other);
    if (upper.data == rgba) upper.data = other;  // the upper image shares no memory with out
    EXPECT_EQ(k.composite(k.kit, c.func, c.op, &upper, &lower, &c.out, 0, 0, c.opacity, c.mask, c.samples, c.row0, c.row1), -1);
    EXPECT_TRUE(std::equal(rgba, rgba + 16, before.begin()));
  }
  EXPECT_EQ(k.composite(nullptr, 1, PALLEMO_KIT_MERGE, &good, &good, &good, 0, 0, 255, nullptr, 0xF, 0, 1), -1);
  EXPECT_EQ(k.composite(k.kit, 1, PALLEMO_KIT_MERGE, &good, nullptr, &good, 0, 0, 255, nullptr, 0xF, 0, 1), -1);
  EXPECT_EQ(k.cover(&rgb, 100, nullptr), -1) << "no alpha to cover";
  EXPECT_EQ(k.cover(&good, 256, nullptr), -1);
  EXPECT_TRUE(std::equal(rgba, rgba + 16, before.begin()));
}

}  // namespace
