// The host kit against the shared table of cases (cases.txt), whose expected values are worked
// out from the rules the table states: the opacity byte, both coverage roundings, placement,
// and rows composited through the real module in both colour orders.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coverage.h"
#include "module_loader.h"
#include "placement.h"
#include "rows.h"

namespace {

using Pixels = std::vector<std::uint8_t>;

// One line of the table: its words before the comment, and the line itself for messages.
struct Line {
  std::vector<std::string> words;
  std::string text;
};

std::vector<Line> lines_of(const std::string &kind) {
  std::ifstream in(PALLEMO_CASES_PATH);
  std::vector<Line> lines;
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text.substr(0, text.find('#')));
    Line line{{}, text};
    for (std::string w; words >> w;) line.words.push_back(w);
    if (!line.words.empty() && line.words[0] == kind) lines.push_back(line);
  }
  return lines;
}

// "r:g:b:a,r:g:b:a" as bytes.
Pixels pixels_of(const std::string &text) {
  Pixels bytes;
  std::istringstream pixels(text);
  for (std::string pixel; std::getline(pixels, pixel, ',');) {
    std::istringstream samples(pixel);
    for (std::string sample; std::getline(samples, sample, ':');) bytes.push_back(std::uint8_t(std::stoi(sample)));
  }
  return bytes;
}

// The same pixels with red and blue exchanged.
Pixels swapped(Pixels p) {
  for (std::size_t i = 0; i + 3 < p.size(); i += 4) std::swap(p[i], p[i + 2]);
  return p;
}

TEST(Cases, TheTableHasEveryKind) {
  for (const char *kind : {"opacity", "coverage", "place", "row"}) EXPECT_GE(lines_of(kind).size(), 5u) << kind;
}

TEST(Cases, Opacity) {
  for (const Line &l : lines_of("opacity")) {
    SCOPED_TRACE(l.text);
    ASSERT_EQ(l.words.size(), 3u);
    EXPECT_EQ(unsigned(pallemo_hostkit::opacity_from_percent(std::stod(l.words[1]))), std::stoul(l.words[2]));
  }
}

TEST(Cases, Coverage) {
  for (const Line &l : lines_of("coverage")) {
    SCOPED_TRACE(l.text);
    ASSERT_EQ(l.words.size(), 6u);
    const unsigned a = unsigned(std::stoul(l.words[2])), m = unsigned(std::stoul(l.words[3])),
                   o = unsigned(std::stoul(l.words[4])), expected = unsigned(std::stoul(l.words[5]));
    const bool krita = l.words[1] == "krita-mult3";
    ASSERT_TRUE(krita || l.words[1] == "exact");
    const pallemo_hostkit::Coverage c{std::uint8_t(o), krita ? pallemo_hostkit::MaskRounding::kKritaMult3
                                                             : pallemo_hostkit::MaskRounding::kExact};
    EXPECT_EQ(unsigned(c.apply(a, m)), expected);
    // A whole row of them, the mask beside it, as hosts call it.
    std::uint8_t alpha[3] = {std::uint8_t(a), std::uint8_t(a), std::uint8_t(a)};
    const std::uint8_t mask[3] = {std::uint8_t(m), std::uint8_t(m), std::uint8_t(m)};
    pallemo_hostkit::apply_coverage(alpha, 1, 3, c, mask);
    for (std::uint8_t v : alpha) EXPECT_EQ(unsigned(v), expected);
    // Without a mask every host rounds exactly: the mask value 255 stands for none.
    if (m == 255 && !krita) {
      std::uint8_t bare = std::uint8_t(a);
      pallemo_hostkit::apply_coverage(&bare, 1, 1, c);
      EXPECT_EQ(unsigned(bare), expected);
    }
  }
}

