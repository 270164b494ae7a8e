// The Krita composite op outside Krita, on the call shapes Krita uses: whole tiles, rows at
// their own strides (padding between them), rows longer than the op's own buffers, a mask at its
// own stride, one source pixel for the whole call (source stride 0), channels switched off. Each
// call is checked against the op called on every pixel alone, with the last byte of every stream
// against a page that faults; and many threads call one op at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// The op as the extension makes it for a layout, for blend function `func`. No colour space: the
// op needs none to composite. Under an id Krita's list of modes knows, which spares its warning.
PallemoCompositeOp make_op(Layout layout, int func) {
  const auto rounding = layout == Layout::kBgra ? AlphaRounding::kExact : AlphaRounding::kKritaMult3;
  return PallemoCompositeOp(nullptr, QStringLiteral("normal"), QStringLiteral("misc"), {exports().merge, exports().blend, func}, layout,
                            rounding);
}

// Rows of pixels at a stride, in fenced memory ending at the last pixel of the last row.
struct Plane {
  Plane(testsupport::Rng &rng, int rows, int cols, int bytes_a_pixel, int padding, testsupport::Fence fence)
      : stride(cols * bytes_a_pixel + padding),
        size(rows > 0 && cols > 0 ? std::size_t((rows - 1) * stride + cols * bytes_a_pixel) : 0),
        memory(std::max<std::size_t>(size, 1), fence) {
    const auto bytes = rng.bytes(size);
    std::copy(bytes.begin(), bytes.end(), memory.data());
  }
  std::vector<std::uint8_t> bytes() const { return {memory.data(), memory.data() + size}; }

  int stride;
  std::size_t size;
  testsupport::GuardedBuffer memory;
};

// One of Krita's call shapes.
struct Shape {
  const char *name;
  Layout layout;
  int rows, cols;
  int dst_padding;
  int src_padding;  // -1: source stride 0, one pixel for the whole call
  int mask_padding; // -1: no mask
  float opacity;
  const char *flags;  // one '1' or '0' a byte of the pixel in memory order; "" for all on
};

const Shape kShapes[] = {
    {"one_tile", Layout::kBgra, 64, 64, 0, 0, -1, 1.0f, ""},
    {"one_grey_tile", Layout::kGreyAlpha, 64, 64, 0, 0, -1, 1.0f, ""},
    {"rows_apart_in_the_layer_below", Layout::kBgra, 7, 64, 12, 0, -1, 1.0f, ""},
    {"rows_apart_in_the_layer", Layout::kGreyAlpha, 7, 300, 0, 2, -1, 1.0f, ""},
    {"tile_with_padding", Layout::kBgra, 7, 64, 12, 4, -1, 0.5f, ""},
    {"longer_than_a_piece", Layout::kBgra, 3, 600, 4, 0, 3, 0.8f, ""},
    {"exactly_two_pieces", Layout::kGreyAlpha, 2, 512, 2, 6, 1, 1.0f, ""},
    {"one_piece_and_one_pixel", Layout::kGreyAlpha, 3, 257, 1, 1, 5, 0.3f, ""},
    {"mask_at_its_own_stride", Layout::kBgra, 9, 37, 3, 8, 11, 1.0f, ""},
    {"grey_mask_and_opacity", Layout::kGreyAlpha, 9, 37, 0, 0, 2, 0.6f, ""},
    {"one_source_pixel", Layout::kBgra, 5, 300, 8, -1, -1, 1.0f, ""},
    {"one_source_pixel_through_a_mask", Layout::kBgra, 5, 70, 0, -1, 0, 0.7f, ""},
    {"one_grey_source_pixel", Layout::kGreyAlpha, 4, 300, 0, -1, 3, 0.9f, ""},
    {"green_off", Layout::kBgra, 4, 300, 4, 0, 2, 1.0f, "1011"},
    {"alpha_locked", Layout::kBgra, 4, 300, 0, 4, -1, 0.5f, "1110"},
    {"grey_alpha_locked", Layout::kGreyAlpha, 4, 300, 0, 0, 1, 1.0f, "10"},
    {"one_pixel", Layout::kBgra, 1, 1, 0, 0, 0, 1.0f, ""},
};

