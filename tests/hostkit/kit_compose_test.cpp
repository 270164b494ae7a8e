// pallemo_kit.so as a foreign-function host reaches it: loaded by path, pallemo_kit_compose on
// views of every layout the GIMP 3 plug-in hands it (either colour order on either side, grey,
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

// Owns one loaded copy of the kit and one handle opened from it. Nothing throws or asserts here: a
// step that fails leaves its pointer null, and the fixture's SetUp or the test that needs the
// pointer reports it.
struct Kit {
  void *lib = nullptr;
  // The signatures are written out by hand and must match the header, because dlsym returns an
  // untyped pointer and the compiler cannot check the casts below.
  pallemo_kit *(*open)(const char *, const char *, char *, size_t) = nullptr;
  void (*close)(pallemo_kit *) = nullptr;
  const char *(*version)() = nullptr;
  int32_t (*compose)(const pallemo_kit *, int32_t, int32_t, const pallemo_kit_view *, const pallemo_kit_view *,
                     uint32_t, uint32_t) = nullptr;
  int32_t (*merge_packed)(const pallemo_kit *, int32_t, int32_t, uint8_t *, uint8_t *, uint32_t, int32_t,
                          int32_t) = nullptr;
  pallemo_kit *kit = nullptr;

  Kit() {
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call, and RTLD_LOCAL
    // keeps the kit's symbols from resolving those of libraries loaded later. After a failed load
    // the destructor has nothing to undo.
    lib = dlopen(PALLEMO_KIT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    open = reinterpret_cast<decltype(open)>(dlsym(lib, "pallemo_kit_open"));
    close = reinterpret_cast<decltype(close)>(dlsym(lib, "pallemo_kit_close"));
    version = reinterpret_cast<decltype(version)>(dlsym(lib, "pallemo_kit_version"));
    compose = reinterpret_cast<decltype(compose)>(dlsym(lib, "pallemo_kit_compose"));
    merge_packed = reinterpret_cast<decltype(merge_packed)>(dlsym(lib, "pallemo_kit_merge_packed"));
    char error[512] = "";
    if (open) kit = open(PALLEMO_MODULE_PATH, "", error, sizeof error);
  }
  ~Kit() {
    // The handle goes first, since the function that closes it lives in the library and cannot be
    // called after dlclose.
    if (kit) close(kit);
    if (lib) dlclose(lib);
  }
};

// a × m × o / 255², rounded to nearest (no product lies halfway: 255² is odd).
std::uint8_t scaled(unsigned a, unsigned m, unsigned o) { return std::uint8_t((2 * a * m * o + 65025) / 130050); }

// One layout: the pixels of each side, their orders, the export, the coverage of each side.
struct Layout {
  const char *name;
  // 1 is grey, 2 grey and alpha, 3 colour, 4 colour and alpha. An even count therefore means that
  // the last sample is alpha, which expect_row relies on.
  int upper_samples, lower_samples;
  int upper_order, lower_order;
  int op, func;
  int upper_opacity, lower_opacity;
  // Whether a mask pointer is handed over. Mask bytes are generated either way, so the random
  // sequence does not depend on these flags.
  bool upper_mask, lower_mask;
  std::uint32_t width;
};

// Lower pixels without alpha appear only with blend, a lower opacity of 255 and no lower mask,
// because compose refuses the other combinations (see RefusalsWriteNothing).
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
  // The lower side alone decides the channel count, so both sides of a layout must be grey or both
  // colour.
  const int us = l.upper_samples, ls = l.lower_samples, ch = ls >= 3 ? 3 : 1;
  for (std::uint32_t i = 0; i < l.width; ++i, up += us, low += ls) {
    std::uint8_t s[3], d[3];
    for (int k = 0; k < ch; ++k) {
      // The reference works in blue, green, red. A red-green-blue pixel 10, 20, 30 is read as 30,
      // 20, 10, while a blue-green-red one is taken as it lies.
      s[k] = up[ch == 3 && l.upper_order == PALLEMO_KIT_RGB ? 2 - k : k];
      d[k] = low[ch == 3 && l.lower_order == PALLEMO_KIT_RGB ? 2 - k : k];
    }
    // Missing alpha and a missing mask both count as 255. The three factors are rounded once,
    // together: alpha 200, mask 128 and opacity 97 give 38.19, so 38.
    const std::uint8_t a = scaled(us % 2 == 0 ? up[us - 1] : 255, l.upper_mask ? upper_mask[i] : 255, unsigned(l.upper_opacity));
    std::uint8_t ad = ls % 2 == 0 ? low[ls - 1] : 255;
    // The lower coverage is folded in before the merge, which must see the reduced alpha. Pixels
    // without alpha keep 255, and that value is not written back.
    if (ls % 2 == 0) ad = scaled(ad, l.lower_mask ? lower_mask[i] : 255, unsigned(l.lower_opacity));
    std::uint8_t o[4];
    if (l.op == PALLEMO_KIT_MERGE) {
      ref::merge(o, s, d, &a, &ad, std::uint32_t(ch), 0, 0, ch, 1, l.func);
    } else {
      // Blend works in place on d and yields no alpha, so the lower alpha is carried over with
      // only its own mask and opacity applied. Merge above puts colour and the new alpha into o.
      ref::blend(d, s, &a, std::uint32_t(ch), 0, ch, 1, l.func);
      for (int k = 0; k < ch; ++k) o[k] = d[k];
      o[ch] = ad;
    }
    // Swapping first and last is its own inverse, so the index used for reading also restores the
    // lower side's order.
    for (int k = 0; k < ch; ++k) low[ch == 3 && l.lower_order == PALLEMO_KIT_RGB ? 2 - k : k] = o[k];
    if (ls % 2 == 0) low[ls - 1] = o[ch];
  }
}