TEST(Cases, Placement) {
  for (const Line &l : lines_of("place")) {
    SCOPED_TRACE(l.text);
    ASSERT_GE(l.words.size(), 9u);
    std::int64_t v[6];
    for (int i = 0; i < 6; ++i) v[i] = std::stoll(l.words[std::size_t(i) + 1]);
    const pallemo_hostkit::Placement p = pallemo_hostkit::place(v[0], v[1], v[2], v[3], v[4], v[5]);
    if (l.words[8] == "none") {
      EXPECT_TRUE(p.empty());
      continue;
    }
    ASSERT_EQ(l.words.size(), 14u);
    const std::int64_t got[6] = {p.x0, p.y0, p.x1, p.y1, p.upper_x, p.upper_y};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], std::stoll(l.words[std::size_t(i) + 8])) << "field " << i;
    EXPECT_FALSE(p.empty());
  }
}

class Rows : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.load(pallemo_hostkit::executable_dir() + pallemo_hostkit::kModuleFileName, error)) << error;
  }
  pallemo_hostkit::Compositor compositor(const std::string &op, const std::string &func) const {
    const pallemo_hostkit::Exports &e = module_.exports();
    return {e.blend, e.merge, op == "blend" ? pallemo_hostkit::Op::kBlend : pallemo_hostkit::Op::kMerge,
            pallemo_hostkit::find_blend_func(module_.catalogue(), func)};
  }
  pallemo_hostkit::Module module_;
};

// Each row as one band in RGBA order (the web's), in BGRA order, and as two rows of a band with
// the same row twice, so that the strides are taken.
TEST_F(Rows, EveryRowInBothOrders) {
  for (const Line &l : lines_of("row")) {
    SCOPED_TRACE(l.text);
    ASSERT_EQ(l.words.size(), 8u);
    const pallemo_hostkit::Compositor c = compositor(l.words[1], l.words[2]);
    ASSERT_GE(c.func, 0);
    const pallemo_hostkit::Coverage cov{pallemo_hostkit::opacity_from_percent(std::stod(l.words[3]))};
    const Pixels upper = pixels_of(l.words[4]), lower = pixels_of(l.words[5]), expected = pixels_of(l.words[7]);
    ASSERT_EQ(upper.size(), lower.size());
    ASSERT_EQ(expected.size(), lower.size());
    const auto width = std::uint32_t(lower.size() / 4);
    for (const auto order : {pallemo_hostkit::Order::kRgba, pallemo_hostkit::Order::kBgra}) {
      const bool bgra = order == pallemo_hostkit::Order::kBgra;
      Pixels up = bgra ? swapped(upper) : upper, low = bgra ? swapped(lower) : lower;
      up.insert(up.end(), up.begin(), up.end());
      low.insert(low.end(), low.begin(), low.end());
      pallemo_hostkit::compose_rows(c, low.data(), std::ptrdiff_t(width) * 4, up.data(), std::ptrdiff_t(width) * 4,
                                    width, 2, order, cov);
      Pixels want = bgra ? swapped(expected) : expected;
      want.insert(want.end(), want.begin(), want.end());
      EXPECT_EQ(low, want) << (bgra ? "BGRA" : "RGBA");
    }
  }
}

// The packed rows GIMP and Krita hand over, blue-green-red-alpha with the alpha scaled first.
TEST_F(Rows, PackedRowsWithTheirAlphaScaledFirst) {
  for (const Line &l : lines_of("row")) {
    SCOPED_TRACE(l.text);
    const pallemo_hostkit::Compositor c = compositor(l.words[1], l.words[2]);
    const pallemo_hostkit::Coverage cov{pallemo_hostkit::opacity_from_percent(std::stod(l.words[3]))};
    Pixels up = swapped(pixels_of(l.words[4])), low = swapped(pixels_of(l.words[5]));
    const auto width = std::uint32_t(low.size() / 4);
    pallemo_hostkit::apply_coverage(up.data() + 3, 4, width, cov);
    pallemo_hostkit::compose_packed(c, 3, up.data(), up.data() + 3, 4, low.data(), width);
    EXPECT_EQ(low, swapped(pixels_of(l.words[7])));
  }
}

}  // namespace
