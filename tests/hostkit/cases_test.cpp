// The host kit against the shared table of cases (cases.txt), whose expected values are worked
// out from the rules the table states: the opacity byte, both coverage roundings, placement,
// and rows composited through the real module in both colour orders.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compose.h"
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

// `rows` rows of `width` packed 4-byte pixels of `order`, `upper` over `lower`, through the kit's
// one composite, in place.
void composite_packed_rows(const pallemo_hostkit::Compositor &c, Pixels &lower, Pixels &upper, std::uint32_t width,
                         std::int64_t rows, pallemo_hostkit::Order order, const pallemo_hostkit::Coverage &cov) {
  namespace kit = pallemo_hostkit;
  const auto image = [&](Pixels &p) {
    kit::Image i;
    i.view = kit::ImageView{kit::PixelRun{p.data(), 4, 1, 4, order}, width, rows, std::ptrdiff_t(width) * 4};
    return i;
  };
  kit::Composite k;
  k.c = c;
  k.upper = image(upper), k.lower = k.out = image(lower);
  k.coverage = cov;
  ASSERT_EQ(kit::refusal(k), nullptr);
  kit::CompositeScratch s;
  kit::compose(k, 0, rows, s);
}

// Each row in RGBA order (the web's) and in BGRA order, as two rows with the same row twice, so
// that the strides are taken.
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
      composite_packed_rows(c, low, up, width, 2, order, cov);
      Pixels want = bgra ? swapped(expected) : expected;
      want.insert(want.end(), want.begin(), want.end());
      EXPECT_EQ(low, want) << (bgra ? "BGRA" : "RGBA");
    }
  }
}

// The packed rows GIMP and Krita hand over, blue-green-red-alpha with the alpha scaled first and
// composited at a whole coverage: the same bytes.
TEST_F(Rows, PackedRowsWithTheirAlphaScaledFirst) {
  for (const Line &l : lines_of("row")) {
    SCOPED_TRACE(l.text);
    const pallemo_hostkit::Compositor c = compositor(l.words[1], l.words[2]);
    const pallemo_hostkit::Coverage cov{pallemo_hostkit::opacity_from_percent(std::stod(l.words[3]))};
    Pixels up = swapped(pixels_of(l.words[4])), low = swapped(pixels_of(l.words[5]));
    const auto width = std::uint32_t(low.size() / 4);
    pallemo_hostkit::apply_coverage(up.data() + 3, 4, width, cov);
    composite_packed_rows(c, low, up, width, 1, pallemo_hostkit::Order::kBgra, pallemo_hostkit::Coverage{});
    EXPECT_EQ(low, swapped(pixels_of(l.words[7])));
  }
}

// How the one composite is handed a row case: the layouts hosts hold, each case's result the same.
struct Layout {
  const char *name;
  bool bgra;          // blue first (Krita, GIMP) or red first (the web, most libraries)
  bool two_rows;      // the row twice, rows following one another (one run) or padded
  std::ptrdiff_t pad; // bytes after each row
  bool alpha_apart;   // every image's alpha in a plane of its own
  bool out_apart;     // into a new image rather than in place
  bool mask;          // the opacity given as a mask plane of that byte, at opacity 100%
  bool flags;         // every sample named one by one in the written samples
  bool planar;        // samples a plane apart (sample step of a whole row)
};

const Layout kLayouts[] = {
    {"RGBA in place", false, false, 0, false, false, false, false, false},
    {"BGRA in place", true, false, 0, false, false, false, false, false},
    {"two RGBA rows as one run", false, true, 0, false, false, false, false, false},
    {"two padded BGRA rows", true, true, 12, false, false, false, false, false},
    {"into a new image", false, true, 4, false, true, false, false, false},
    {"alphas apart", true, false, 0, true, false, false, false, false},
    {"alphas apart into a new image", false, true, 8, true, true, false, false, false},
    {"opacity as a mask", true, true, 0, false, false, true, false, false},
    {"opacity as a mask into a new image", false, false, 0, false, true, true, false, false},
    {"samples named", false, true, 0, false, false, false, true, false},
    {"planar samples", true, false, 0, false, true, false, false, true},
};

// An image of the case's pixels laid out as `l` says, and its pixels back as packed RGBA.
struct Laid {
  Pixels bytes, alpha;
  pallemo_hostkit::Image image;