class KitCompose : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may use compose and the
  // handle unchecked. The version and merge_packed pointers are asserted by the tests that call
  // them.
  void SetUp() override {
    ASSERT_NE(k.lib, nullptr) << dlerror();
    ASSERT_NE(k.compose, nullptr);
    ASSERT_NE(k.kit, nullptr);
  }
  Kit k;
};

TEST_F(KitCompose, EveryLayoutAgreesWithTheFormulas) {
  testsupport::Rng rng(2026);
  constexpr std::uint32_t kRows = 3, kPad = 5;  // rows padded past their pixels, masks too
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::size_t upper_step = l.width * std::size_t(l.upper_samples) + kPad;
    const std::size_t lower_step = l.width * std::size_t(l.lower_samples) + kPad;
    const std::size_t mask_step = l.width + kPad;
    Bytes upper = rng.bytes(upper_step * kRows), lower = rng.bytes(lower_step * kRows);
    const Bytes upper_mask = rng.bytes(mask_step * kRows), lower_mask = rng.bytes(mask_step * kRows);
    // The copy is taken before compose overwrites the lower rows. expect_row changes only pixels,
    // so the random padding stays in it and a write past a row's end shows up in the comparison.
    Bytes want = lower;
    for (std::uint32_t y = 0; y < kRows; ++y)
      expect_row(l, &upper[y * upper_step], &upper_mask[y * mask_step], &want[y * lower_step], &lower_mask[y * mask_step]);
    const Bytes upper_before = upper;
    const pallemo_kit_view u{upper.data(), std::ptrdiff_t(upper_step), l.upper_samples, l.upper_order,
                             std::uint8_t(l.upper_opacity), l.upper_mask ? upper_mask.data() : nullptr,
                             std::ptrdiff_t(mask_step)};
    const pallemo_kit_view d{lower.data(), std::ptrdiff_t(lower_step), l.lower_samples, l.lower_order,
                             std::uint8_t(l.lower_opacity), l.lower_mask ? lower_mask.data() : nullptr,
                             std::ptrdiff_t(mask_step)};
    ASSERT_EQ(k.compose(k.kit, l.func, l.op, &u, &d, l.width, kRows), 0);
    // Counts every differing byte but keeps the position of the first. Dividing that by lower_step
    // gives the row: with 1500 RGBA pixels a step is 6005 bytes, so byte 6013 is row 1, pixel 2.
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      if (want[i] != lower[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at byte " << first << ": " << int(lower[first]) << ", want " << int(want[first]);
    EXPECT_TRUE(upper == upper_before) << "the upper rows were written";
  }
}

// Rows counted from the bottom (a negative row step), and a null upper view: the lower
// coverage alone, where an upper layer does not reach.
TEST_F(KitCompose, NegativeRowStepsAndLowerCoverageAlone) {
  testsupport::Rng rng(7);
  const std::uint32_t w = 9, h = 4;
  Bytes lower = rng.bytes(w * 4 * h), mask = rng.bytes(w * h);
  Bytes want = lower;
  // Only the alpha may change, so colour bytes stay as copied. Pixels and mask are both walked
  // from the bottom, which keeps mask row y on pixel row y.
  for (std::size_t i = 0; i < w * h; ++i) want[i * 4 + 3] = scaled(lower[i * 4 + 3], mask[i], 100);
  // The view starts at the last row, byte 108, and steps by -36 through 72 and 36 to 0. The cast
  // comes before the minus because w is unsigned and negating it would wrap to a large positive
  // step.
  const pallemo_kit_view d{lower.data() + (h - 1) * w * 4, -std::ptrdiff_t(w * 4), 4, PALLEMO_KIT_RGB, 100,
                           mask.data() + (h - 1) * w, -std::ptrdiff_t(w)};
  ASSERT_EQ(k.compose(k.kit, 1, PALLEMO_KIT_MERGE, nullptr, &d, w, h), 0);
  EXPECT_TRUE(lower == want);
}

TEST_F(KitCompose, RefusalsWriteNothing) {
  // Each array holds four pixels of its usual layout while the calls pass a width of three, so the
  // comparison also covers bytes past the row. Even the five-sample case spans only 15 of the 16
  // bytes.
  std::uint8_t rgba[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, rgb[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  std::uint8_t grey[8] = {3, 3, 3, 3, 3, 3, 3, 3};
  const std::uint8_t rgba0[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const pallemo_kit_view up{rgba, 16, 4, PALLEMO_KIT_RGB, 255, nullptr, 0};
  struct Refused {
    const char *why;
    int func, op;
    // The views point into the arrays above, and several cases use rgba on both sides.
    pallemo_kit_view upper, lower;
  };
  // Each case breaks one rule and leaves the other arguments acceptable, so a refusal can be put
  // down to that rule.
  const Refused cases[] = {
      {"func beyond the catalogue", 2, PALLEMO_KIT_MERGE, up, {rgba, 16, 4, PALLEMO_KIT_RGB, 255, nullptr, 0}},
      {"negative func", -1, PALLEMO_KIT_MERGE, up, {rgba, 16, 4, PALLEMO_KIT_RGB, 255, nullptr, 0}},
      {"an op of neither kind", 1, 2, up, {rgba, 16, 4, PALLEMO_KIT_RGB, 255, nullptr, 0}},
      {"merge onto pixels without alpha", 1, PALLEMO_KIT_MERGE, up, {rgb, 12, 3, PALLEMO_KIT_RGB, 255, nullptr, 0}},
      {"lower opacity over pixels without alpha", 1, PALLEMO_KIT_BLEND, up, {rgb, 12, 3, PALLEMO_KIT_RGB, 200, nullptr, 0}},
      {"grey over colour", 1, PALLEMO_KIT_BLEND, {grey, 8, 2, PALLEMO_KIT_RGB, 255, nullptr, 0},
       {rgb, 12, 3, PALLEMO_KIT_RGB, 255, nullptr, 0}},
      {"five samples", 1, PALLEMO_KIT_MERGE, up, {rgba, 16, 5, PALLEMO_KIT_RGB, 255, nullptr, 0}},
      {"an order of neither kind", 1, PALLEMO_KIT_MERGE, {rgba, 16, 4, 2, 255, nullptr, 0},
       {rgba, 16, 4, PALLEMO_KIT_RGB, 255, nullptr, 0}},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(k.compose(k.kit, c.func, c.op, &c.upper, &c.lower, 3, 1), -1);
    EXPECT_TRUE(std::equal(rgba, rgba + 16, rgba0));
    EXPECT_TRUE(std::all_of(rgb, rgb + 12, [](std::uint8_t v) { return v == 9; }));
  }
  EXPECT_EQ(k.compose(nullptr, 1, PALLEMO_KIT_MERGE, &up, &up, 3, 1), -1);
  // A null lower view is refused, whereas a null upper view is accepted and applies the lower
  // coverage alone.
  EXPECT_EQ(k.compose(k.kit, 1, PALLEMO_KIT_MERGE, &up, nullptr, 3, 1), -1);
}

// The id the build wrote for the GIMP 3 plug-in's script is the kit's own.
TEST_F(KitCompose, BuildIdIsTheOneTheScriptCarries) {
  ASSERT_NE(k.version, nullptr);
  std::ifstream in(PALLEMO_KIT_BUILD_ID_FILE);
  std::string id;
  // getline drops the line ending. If the file cannot be read, id stays empty and the prefix check
  // below fails.
  std::getline(in, id);
  EXPECT_EQ(std::string(k.version()), id);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("pallemo-kit " PALLEMO_VERSION "+", 0), 0u) << id;
}

// The Krita plug-in's entry still merges packed blue-green-red-alpha rows with both opacities.
TEST_F(KitCompose, MergePackedKeepsWorking) {
  testsupport::Rng rng(3);
  Bytes upper = rng.bytes(4 * 20), lower = rng.bytes(4 * 20);
  Bytes want = lower;
  for (std::size_t i = 0; i < 20; ++i) {
    // A mask of 255 cancels out and leaves alpha times opacity over 255: alpha 128 at opacity 90
    // gives 45.
    const std::uint8_t a = scaled(upper[i * 4 + 3], 255, 90), ad = scaled(lower[i * 4 + 3], 255, 200);
    ref::merge(&want[i * 4], &upper[i * 4], &lower[i * 4], &a, &ad, 3, 0, 0, 3, 1, 1);
  }
  ASSERT_NE(k.merge_packed, nullptr);
  // The lower row and the lower opacity come before the upper ones here, the reverse of compose's
  // view order.
  EXPECT_EQ(k.merge_packed(k.kit, 1, 3, lower.data(), upper.data(), 20, 200, 90), 0);
  EXPECT_TRUE(lower == want);
}

}  // namespace
