// The Krita composite op outside Krita, on the call shapes Krita uses: whole tiles, rows at
// their own strides (padding between them), rows longer than the op's own buffers, a mask at its
// own stride, one source pixel for the whole call (source stride 0), and every pattern of
// switched-off channels. Each call is checked against what Krita's rules make of each pixel,
// worked out here on its own: the layer's alpha scaled by opacity and mask as the colour space's
// Normal mode scales it (8-bit RGBA exactly; 8-bit grey-alpha with Krita's own UINT8_MULT3 where
// there is a mask), then `merge` of that one pixel through the module; switched-off channels
// keep the lower bytes (a transparent lower pixel cleared first), and with alpha locked the
// colour is merge over an opaque copy of the lower pixel, under the lower alpha. The last byte
// of every stream lies against a page that faults; and many threads call one op at once.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <KoIntegerMaths.h>
#include <QBitArray>
#include <gtest/gtest.h>

#include "module_loader.h"
#include "pallemo_composite_op.h"
#include "platform.h"
#include "spans.h"

namespace {

using pallemo_krita::AlphaRounding;
using pallemo_krita::Layout;
using pallemo_krita::PallemoCompositeOp;

const pallemo_hostkit::Exports &exports() {
  static pallemo_hostkit::Module module;
  if (!module.loaded()) {
    std::string error;
    if (!module.load(PALLEMO_MODULE_PATH, error)) ADD_FAILURE() << error;
  }
  return module.exports();
}

int bytes_a_pixel(Layout layout) { return layout == Layout::kBgra ? 4 : 2; }

// The op as the extension makes it for a layout, for blend function `func`. No colour space: the
// op needs none to composite. Under an id Krita's list of modes knows, which spares its warning.
PallemoCompositeOp make_op(Layout layout, int func) {
  const auto rounding = layout == Layout::kBgra ? AlphaRounding::kExact : AlphaRounding::kKritaMult3;
  return PallemoCompositeOp(nullptr, QStringLiteral("normal"), QStringLiteral("misc"),
                            {exports().merge, exports().blend, func}, layout, rounding);
}

// One call's settings as Krita gives them: the opacity as its 8-bit value, and the switched-off
// channels, one '1' or '0' a byte of the pixel in memory order ("" for all on).
struct Settings {
  Layout layout;
  int func;
  unsigned opacity;
  std::string flags;
};

bool on(const Settings &s, int byte) { return s.flags.empty() || s.flags[std::size_t(byte)] == '1'; }

// merge of one upper pixel over one lower pixel, packed, through the module.
void merge_one(const Settings &s, const std::uint8_t *upper, const std::uint8_t *lower, std::uint8_t *out) {
  const int step = bytes_a_pixel(s.layout), colour = step - 1;
  exports().merge(out, upper, lower, upper + colour, lower + colour, std::uint32_t(step), step, step, colour, 1,
                  s.func);
}

// What Krita's rules make of the lower pixel `dst` under the layer pixel `src` through a mask
// byte (-1: no mask).
void expect_pixel(const Settings &s, const std::uint8_t *src, int mask, std::uint8_t *dst) {
  const int step = bytes_a_pixel(s.layout), colour = step - 1;
  std::uint8_t upper[4], lower[4], out[4];
  std::memcpy(upper, src, std::size_t(step));
  // The layer's alpha as the colour space's Normal op takes it.
  const unsigned a = src[colour];
  if (s.layout == Layout::kGreyAlpha && mask >= 0)
    upper[colour] = std::uint8_t(UINT8_MULT3(unsigned(mask), a, s.opacity));
  else
    upper[colour] = std::uint8_t(std::lround(a * double(s.opacity) * (mask < 0 ? 255 : mask) / (255.0 * 255.0)));
  if (s.flags.find('0') == std::string::npos) {
    merge_one(s, upper, dst, out);
    std::memcpy(dst, out, std::size_t(step));
    return;
  }
  if (dst[colour] == 0) std::memset(dst, 0, std::size_t(step));
  std::memcpy(lower, dst, std::size_t(step));
  if (!on(s, colour)) lower[colour] = 255;  // alpha locked: onto an opaque lower pixel
  merge_one(s, upper, lower, out);
  if (!on(s, colour)) out[colour] = dst[colour];
  for (int k = 0; k < step; ++k)
    if (on(s, k)) dst[k] = out[k];
}

// Rows of pixels at a stride, in fenced memory ending at the last pixel of the last row.
struct Plane {
  Plane(testsupport::Rng &rng, int rows, int cols, int bytes, int padding, testsupport::Fence fence)
      : stride(cols * bytes + padding),
        size(rows > 0 && cols > 0 ? std::size_t((rows - 1) * stride + cols * bytes) : 0),
        memory(std::max<std::size_t>(size, 1), fence) {
    const auto random = rng.bytes(size);
    std::copy(random.begin(), random.end(), memory.data());
  }
  std::vector<std::uint8_t> bytes() const { return {memory.data(), memory.data() + size}; }

