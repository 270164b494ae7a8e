// The fast kernels' bodies, written once over a vector-ops type that each ISA file supplies.
//
// A block is Ops::kPixels pixels: 16 per 128-bit lane, and on a two-lane ISA lane 0 holds pixels
// 0-15 and lane 1 pixels 16-31, so every operation stays inside its lane and a sample vector
// holds the block's pixels in order. Samples are deinterleaved into one vector per channel,
// worked on as 16-bit lanes, and interleaved back.
//
// Memory: a block loads whole pixels, including the bytes between samples of a 2- or 4-byte
// pixel, whose values never reach a result. The last such byte of a span lies past its last
// sample, so on those layouts a block only runs while one more pixel follows it. Stores cover
// exactly the samples the formulas assign: packed layouts and merge's output get whole vectors,
// 2- and 4-byte canvases a store per pixel, "niti" only the pixels it blackens, and a "gray"
// block whose alpha is all 0 nothing at all (the canvas already holds its result). Every pixel a
// block cannot take goes to the scalar helper of pixel.h, so edges match the scalar kernels by
// construction.
//
// Each block reads all of its pixels before it stores one. That keeps blend with src == dst, and
// merge with out over src or dst at the same stride, equal to the pixel-by-pixel walk: no pixel
// reads bytes that an earlier pixel wrote.
//
// Include only into an ISA file, inside no namespace. Everything here is either static or
// instantiated with that file's own ops type, which lives in an unnamed namespace, so no copy is
// ever shared between files built for different ISAs.
#ifndef PALLEMO_COMPOSE_FAST_BODY_H
#define PALLEMO_COMPOSE_FAST_BODY_H

#include <cstddef>
#include <cstdint>

#include "pixel.h"
#include "span.h"