QBitArray flags_of(const char *text) {
  QBitArray flags(int(std::strlen(text)));
  for (int i = 0; i < flags.size(); ++i) flags.setBit(i, text[i] == '1');
  return flags;
}

KoCompositeOp::ParameterInfo call(const Shape &s, std::uint8_t *dst, int dst_stride, const std::uint8_t *src,
                                  int src_stride, const std::uint8_t *mask, int mask_stride) {
  KoCompositeOp::ParameterInfo p;
  p.dstRowStart = dst;
  p.dstRowStride = dst_stride;
  p.srcRowStart = src;
  p.srcRowStride = src_stride;
  p.maskRowStart = mask;
  p.maskRowStride = mask_stride;
  p.rows = s.rows;
  p.cols = s.cols;
  p.opacity = s.opacity;
  p.channelFlags = flags_of(s.flags);
  return p;
}

class Shapes : public testing::TestWithParam<std::tuple<Shape, testsupport::Fence>> {};

TEST_P(Shapes, EveryPixelAsIfAlone) {
  const Shape &s = std::get<0>(GetParam());
  const testsupport::Fence fence = std::get<1>(GetParam());
  const int step = s.layout == Layout::kBgra ? 4 : 2;
  testsupport::Rng rng(std::uint32_t(s.rows * 1000 + s.cols));
  for (int func = 0; func < 2; ++func) {
    SCOPED_TRACE(func);
    const PallemoCompositeOp op = make_op(s.layout, func);
    Plane dst(rng, s.rows, s.cols, step, s.dst_padding, fence);
    Plane src(rng, s.src_padding < 0 ? 1 : s.rows, s.src_padding < 0 ? 1 : s.cols, step,
              std::max(s.src_padding, 0), fence);
    Plane mask(rng, s.mask_padding < 0 ? 0 : s.rows, s.cols, 1, std::max(s.mask_padding, 0), fence);
    const int src_stride = s.src_padding < 0 ? 0 : src.stride;
    const std::uint8_t *mask_start = s.mask_padding < 0 ? nullptr : mask.memory.data();

    // Every pixel alone: one row of one column, at its own place in copies of the streams.
    std::vector<std::uint8_t> want = dst.bytes();
    for (int r = 0; r < s.rows; ++r) {
      for (int c = 0; c < s.cols; ++c) {
        std::uint8_t *pixel = want.data() + r * dst.stride + c * step;
        const std::uint8_t *from = src.memory.data() + (src_stride ? r * src.stride + c * step : 0);
        const std::uint8_t *m = mask_start ? mask_start + r * mask.stride + c : nullptr;
        Shape one = s;
        one.rows = one.cols = 1;
        op.composite(call(one, pixel, step, from, step, m, 1));
      }
    }
    op.composite(call(s, dst.memory.data(), dst.stride, src.memory.data(), src_stride, mask_start, mask.stride));
    EXPECT_EQ(dst.bytes(), want);  // the padding between rows included: untouched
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

TEST(Shapes, NoRowsOrNoColumnsTouchNothing) {
  const testsupport::NoAccessPage nothing;
  const PallemoCompositeOp op = make_op(Layout::kBgra, 0);
  for (const auto &[rows, cols] : {std::pair{0, 64}, {64, 0}, {-1, 64}, {64, -1}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << cols);
    Shape s{"", Layout::kBgra, rows, cols, 0, 0, 0, 1.0f, ""};
    op.composite(call(s, nothing.data(), 256, nothing.data(), 256, nothing.data(), 64));
  }
}

// Krita composites a layer's tiles on several threads with one op: no call may disturb another.
TEST(Threads, OneOpOnManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 30, kSide = 64;
  const PallemoCompositeOp op = make_op(Layout::kBgra, 1);
  testsupport::Rng rng(5);
  const auto src = rng.bytes(kSide * kSide * 4), mask = rng.bytes(kSide * kSide), dst = rng.bytes(kSide * kSide * 4);
  const Shape s{"", Layout::kBgra, kSide, kSide, 0, 0, 0, 0.75f, ""};
  auto want = dst;
  op.composite(call(s, want.data(), kSide * 4, src.data(), kSide * 4, mask.data(), kSide));
  std::atomic<int> ready{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        auto tile = dst;
        op.composite(call(s, tile.data(), kSide * 4, src.data(), kSide * 4, mask.data(), kSide));
        if (tile != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