  int stride;
  std::size_t size;
  testsupport::GuardedBuffer memory;
};

// One call of the op: its settings and the shape of its streams.
struct Call {
  Settings settings;
  int rows, cols;
  int dst_padding;
  int src_padding;   // -1: source stride 0, one pixel for the whole call
  int mask_padding;  // -1: no mask
};

QBitArray flags_of(const std::string &text) {
  QBitArray flags(int(text.size()));
  for (int i = 0; i < flags.size(); ++i) flags.setBit(i, text[std::size_t(i)] == '1');
  return flags;
}

KoCompositeOp::ParameterInfo parameters(const Call &c, std::uint8_t *dst, int dst_stride, const std::uint8_t *src,
                                        int src_stride, const std::uint8_t *mask, int mask_stride) {
  KoCompositeOp::ParameterInfo p;
  p.dstRowStart = dst;
  p.dstRowStride = dst_stride;
  p.srcRowStart = src;
  p.srcRowStride = src_stride;
  p.maskRowStart = mask;
  p.maskRowStride = mask_stride;
  p.rows = c.rows;
  p.cols = c.cols;
  p.opacity = float(c.settings.opacity) / 255.0f;  // as Krita hands an 8-bit opacity to its ops
  p.channelFlags = flags_of(c.settings.flags);
  return p;
}

// Runs the call on random streams in fenced memory and checks every byte of the lower layer,
// the padding between its rows included (untouched).
void check_call(const Call &c, testsupport::Fence fence, std::uint32_t seed) {
  const int step = bytes_a_pixel(c.settings.layout);
  testsupport::Rng rng(seed);
  const PallemoCompositeOp op = make_op(c.settings.layout, c.settings.func);
  Plane dst(rng, c.rows, c.cols, step, c.dst_padding, fence);
  Plane src(rng, c.src_padding < 0 ? 1 : c.rows, c.src_padding < 0 ? 1 : c.cols, step, std::max(c.src_padding, 0),
            fence);
  Plane mask(rng, c.mask_padding < 0 ? 0 : c.rows, c.cols, 1, std::max(c.mask_padding, 0), fence);
  const int src_stride = c.src_padding < 0 ? 0 : src.stride;
  const std::uint8_t *mask_start = c.mask_padding < 0 ? nullptr : mask.memory.data();

  std::vector<std::uint8_t> want = dst.bytes();
  for (int r = 0; r < c.rows; ++r)
    for (int x = 0; x < c.cols; ++x)
      expect_pixel(c.settings, src.memory.data() + (src_stride ? r * src.stride + x * step : 0),
                   mask_start ? mask_start[r * mask.stride + x] : -1, want.data() + r * dst.stride + x * step);
  op.composite(parameters(c, dst.memory.data(), dst.stride, src.memory.data(), src_stride, mask_start, mask.stride));
  EXPECT_EQ(dst.bytes(), want);
}

// One of Krita's call shapes, for both blend functions.
struct Shape {
  const char *name;
  Layout layout;
  int rows, cols;
  int dst_padding, src_padding, mask_padding;
  unsigned opacity;
  const char *flags;
};

const Shape kShapes[] = {
    {"one_tile", Layout::kBgra, 64, 64, 0, 0, -1, 255, ""},
    {"one_grey_tile", Layout::kGreyAlpha, 64, 64, 0, 0, -1, 255, ""},
    {"rows_apart_in_the_layer_below", Layout::kBgra, 7, 64, 12, 0, -1, 255, ""},
    {"rows_apart_in_the_layer", Layout::kGreyAlpha, 7, 300, 0, 2, -1, 255, ""},
    {"tile_with_padding", Layout::kBgra, 7, 64, 12, 4, -1, 128, ""},
    {"longer_than_a_piece", Layout::kBgra, 3, 600, 4, 0, 3, 204, ""},
    {"exactly_two_pieces", Layout::kGreyAlpha, 2, 512, 2, 6, 1, 255, ""},
    {"one_piece_and_one_pixel", Layout::kGreyAlpha, 3, 257, 1, 1, 5, 77, ""},
    {"mask_at_its_own_stride", Layout::kBgra, 9, 37, 3, 8, 11, 255, ""},
    {"grey_opacity_without_a_mask", Layout::kGreyAlpha, 9, 37, 0, 0, -1, 153, ""},
    {"grey_mask_and_opacity", Layout::kGreyAlpha, 9, 37, 0, 0, 2, 153, ""},
    {"one_source_pixel", Layout::kBgra, 5, 300, 8, -1, -1, 255, ""},
    {"one_source_pixel_through_a_mask", Layout::kBgra, 5, 70, 0, -1, 0, 179, ""},
    {"one_grey_source_pixel", Layout::kGreyAlpha, 4, 300, 0, -1, 3, 230, ""},
    {"green_off", Layout::kBgra, 4, 300, 4, 0, 2, 255, "1011"},
    {"one_pixel", Layout::kBgra, 1, 1, 0, 0, 0, 255, ""},
    {"opacity_zero", Layout::kBgra, 3, 40, 0, 0, 1, 0, ""},
};

class Shapes : public testing::TestWithParam<std::tuple<Shape, testsupport::Fence>> {};

TEST_P(Shapes, EveryPixelAsKritasRulesHaveIt) {
  const Shape &s = std::get<0>(GetParam());
  for (int func = 0; func < 2; ++func) {
    SCOPED_TRACE(func);
    check_call({{s.layout, func, s.opacity, s.flags}, s.rows, s.cols, s.dst_padding, s.src_padding, s.mask_padding},
               std::get<1>(GetParam()), std::uint32_t(s.rows * 1000 + s.cols));
  }
}

INSTANTIATE_TEST_SUITE_P(Krita, Shapes,
                         testing::Combine(testing::ValuesIn(kShapes),
                                          testing::Values(testsupport::Fence::after, testsupport::Fence::before)),
                         [](const testing::TestParamInfo<Shapes::ParamType> &p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == testsupport::Fence::after ? "_fenced_after"
                                                                                    : "_fenced_before");
                         });