namespace pallemo {
namespace fast {

// Pixel layouts with a fast path: samples per pixel and bytes per pixel. An alpha stream whose
// stride is the pixel size lies inside the pixels, right after the samples.
template <unsigned kSamples, unsigned kBytes>
struct Layout {
  static constexpr unsigned samples = kSamples, bytes = kBytes;
  // A block reading whole pixels of a layout with a byte after the samples would read the last
  // pixel's, past the span: such a block needs one more pixel behind it.
  static constexpr std::size_t slack = kBytes > kSamples ? 1 : 0;
};
using Mono = Layout<1, 1>;
using MonoX = Layout<1, 2>;
using Bgr = Layout<3, 3>;
using BgrX = Layout<3, 4>;

// One block's pixels deinterleaved: c[0..samples) the samples, x the byte after them (2- and
// 4-byte layouts only).
template <class Ops>
struct Px {
  typename Ops::V c[3];
  typename Ops::V x;
  typename Ops::V raw[3];  // the three vectors a lane of blue-green-red pixels was loaded as
};

// Even and odd bytes of two vectors, in order: the deinterleaving step of 2- and 4-byte pixels.
template <class Ops, class V>
inline V evens(V a, V b) {
  const V low = Ops::splat16(0x00ff);
  return Ops::pack16(Ops::and_(a, low), Ops::and_(b, low));
}
template <class Ops, class V>
inline V odds(V a, V b) {
  return Ops::pack16(Ops::template srl16<8>(a), Ops::template srl16<8>(b));
}

template <class Ops, class L>
inline Px<Ops> load_px(const std::uint8_t *p) {
  using V = typename Ops::V;
  constexpr std::size_t lane = 16 * L::bytes;  // bytes of one lane's 16 pixels
  Px<Ops> px;
  if constexpr (L::bytes == 1) {
    px.c[0] = Ops::load(p, lane);
  } else if constexpr (L::bytes == 2) {
    const V v0 = Ops::load(p, lane), v1 = Ops::load(p + 16, lane);
    px.c[0] = evens<Ops>(v0, v1);
    px.x = odds<Ops>(v0, v1);
  } else if constexpr (L::bytes == 3) {
    for (int k = 0; k < 3; ++k) px.raw[k] = Ops::load(p + 16 * k, lane);
    Ops::split3(px.raw[0], px.raw[1], px.raw[2], px.c);  // optimised away where only luma is used
  } else {
    const V v0 = Ops::load(p, lane), v1 = Ops::load(p + 16, lane);
    const V v2 = Ops::load(p + 32, lane), v3 = Ops::load(p + 48, lane);
    const V e0 = evens<Ops>(v0, v1), e1 = evens<Ops>(v2, v3);  // blue, red
    const V o0 = odds<Ops>(v0, v1), o1 = odds<Ops>(v2, v3);    // green, fourth byte
    px.c[0] = evens<Ops>(e0, e1);
    px.c[1] = evens<Ops>(o0, o1);
    px.c[2] = odds<Ops>(e0, e1);
    px.x = odds<Ops>(o0, o1);
  }
  return px;
}

// Four planes interleaved into 4-byte pixels: merge's blue-green-red-alpha output.
template <class Ops, class V>
inline void store_quads(std::uint8_t *p, V b, V g, V r, V a) {
  const V bg_lo = Ops::unpacklo8(b, g), bg_hi = Ops::unpackhi8(b, g);
  const V ra_lo = Ops::unpacklo8(r, a), ra_hi = Ops::unpackhi8(r, a);
  Ops::store(p, 64, Ops::unpacklo16(bg_lo, ra_lo));
  Ops::store(p + 16, 64, Ops::unpackhi16(bg_lo, ra_lo));
  Ops::store(p + 32, 64, Ops::unpacklo16(bg_hi, ra_hi));
  Ops::store(p + 48, 64, Ops::unpackhi16(bg_hi, ra_hi));
}

// Two planes interleaved into 2-byte pixels: merge's mono-alpha output.
template <class Ops, class V>
inline void store_pairs(std::uint8_t *p, V v, V a) {
  Ops::store(p, 32, Ops::unpacklo8(v, a));
  Ops::store(p + 16, 32, Ops::unpackhi8(v, a));
}

// Two bytes copied as one 16-bit access: a fixed-size builtin copy, which compilers emit as one
// load and one store, never as a library call.
static inline void copy2(std::uint8_t *to, const std::uint8_t *from) { __builtin_memcpy(to, from, 2); }

// The samples of pixel j of a block, from `t`, the block's pixels packed at L::bytes (2- and
// 4-byte layouts, whose byte after the samples must stay untouched).
template <class L>
static inline void store_samples(std::uint8_t *d, const std::uint8_t *t, std::size_t j) {
  if constexpr (L::samples == 1) {
    d[j * L::bytes] = t[j * L::bytes];
  } else {
    copy2(d + j * L::bytes, t + j * L::bytes);
    d[j * L::bytes + 2] = t[j * L::bytes + 2];
  }
}

// The samples of a block written back to the canvas: whole vectors where the pixels are packed,
// one store per pixel where a byte between pixels must stay untouched.
template <class Ops, class L>
inline void store_canvas(std::uint8_t *d, const typename Ops::V *c) {
  if constexpr (L::bytes == 1) {
    Ops::store(d, 16, c[0]);
  } else if constexpr (L::bytes == 3) {
    typename Ops::V v[3];
    Ops::join3(c, v);
    for (int k = 0; k < 3; ++k) Ops::store(d + 16 * k, 48, v[k]);
  } else {
    alignas(32) std::uint8_t t[L::bytes * Ops::kPixels];
    if constexpr (L::bytes == 2) store_pairs<Ops>(t, c[0], Ops::zero());
    else store_quads<Ops>(t, c[0], c[1], c[2], Ops::zero());
#pragma GCC unroll 16
    for (std::size_t j = 0; j < Ops::kPixels; ++j) store_samples<L>(d, t, j);
  }
}

// Zeros into the samples of the pixels whose bits are set, and no other byte.
template <class Ops, class L>
inline void blacken(std::uint8_t *d, std::uint32_t bits) {
  static const std::uint8_t zeros[L::bytes * Ops::kPixels] = {};
  if (bits == Ops::kAllPixels) {
    if constexpr (L::bytes == 1 || L::bytes == 3) {
      for (unsigned k = 0; k < L::bytes; ++k) Ops::store(d + 16 * k, 16 * L::bytes, Ops::zero());
    } else {
#pragma GCC unroll 16
      for (std::size_t j = 0; j < Ops::kPixels; ++j) store_samples<L>(d, zeros, j);
    }
    return;
  }
  for (; bits != 0; bits &= bits - 1) store_samples<L>(d, zeros, std::size_t(__builtin_ctz(bits)));
}

// 16-bit lanes of the low and high half of each 16-pixel lane.
template <class Ops, class V>
inline V lo16(V v) { return Ops::unpacklo8(v, Ops::zero()); }
template <class Ops, class V>
inline V hi16(V v) { return Ops::unpackhi8(v, Ops::zero()); }

// n / 255 for n <= 65535, exactly: (n * 0x8081) >> 23.
template <class Ops, class V>
inline V div255(V n) {
  return Ops::template srl16<7>(Ops::mulhi16(n, Ops::splat16(0x8081)));
}

// Luminance (29 b + 150 g + 77 r) >> 8 of one half's 16-bit lanes, from blue and red byte pairs
// (one multiply-add of unsigned bytes by signed weights: at most 27030) and green widened; the
// sum is at most 65280, so it fits 16 unsigned bits.
template <class Ops, class V>
inline V luma16(V blue_red, V g) {
  const V br = Ops::maddubs(blue_red, Ops::splat16(29 | 77 << 8));
  return Ops::template srl16<8>(Ops::add16(br, Ops::mul16(g, Ops::splat16(150))));
}

template <class Ops, class L>
inline typename Ops::V luma(const Px<Ops> &px) {
  if constexpr (L::samples == 1) {
    return px.c[0];
  } else if constexpr (L::bytes == 3) {
    // Straight from the loaded vectors: fewer shuffles than splitting the channels first.
    typename Ops::V br[2], g[2];
    for (int h = 0; h < 2; ++h) Ops::luma_operands3(px.raw, h, &br[h], &g[h]);
    return Ops::pack16(luma16<Ops>(br[0], g[0]), luma16<Ops>(br[1], g[1]));
  } else {
    return Ops::pack16(luma16<Ops>(Ops::unpacklo8(px.c[0], px.c[2]), lo16<Ops>(px.c[1])),
                       luma16<Ops>(Ops::unpackhi8(px.c[0], px.c[2]), hi16<Ops>(px.c[1])));
  }
}

// 0xff where v < a, unsigned: a - v saturates to 0 exactly where v >= a.
template <class Ops, class V>
inline V below(V v, V a) {
  return Ops::andnot(Ops::eq8(Ops::subs8(a, v), Ops::zero()), Ops::splat8(0xff));
}

// A bit per pixel, set where v < a: the complement of where a - v saturates to 0.
template <class Ops, class V>
inline std::uint32_t below_bits(V v, V a) {
  return ~Ops::mask8(Ops::eq8(Ops::subs8(a, v), Ops::zero())) & Ops::kAllPixels;
}

// Whether every pixel's value in v is x.
template <class Ops, class V>
inline bool all_equal(V v, std::uint8_t x) {
  return Ops::mask8(Ops::eq8(v, Ops::splat8(x))) == Ops::kAllPixels;
}

// One alpha stream of a fast span: stride 0 (one sample), 1 (packed) or the pixel size (inside
// the pixels, after the samples).
template <class Ops>
struct Alpha {
  using V = typename Ops::V;
  addr_t first, stride;
  V fixed;
  explicit Alpha(addr_t a, addr_t s) : first(a), stride(s), fixed(Ops::splat8(s == 0 ? *bytes_at(a) : 0)) {}
  V at(std::size_t i, const V &inside) const {
    if (stride == 0) return fixed;
    if (stride == 1) return Ops::load(bytes_at(first + i), 16);
    return inside;
  }
  std::uint8_t scalar(std::size_t i) const { return *bytes_at(first + i * stride); }
};

// Pixels a fast span holds: the dispatcher checked that the walk takes exactly this many.
static inline std::size_t pixels(addr_t src, addr_t end, addr_t step) { return (end - src) / step; }

// Blocks a span of n pixels takes whole, in pixels: what is left goes to the scalar helper.
template <class Ops, class L>
inline std::size_t block_pixels(std::size_t n) {
  constexpr std::size_t P = Ops::kPixels;
  return n < P + L::slack ? 0 : (n - L::slack) / P * P;
}

// blend "gray" / "niti" over a whole fast span.
template <class Ops, class L>
void blend_gray(const BlendSpan &s) {
  using V = typename Ops::V;
  const std::size_t n = pixels(s.src, s.end, s.step), whole = block_pixels<Ops, L>(n);
  const Alpha<Ops> alpha(s.alpha, s.alpha_step);
  std::size_t i = 0;
  for (; i < whole; i += Ops::kPixels) {
    std::uint8_t *d = bytes_at(s.dst + i * L::bytes);
    const Px<Ops> layer = load_px<Ops, L>(bytes_at(s.src + i * L::bytes));
    const V a8 = alpha.at(i, layer.x), l8 = luma<Ops, L>(layer);
    // Early outs, exactly the formula's results: alpha 0 leaves the canvas as it is (nothing
    // need be stored), alpha 255 gives L.
    if (all_equal<Ops>(a8, 0)) continue;
    if (all_equal<Ops>(a8, 255)) {
      const V grey[3] = {l8, l8, l8};
      store_canvas<Ops, L>(d, grey);
      continue;
    }
    const V a[2] = {lo16<Ops>(a8), hi16<Ops>(a8)};
    const V l[2] = {lo16<Ops>(l8), hi16<Ops>(l8)};
    V al[2], na[2];  // a * L and 255 - a
    for (int h = 0; h < 2; ++h) {
      al[h] = Ops::mul16(a[h], l[h]);
      na[h] = Ops::sub16(Ops::splat16(255), a[h]);
    }
    // (a L + x (255 - a)) / 255: the sum is at most 65025.
    if constexpr (L::bytes == 3) {
      // Packed blue-green-red stays interleaved: a L and 255 - a are spread over the samples.
      for (int k = 0; k < 3; ++k) {
        const V x8 = Ops::load(d + 16 * k, 48), x[2] = {lo16<Ops>(x8), hi16<Ops>(x8)};
        V q[2];
        for (int h = 0; h < 2; ++h)
          q[h] = div255<Ops>(Ops::add16(Ops::spread3(al, k, h), Ops::mul16(x[h], Ops::spread3(na, k, h))));
        Ops::store(d + 16 * k, 48, Ops::pack16(q[0], q[1]));
      }
      continue;
    }
    const Px<Ops> canvas = load_px<Ops, L>(d);
    V out[3];
    for (unsigned k = 0; k < L::samples; ++k) {
      const V x[2] = {lo16<Ops>(canvas.c[k]), hi16<Ops>(canvas.c[k])};
      V q[2];
      for (int h = 0; h < 2; ++h) q[h] = div255<Ops>(Ops::add16(al[h], Ops::mul16(x[h], na[h])));
      out[k] = Ops::pack16(q[0], q[1]);
    }
    store_canvas<Ops, L>(d, out);
  }
  for (; i < n; ++i) {
    std::uint8_t *d = bytes_at(s.dst + i * L::bytes);
    const std::uint8_t *p = bytes_at(s.src + i * L::bytes);
    if constexpr (L::samples == 1) blend_gray_mono_px(d, p, alpha.scalar(i));
    else blend_gray_bgr_px(d, p, alpha.scalar(i));
  }
}

template <class Ops, class L>
void blend_niti(const BlendSpan &s) {
  const std::size_t n = pixels(s.src, s.end, s.step), whole = block_pixels<Ops, L>(n);
  const Alpha<Ops> alpha(s.alpha, s.alpha_step);
  std::size_t i = 0;
  for (; i < whole; i += Ops::kPixels) {
    const Px<Ops> layer = load_px<Ops, L>(bytes_at(s.src + i * L::bytes));
    const std::uint32_t black = below_bits<Ops>(luma<Ops, L>(layer), alpha.at(i, layer.x));
    if (black != 0) blacken<Ops, L>(bytes_at(s.dst + i * L::bytes), black);
  }
  for (; i < n; ++i) {
    std::uint8_t *d = bytes_at(s.dst + i * L::bytes);
    const std::uint8_t *p = bytes_at(s.src + i * L::bytes);
    if constexpr (L::samples == 1) blend_niti_mono_px(d, p, alpha.scalar(i));
    else blend_niti_bgr_px(d, p, alpha.scalar(i));
  }
}

// merge over a whole fast span; out is packed at samples + 1 bytes a pixel.
template <class Ops, class L, class Block>
void merge_span(const MergeSpan &s, Block block) {
  using V = typename Ops::V;
  constexpr std::size_t out_bytes = L::samples + 1;
  const std::size_t n = pixels(s.src, s.end, s.step), whole = block_pixels<Ops, L>(n);
  const Alpha<Ops> src_alpha(s.src_alpha, s.src_alpha_step), dst_alpha(s.dst_alpha, s.dst_alpha_step);
  std::size_t i = 0;
  for (; i < whole; i += Ops::kPixels) {
    const Px<Ops> upper = load_px<Ops, L>(bytes_at(s.src + i * L::bytes));
    const Px<Ops> lower = load_px<Ops, L>(bytes_at(s.dst + i * L::bytes));
    V out[4];
    block(upper, lower, src_alpha.at(i, upper.x), dst_alpha.at(i, lower.x), out);
    std::uint8_t *o = bytes_at(s.out + i * out_bytes);
    if constexpr (L::samples == 1) store_pairs<Ops>(o, out[0], out[1]);
    else store_quads<Ops>(o, out[0], out[1], out[2], out[3]);
  }
  for (; i < n; ++i) {
    std::uint8_t *o = bytes_at(s.out + i * out_bytes);
    const std::uint8_t *p = bytes_at(s.src + i * L::bytes), *q = bytes_at(s.dst + i * L::bytes);
    const std::uint8_t as = src_alpha.scalar(i), ad = dst_alpha.scalar(i);
    if constexpr (L::samples == 1) block.mono_px(o, p, q, as, ad);
    else block.bgr_px(o, p, q, as, ad);
  }
}

// merge "niti": black where L < As, otherwise the lower pixel; out[samples] is the alpha.
template <class Ops, class L>
struct MergeNiti {
  using V = typename Ops::V;
  void operator()(const Px<Ops> &upper, const Px<Ops> &lower, V as, V ad, V *out) const {
    const V black = below<Ops>(luma<Ops, L>(upper), as);
    for (unsigned k = 0; k < L::samples; ++k) out[k] = Ops::andnot(black, lower.c[k]);
    out[L::samples] = Ops::or_(black, ad);
  }
  static void mono_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_niti_mono_px(o, s, d, as, ad);
  }
  static void bgr_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_niti_bgr_px(o, s, d, as, ad);
  }
};

