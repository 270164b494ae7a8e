#include "pallemo_composite_op.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pallemo_krita {
namespace {

// Pixels composed per module call. Krita calls ops on tiles from many threads at once, so every
// buffer lives on the stack of the call that uses it.
constexpr std::uint32_t kPiece = 256;

// Which channels the op writes, from Krita's flags (one bit a byte of the pixel, in memory order;
// empty means all).
struct Channels {
  bool all = true;
  bool alpha_locked = false;
  bool on[4] = {true, true, true, true};
};

Channels channels_from(const QBitArray &flags, int bytes) {
  Channels c;
  if (flags.isEmpty()) return c;
  for (int i = 0; i < bytes; ++i) {
    c.on[i] = flags.testBit(i);
    c.all = c.all && c.on[i];
  }
  c.alpha_locked = !c.on[bytes - 1];
  return c;
}

}  // namespace

// One piece of a row: where its pixels are and how they are to be composed.
struct PallemoCompositeOp::Span {
  std::uint8_t *dst;
  const std::uint8_t *src;
  bool one_src_pixel;          // Krita's source row stride 0: one colour for every pixel
  const std::uint8_t *mask;    // one byte a pixel, or null
  std::uint8_t opacity;
  float unit_opacity;          // as Krita handed it, for AlphaArithmetic::kFloat
  Channels channels;
  std::uint32_t count;
};

PallemoCompositeOp::PallemoCompositeOp(const KoColorSpace *cs, const QString &id, const QString &category,
                                       const BlendFunction &function, Layout layout,
                                       AlphaRounding rounding, AlphaArithmetic arithmetic)
    : KoCompositeOp(cs, id, category),
      function_(function),
      channels_(layout == Layout::kBgra ? 3 : 1),
      step_(layout == Layout::kBgra ? 4 : 2),
      rounding_(rounding),
      arithmetic_(arithmetic) {}

void PallemoCompositeOp::composite(const KoCompositeOp::ParameterInfo &params) const {
  // The counts are signed: a negative one would turn into billions of columns below.
  if (params.rows <= 0 || params.cols <= 0) return;
  // Krita hands opacity as a float of its 8-bit value / 255; its ops scale it back the same way.
  const std::uint8_t opacity = pallemo_hostkit::opacity_from_unit(params.opacity);
  const Channels channels = channels_from(params.channelFlags, int(step_));
  const bool one_src_pixel = params.srcRowStride == 0;
  const bool full = arithmetic_ == AlphaArithmetic::kFloat ? params.opacity == 1.0f : opacity == 255;
  if (channels.all && !params.maskRowStart && full && !one_src_pixel) {
    merge_rows(params);
    return;
  }
  for (qint32 row = 0; row < params.rows; ++row) {
    std::uint8_t *dst = params.dstRowStart + std::ptrdiff_t(row) * params.dstRowStride;
    const std::uint8_t *src = params.srcRowStart + std::ptrdiff_t(row) * params.srcRowStride;
    const std::uint8_t *mask =
        params.maskRowStart ? params.maskRowStart + std::ptrdiff_t(row) * params.maskRowStride : nullptr;
    for (std::uint32_t x = 0; x < std::uint32_t(params.cols); x += kPiece) {
      const std::uint32_t n = std::min(kPiece, std::uint32_t(params.cols) - x);
      compose_span({dst + x * step_, one_src_pixel ? src : src + x * step_, one_src_pixel,
                    mask ? mask + x : nullptr, opacity, params.opacity, channels, n});
    }
  }
}