// Every pattern of switched-off channels of each layout (the alpha one, "inherit alpha", among
// them), plain and through a mask at an opacity, over rows longer than a piece.
class ChannelFlags : public testing::TestWithParam<std::tuple<Layout, unsigned, bool>> {};

TEST_P(ChannelFlags, SwitchedOffChannelsKeepTheLowerBytes) {
  const auto [layout, pattern, masked] = GetParam();
  std::string flags;
  for (int byte = 0; byte < bytes_a_pixel(layout); ++byte) flags += (pattern >> byte) & 1 ? '1' : '0';
  for (int func = 0; func < 2; ++func) {
    SCOPED_TRACE(testing::Message() << "flags " << flags << ", function " << func);
    check_call({{layout, func, masked ? 166u : 255u, flags}, 3, 300, 4, 0, masked ? 2 : -1}, testsupport::Fence::after,
               pattern * 7 + unsigned(masked));
  }
}

std::vector<std::tuple<Layout, unsigned, bool>> every_pattern() {
  std::vector<std::tuple<Layout, unsigned, bool>> all;
  for (const Layout layout : {Layout::kBgra, Layout::kGreyAlpha})
    for (unsigned pattern = 0; pattern < 1u << bytes_a_pixel(layout); ++pattern)
      for (const bool masked : {false, true}) all.emplace_back(layout, pattern, masked);
  return all;
}