// merge "gray" in 16-bit lanes, the divisions by 255 and by Ao exact:
//   m = Ad (255 - As), k = m / 255, j = m - 255 k, so Ao = As + k and
//   X Ad (255 - As) / 255 = X k + (X j) / 255, every product at most 65025;
//   C = N / Ao with N = L As + that < 2^18, in single precision as N times r, where
//   r = (1 + 2^-18) / Ao is one division a pixel for all its channels. Each rounding is off by
//   at most 2^-23 of its value in any rounding mode, so N r lies above N / Ao (truncation never
//   falls below an exact quotient) and exceeds it by less than N 2^-17.9 / Ao < 1 / Ao, the
//   least distance from a quotient that is not whole to the next integer: truncating N r gives
//   exactly N / Ao truncated. The exhaustive tests check every operand.
// As = 0 gives Ao = Ad and C = X through the same formula; Ao = 0 (both alphas 0) divides by 1
// instead, and C takes X.
template <class Ops, class L>
struct MergeGray {
  using V = typename Ops::V;
  void operator()(const Px<Ops> &upper, const Px<Ops> &lower, V as8, V ad8, V *out) const {
    const V l8 = luma<Ops, L>(upper);
    // Early outs, exactly the formula's results: As = 0 gives the lower pixel and Ad, As = 255
    // gives L with Ao = 255.
    if (all_equal<Ops>(as8, 0)) {
      for (unsigned c = 0; c < L::samples; ++c) out[c] = lower.c[c];
      out[L::samples] = ad8;
      return;
    }
    if (all_equal<Ops>(as8, 255)) {
      for (unsigned c = 0; c < L::samples; ++c) out[c] = l8;
      out[L::samples] = as8;
      return;
    }
    V ao[2], k[2], j[2], al[2], none[2];
    typename Ops::F reciprocal[2][2];
    for (int h = 0; h < 2; ++h) {
      const V as = h ? hi16<Ops>(as8) : lo16<Ops>(as8), ad = h ? hi16<Ops>(ad8) : lo16<Ops>(ad8);
      const V l = h ? hi16<Ops>(l8) : lo16<Ops>(l8);
      const V m = Ops::mul16(ad, Ops::sub16(Ops::splat16(255), as));
      k[h] = div255<Ops>(m);
      j[h] = Ops::sub16(m, Ops::mul16(k[h], Ops::splat16(255)));
      ao[h] = Ops::add16(as, k[h]);
      al[h] = Ops::mul16(l, as);
      none[h] = Ops::eq16(ao[h], Ops::zero());
      const V one_up = Ops::max16(ao[h], Ops::splat16(1));
      const typename Ops::F scale = Ops::splat_float(1.0f + 1.0f / 262144.0f);  // 1 + 2^-18
      reciprocal[h][0] = Ops::div(scale, Ops::to_float(Ops::unpacklo16(one_up, Ops::zero())));
      reciprocal[h][1] = Ops::div(scale, Ops::to_float(Ops::unpackhi16(one_up, Ops::zero())));
    }
    for (unsigned c = 0; c < L::samples; ++c) {
      V q[2];
      for (int h = 0; h < 2; ++h) {
        const V x = h ? hi16<Ops>(lower.c[c]) : lo16<Ops>(lower.c[c]);
        const V t = Ops::add16(Ops::mul16(x, k[h]), div255<Ops>(Ops::mul16(x, j[h])));
        const V quot[2] = {
            quotient(Ops::unpacklo16(al[h], Ops::zero()), Ops::unpacklo16(t, Ops::zero()), reciprocal[h][0]),
            quotient(Ops::unpackhi16(al[h], Ops::zero()), Ops::unpackhi16(t, Ops::zero()), reciprocal[h][1])};
        // packs saturates at 32767 and pack16 at 255: together they are the clamp.
        const V c16 = Ops::pack32(quot[0], quot[1]);
        q[h] = Ops::or_(Ops::andnot(none[h], c16), Ops::and_(none[h], x));
      }
      out[c] = Ops::pack16(q[0], q[1]);
    }
    out[L::samples] = Ops::pack16(ao[0], ao[1]);
  }
  // (a + b) / d, truncated, for 32-bit lanes a + b < 2^18, d in 1..255 and r = (1 + 2^-18) / d.
  static V quotient(V a, V b, typename Ops::F r) {
    return Ops::truncate(Ops::mul(Ops::to_float(Ops::add32(a, b)), r));
  }
  static void mono_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_gray_mono_px(o, s, d, as, ad);
  }
  static void bgr_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_gray_bgr_px(o, s, d, as, ad);
  }
};

template <class Ops, class L>
void merge_niti(const MergeSpan &s) { merge_span<Ops, L>(s, MergeNiti<Ops, L>()); }
template <class Ops, class L>
void merge_gray(const MergeSpan &s) { merge_span<Ops, L>(s, MergeGray<Ops, L>()); }

}  // namespace fast
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_FAST_BODY_H