void PallemoCompositeOp::merge_rows(const KoCompositeOp::ParameterInfo &params) const {
  // Rows that follow one another in both layers (a whole tile, as Krita lays tiles out) are one
  // run, and a run of any length is one call: merge reads the layer's own alpha in place and
  // writes over the lower row itself, at the packed pixel size.
  std::int64_t rows = params.rows, cols = params.cols;
  const std::int64_t row_bytes = cols * step_;
  if (params.dstRowStride == row_bytes && params.srcRowStride == row_bytes && rows * cols <= INT32_MAX) {
    cols *= rows;
    rows = 1;
  }
  const std::int32_t step = std::int32_t(step_);
  for (std::int64_t row = 0; row < rows; ++row) {
    std::uint8_t *dst = params.dstRowStart + std::ptrdiff_t(row) * params.dstRowStride;
    const std::uint8_t *src = params.srcRowStart + std::ptrdiff_t(row) * params.srcRowStride;
    function_.merge(dst, src, dst, src + channels_, dst + channels_, step_, step, step, channels_,
                    std::uint32_t(cols), function_.index);
  }
}

void PallemoCompositeOp::compose_span(const Span &s) const {
  const std::uint32_t step = step_, n = s.count;
  const std::int32_t alpha_at = channels_;  // alpha follows the colour samples
  // One source colour for the whole span: laid out n times, since `step` is shared with dst.
  std::uint8_t one_colour[kPiece * 4];
  const std::uint8_t *src = s.src;
  if (s.one_src_pixel) {
    for (std::uint32_t i = 0; i < n; ++i) std::memcpy(one_colour + i * step, s.src, step);
    src = one_colour;
  }
  // The upper alpha Krita's Normal op would use: the layer's alpha scaled by opacity and mask.
  std::uint8_t alpha[kPiece];
  const std::uint8_t *upper_alpha = src + alpha_at;
  std::int32_t upper_alpha_step = std::int32_t(step);
  if (arithmetic_ == AlphaArithmetic::kFloat && (s.mask || s.unit_opacity != 1.0f)) {
    // In the order Krita 5.2's Normal multiplies, rounded as its conversion rounds (to nearest,
    // ties to even, the default rounding mode).
    for (std::uint32_t i = 0; i < n; ++i) {
      float a = float(src[i * step + std::uint32_t(alpha_at)]);
      a *= s.unit_opacity;
      if (s.mask) a *= float(s.mask[i]) * (1.0f / 255.0f);
      alpha[i] = std::uint8_t(std::clamp(std::lrint(a), 0L, 255L));
    }
    upper_alpha = alpha;
    upper_alpha_step = 1;
  } else if (arithmetic_ == AlphaArithmetic::kInteger && (s.mask || s.opacity != 255)) {
    const pallemo_hostkit::Coverage coverage{s.opacity, rounding_};
    for (std::uint32_t i = 0; i < n; ++i) {
      const unsigned a = src[i * step + std::uint32_t(alpha_at)];
      alpha[i] = s.mask ? coverage.apply(a, s.mask[i]) : coverage.apply(a);
    }
    upper_alpha = alpha;
    upper_alpha_step = 1;
  }
  if (s.channels.all) {
    // Written over the lower row itself: out may be dst at the packed pixel size.
    function_.merge(s.dst, src, s.dst, upper_alpha, s.dst + alpha_at, step, upper_alpha_step,
                    std::int32_t(step), channels_, n, function_.index);
    return;
  }
  // Some channels switched off. As in Krita's own ops, a transparent lower pixel is cleared first,
  // and the switched-off channels keep the lower layer's bytes.
  for (std::uint32_t i = 0; i < n; ++i)
    if (s.dst[i * step + std::uint32_t(alpha_at)] == 0) std::memset(s.dst + i * step, 0, step);
  std::uint8_t out[kPiece * 4];
  if (s.channels.alpha_locked) {
    // The lower alpha stays, so the colour is laid on as onto an opaque canvas (Krita's ops do the
    // same): blend onto a copy of the lower row.
    std::memcpy(out, s.dst, std::size_t(n) * step);
    function_.blend(out, src, upper_alpha, step, upper_alpha_step, channels_, n, function_.index);
  } else {
    function_.merge(out, src, s.dst, upper_alpha, s.dst + alpha_at, step, upper_alpha_step,
                    std::int32_t(step), channels_, n, function_.index);
  }
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t k = 0; k < step; ++k)
      if (s.channels.on[k]) s.dst[i * step + k] = out[i * step + k];
}

}  // namespace pallemo_krita