  Laid(const Pixels &rgba, std::uint32_t width, const Layout &l) {
    const std::int64_t rows = l.two_rows ? 2 : 1;
    const int samples = l.alpha_apart ? 3 : 4;
    const std::ptrdiff_t row = std::ptrdiff_t(width) * samples + l.pad;
    bytes.assign(std::size_t(row * rows), 0xEE);
    alpha.assign(std::size_t(width) * std::size_t(rows), 0xEE);
    const std::ptrdiff_t pixel = l.planar ? 1 : samples, sample = l.planar ? std::ptrdiff_t(width) : 1;
    image.view = {{bytes.data(), pixel, sample, samples, l.bgra ? pallemo_hostkit::Order::kBgra : pallemo_hostkit::Order::kRgba},
                  std::int64_t(width), rows, l.planar ? std::ptrdiff_t(width) * samples : row};
    if (l.planar) bytes.assign(std::size_t(width) * std::size_t(samples) * std::size_t(rows), 0xEE);
    if (l.alpha_apart) image.alpha = {alpha.data(), 1, std::ptrdiff_t(width)};
    for (std::int64_t y = 0; y < rows; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t *p = &rgba[std::size_t(x) * 4];
        std::uint8_t *q = image.view.at(x, y).data;
        for (int k = 0; k < 3; ++k) q[k * sample] = p[l.bgra ? 2 - k : k];
        if (l.alpha_apart)
          *image.alpha.at(x, y) = p[3];
        else
          q[3 * sample] = p[3];
      }
  }
  Pixels rgba(std::int64_t y) const {
    Pixels out;
    const std::ptrdiff_t sample = image.view.pixels.sample_step;
    for (std::int64_t x = 0; x < image.view.width; ++x) {
      const std::uint8_t *q = image.view.at(x, y).data;
      for (int k = 0; k < 3; ++k) out.push_back(q[(image.view.pixels.order == pallemo_hostkit::Order::kBgra ? 2 - k : k) * sample]);
      out.push_back(image.alpha.data ? *image.alpha.at(x, y) : q[3 * sample]);
    }
    return out;
  }
};

// Every row case through the one composite, in every layout a host holds its images in.
TEST_F(Rows, EveryRowThroughTheOneComposite) {
  for (const Line &l : lines_of("row")) {
    SCOPED_TRACE(l.text);
    const pallemo_hostkit::Compositor c = compositor(l.words[1], l.words[2]);
    ASSERT_GE(c.func, 0);
    const std::uint8_t opacity = pallemo_hostkit::opacity_from_percent(std::stod(l.words[3]));
    const Pixels upper = pixels_of(l.words[4]), lower = pixels_of(l.words[5]), expected = pixels_of(l.words[7]);
    const auto width = std::uint32_t(lower.size() / 4);
    for (const Layout &layout : kLayouts) {
      SCOPED_TRACE(layout.name);
      Laid up(upper, width, layout), low(lower, width, layout), out(Pixels(lower.size(), 0x55), width, layout);
      Pixels mask(std::size_t(width) * 2, opacity);
      pallemo_hostkit::Composite k;
      k.c = c;
      k.upper = up.image, k.lower = low.image, k.out = layout.out_apart ? out.image : low.image;
      k.coverage = pallemo_hostkit::Coverage{layout.mask ? std::uint8_t(255) : opacity};
      if (layout.mask) k.mask = {mask.data(), 1, std::ptrdiff_t(width)};
      if (layout.flags) k.samples = 0x1 | 0x2 | 0x4 | 0x8;
      ASSERT_EQ(pallemo_hostkit::refusal(k), nullptr);
      pallemo_hostkit::CompositeScratch s;
      // The rows one call each where there are two, so that the row range is taken.
      const std::int64_t rows = low.image.view.height;
      if (rows == 2 && !layout.pad) {
        pallemo_hostkit::compose(k, 0, 2, s);
      } else {
        for (std::int64_t y = 0; y < rows; ++y) pallemo_hostkit::compose(k, y, y + 1, s);
      }
      const Laid &result = layout.out_apart ? out : low;
      for (std::int64_t y = 0; y < rows; ++y) EXPECT_EQ(result.rgba(y), expected) << "row " << y;
      if (layout.out_apart) {
        for (std::int64_t y = 0; y < rows; ++y) EXPECT_EQ(low.rgba(y), lower) << "the lower image stays, row " << y;
      }
    }
  }
}

}  // namespace
