// Per-pixel formulas of both blend functions: the one place each piece of arithmetic is written.
// Scalar kernels apply them along a span; fast kernels use them for the pixels they leave over, so
// every path agrees with these bit for bit. Samples are widened to 32 bits before any product and
// every division truncates.
//
// Each helper reads every sample it depends on before it stores one, so a canvas or output that is
// the very buffer it reads from gives the same result as separate buffers.
//
// Static linkage on purpose: a file compiled with wider ISA flags gets its own copy, and the linker
// can never pick that copy for a file that must run on any CPU.
#ifndef PALLEMO_COMPOSE_PIXEL_H
#define PALLEMO_COMPOSE_PIXEL_H

#include <cstdint>

namespace pallemo {

// Luminance of a blue, green, red pixel: (29 b + 150 g + 77 r) / 256. The weights add up to 256,
// so the result is 0 to 255; a grey pixel's luminance is its sample.
static inline std::uint32_t luma_bgr(const std::uint8_t *p) {
  return (29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8;
}

// Layer value v over canvas value x with alpha a: (a v + x (255 - a)) / 255, never above 255.
static inline std::uint8_t mix_over(std::uint32_t v, std::uint32_t x, std::uint32_t a) {
  return static_cast<std::uint8_t>((a * v + x * (255u - a)) / 255u);
}

// Union alpha of two layers: ((ad + as) 255 - ad as) / 255, at most 255, at least 1 when as >= 1.
static inline std::uint32_t union_alpha(std::uint32_t as, std::uint32_t ad) {
  return ((ad + as) * 255u - ad * as) / 255u;
}

// Upper value v with alpha as over lower value x with alpha ad, for union alpha ao >= 1:
// (v as + (x ad (255 - as)) / 255) / ao, the inner quotient truncated first, then clamped to 255.
static inline std::uint8_t mix_under(std::uint32_t v, std::uint32_t x, std::uint32_t as,
                                     std::uint32_t ad, std::uint32_t ao) {
  const std::uint32_t c = (v * as + x * ad * (255u - as) / 255u) / ao;
  return static_cast<std::uint8_t>(c > 255u ? 255u : c);
}

// blend "niti": a layer pixel darker than its alpha blackens the canvas pixel; otherwise the
// canvas pixel is not stored at all. Alpha 0 never blackens (nothing is below 0).
static inline void blend_niti_mono_px(std::uint8_t *d, const std::uint8_t *s, std::uint32_t a) {
  if (s[0] < a) d[0] = 0;
}

static inline void blend_niti_bgr_px(std::uint8_t *d, const std::uint8_t *s, std::uint32_t a) {
  if (luma_bgr(s) < a) {
    d[0] = 0;
    d[1] = 0;
    d[2] = 0;
  }
}

// blend "gray": the layer's luminance mixed over every canvas channel.
static inline void blend_gray_mono_px(std::uint8_t *d, const std::uint8_t *s, std::uint32_t a) {
  d[0] = mix_over(s[0], d[0], a);
}

static inline void blend_gray_bgr_px(std::uint8_t *d, const std::uint8_t *s, std::uint32_t a) {
  const std::uint32_t l = luma_bgr(s);
  const std::uint32_t d0 = d[0], d1 = d[1], d2 = d[2];
  d[0] = mix_over(l, d0, a);
  d[1] = mix_over(l, d1, a);
  d[2] = mix_over(l, d2, a);
}

// merge "niti": an upper pixel darker than its alpha gives opaque black; otherwise the lower
// pixel with its alpha.
static inline void merge_niti_mono_px(std::uint8_t *o, const std::uint8_t *s,
                                      const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
  const std::uint8_t lower = d[0];
  const bool black = s[0] < as;
  o[0] = black ? 0 : lower;
  o[1] = static_cast<std::uint8_t>(black ? 255u : ad);
}

static inline void merge_niti_bgr_px(std::uint8_t *o, const std::uint8_t *s,
                                     const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
  const std::uint8_t d0 = d[0], d1 = d[1], d2 = d[2];
  const bool black = luma_bgr(s) < as;
  o[0] = black ? 0 : d0;
  o[1] = black ? 0 : d1;
  o[2] = black ? 0 : d2;
  o[3] = static_cast<std::uint8_t>(black ? 255u : ad);
}

// merge "gray": the upper layer's luminance over the lower layer, alphas united. An upper alpha
// of 0 passes the lower pixel through; it is also what keeps ao (the divisor) at least 1.
static inline void merge_gray_mono_px(std::uint8_t *o, const std::uint8_t *s,
                                      const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
  const std::uint32_t v = s[0], x = d[0];
  if (as == 0) {
    o[0] = static_cast<std::uint8_t>(x);
    o[1] = static_cast<std::uint8_t>(ad);
    return;
  }
  const std::uint32_t ao = union_alpha(as, ad);
  o[0] = mix_under(v, x, as, ad, ao);
  o[1] = static_cast<std::uint8_t>(ao);
}

// With a lower alpha of 0 the mix reduces to the luminance itself, with the upper alpha.
static inline void merge_gray_bgr_px(std::uint8_t *o, const std::uint8_t *s,
                                     const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
  const std::uint32_t l = luma_bgr(s);
  const std::uint32_t d0 = d[0], d1 = d[1], d2 = d[2];
  if (as == 0) {
    o[0] = static_cast<std::uint8_t>(d0);
    o[1] = static_cast<std::uint8_t>(d1);
    o[2] = static_cast<std::uint8_t>(d2);
    o[3] = static_cast<std::uint8_t>(ad);
  } else if (ad == 0) {
    o[0] = static_cast<std::uint8_t>(l);
    o[1] = static_cast<std::uint8_t>(l);
    o[2] = static_cast<std::uint8_t>(l);
    o[3] = static_cast<std::uint8_t>(as);
  } else {
    const std::uint32_t ao = union_alpha(as, ad);
    o[0] = mix_under(l, d0, as, ad, ao);
    o[1] = mix_under(l, d1, as, ad, ao);
    o[2] = mix_under(l, d2, as, ad, ao);
    o[3] = static_cast<std::uint8_t>(ao);
  }
}

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_PIXEL_H