INSTANTIATE_TEST_SUITE_P(Krita, ChannelFlags, testing::ValuesIn(every_pattern()),
                         [](const testing::TestParamInfo<ChannelFlags::ParamType> &p) {
                           const Layout layout = std::get<0>(p.param);
                           std::string name = layout == Layout::kBgra ? "bgra_" : "grey_alpha_";
                           for (int byte = 0; byte < bytes_a_pixel(layout); ++byte)
                             name += (std::get<1>(p.param) >> byte) & 1 ? '1' : '0';
                           return name + (std::get<2>(p.param) ? "_masked" : "_plain");
                         });

// Every layer alpha through every mask byte, and every layer alpha at every opacity, for both
// layouts: the scaling rounds as the layout's Normal mode does on every input, where the
// approximations part from exact rounding only here and there.
TEST(Rounding, EveryAlphaThroughEveryMaskAndAtEveryOpacity) {
  for (const Layout layout : {Layout::kBgra, Layout::kGreyAlpha}) {
    const int step = bytes_a_pixel(layout);
    testsupport::Rng rng(9);
    std::vector<std::uint8_t> src(256 * 256 * std::size_t(step)), mask(256 * 256);
    for (int row = 0; row < 256; ++row) {
      for (int a = 0; a < 256; ++a) {
        std::uint8_t *pixel = &src[std::size_t(row * 256 + a) * std::size_t(step)];
        for (int k = 0; k + 1 < step; ++k) pixel[k] = rng.sample();
        pixel[step - 1] = std::uint8_t(a);
        mask[std::size_t(row * 256 + a)] = std::uint8_t(row);
      }
    }
    const auto dst = rng.bytes(src.size());
    for (const bool masked : {true, false}) {
      // Through the mask at two opacities; without it, each row at an opacity of its own.
      for (const unsigned opacity : masked ? std::vector<unsigned>{255, 166} : std::vector<unsigned>{0}) {
        SCOPED_TRACE(testing::Message() << "layout " << step << (masked ? ", masked, opacity " : ", opacities")
                                        << opacity);
        auto got = dst, want = dst;
        const PallemoCompositeOp op = make_op(layout, 1);
        for (int row = 0; row < 256; ++row) {
          const Settings settings{layout, 1, masked ? opacity : unsigned(row), ""};
          const std::size_t at = std::size_t(row) * 256;
          for (std::size_t i = at; i < at + 256; ++i)
            expect_pixel(settings, &src[i * std::size_t(step)], masked ? mask[i] : -1, &want[i * std::size_t(step)]);
          if (!masked) {
            const Call c{settings, 1, 256, 0, 0, -1};
            op.composite(parameters(c, &got[at * std::size_t(step)], 256 * step, &src[at * std::size_t(step)],
                                    256 * step, nullptr, 0));
          }
        }
        if (masked) {
          const Call c{{layout, 1, opacity, ""}, 256, 256, 0, 0, 0};
          op.composite(parameters(c, got.data(), 256 * step, src.data(), 256 * step, mask.data(), 256));
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// Krita 5.2's 8-bit RGBA Normal scales in float, with the opacity as handed (a painting opacity
// off the 8-bit values among them): every alpha through every mask byte at such opacities, each
// pixel merge of the layer pixel whose alpha is round-half-even(a × o × (m × 1/255)) worked out
// here, where the integer rule would part from it here and there.
TEST(Rounding, FloatArithmeticAsKrita52RgbaNormal) {
  const int step = 4;
  testsupport::Rng rng(11);
  std::vector<std::uint8_t> src(256 * 256 * step), mask(256 * 256);
  for (int row = 0; row < 256; ++row) {
    for (int a = 0; a < 256; ++a) {
      std::uint8_t *pixel = &src[std::size_t(row * 256 + a) * step];
      for (int k = 0; k < 3; ++k) pixel[k] = rng.sample();
      pixel[3] = std::uint8_t(a);
      mask[std::size_t(row * 256 + a)] = std::uint8_t(row);
    }
  }
  const auto dst = rng.bytes(src.size());
  const PallemoCompositeOp op(nullptr, QStringLiteral("normal"), QStringLiteral("misc"),
                              {exports().merge, exports().blend, 1}, Layout::kBgra, AlphaRounding::kExact,
                              pallemo_krita::AlphaArithmetic::kFloat);
  int parted = 0;  // pixels where float and exact rounding differ: the case is not vacuous
  for (const bool masked : {true, false}) {
    for (const float opacity : {1.0f, 166.0f / 255.0f, 166.5f / 255.0f, 0.3f}) {
      if (!masked && opacity == 1.0f) continue;
      SCOPED_TRACE(testing::Message() << (masked ? "masked" : "plain") << ", opacity " << opacity);
      auto got = dst, want = dst;
      for (std::size_t i = 0; i < 256 * 256; ++i) {
        std::uint8_t upper[4];
        std::memcpy(upper, &src[i * step], step);
        const unsigned m = masked ? mask[i] : 255;
        float a = float(upper[3]);
        a *= opacity;
        if (masked) a *= float(m) * (1.0f / 255.0f);
        const double rounded = std::nearbyint(double(a));
        parted += rounded != std::floor(upper[3] * double(opacity) * m / 255.0 + 0.5);
        upper[3] = std::uint8_t(rounded);
        std::uint8_t out[4];
        exports().merge(out, upper, &want[i * step], upper + 3, &want[i * step + 3], step, step, step, 3, 1, 1);
        std::memcpy(&want[i * step], out, step);
      }
      KoCompositeOp::ParameterInfo p;
      p.dstRowStart = got.data();
      p.dstRowStride = 256 * step;
      p.srcRowStart = src.data();
      p.srcRowStride = 256 * step;
      p.maskRowStart = masked ? mask.data() : nullptr;
      p.maskRowStride = masked ? 256 : 0;
      p.rows = 256;
      p.cols = 256;
      p.opacity = opacity;
      op.composite(p);
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_GT(parted, 0);
}

TEST(Shapes, NoRowsOrNoColumnsTouchNothing) {
  const testsupport::NoAccessPage nothing;
  const PallemoCompositeOp op = make_op(Layout::kBgra, 0);
  for (const auto &[rows, cols] : {std::pair{0, 64}, {64, 0}, {-1, 64}, {64, -1}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << cols);
    const Call c{{Layout::kBgra, 0, 255, ""}, rows, cols, 0, 0, 0};
    op.composite(parameters(c, nothing.data(), 256, nothing.data(), 256, nothing.data(), 64));
  }
}

// Krita composites a layer's tiles on several threads with one op: no call may disturb another.
TEST(Threads, OneOpOnManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 30, kSide = 64;
  const Settings settings{Layout::kBgra, 1, 191, ""};
  const PallemoCompositeOp op = make_op(settings.layout, settings.func);
  testsupport::Rng rng(5);
  const auto src = rng.bytes(kSide * kSide * 4), mask = rng.bytes(kSide * kSide), dst = rng.bytes(kSide * kSide * 4);
  auto want = dst;
  for (int i = 0; i < kSide * kSide; ++i) expect_pixel(settings, &src[std::size_t(i) * 4], mask[std::size_t(i)], &want[std::size_t(i) * 4]);
  const Call c{settings, kSide, kSide, 0, 0, 0};
  std::atomic<int> ready{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        auto tile = dst;
        op.composite(parameters(c, tile.data(), kSide * 4, src.data(), kSide * 4, mask.data(), kSide));
        if (tile != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
