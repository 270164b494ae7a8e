// 128-bit vector operations for the kernel bodies: SSE2, plus the blue-green-red formats where
// the including file is built for SSSE3. A vector holds one block of 16 pixels.
//
// Include only into an ISA file: the struct lives in an unnamed namespace, so each file that
// includes it gets its own copy, compiled with that file's flags.
#ifndef PALLEMO_COMPOSE_X86_SSE_OPS_H
#define PALLEMO_COMPOSE_X86_SSE_OPS_H

#include <emmintrin.h>
#ifdef __SSSE3__
#include <tmmintrin.h>
#endif

#include <cstddef>
#include <cstdint>

#include "../interleave.h"
#include "../shuffle3.h"
#include "../widened_ops.h"
#include "luma.h"
#include "sample_stores.h"

namespace pallemo {
namespace {

struct sse_ops : WidenedOps<sse_ops> {
  using V = __m128i;
  using F = __m128;
  struct Px {
    V c[3], after;
    V packed[3];  // a block of 3-byte pixels as loaded: the luminance is taken straight from it
  };
  static constexpr std::size_t kPixels = 16;
  static constexpr unsigned kBitStride = 1;
  static constexpr std::uint64_t kAllBits = 0xffff;
  static constexpr bool kMixPackedBgr = true;
  static constexpr bool kRegisterStores = true;  // 2- and 4-byte canvases: x86::store_planes_samples
  // Blend "niti" walks two words of blocks' bits side by side (blacken_words) on 2-byte pixels
  // only: on Zen 3 (SSE2) mono-alpha 1.07x to 1.09x as fast as one walk a block; mono random
  // rows ran at 0.96x to 0.97x (photo ones 1.28x), 4-byte ones (SSSE3) at 0.88x to 0.93x, and
  // 3-byte ones no faster.
  static constexpr bool two_walks(unsigned bytes) { return bytes == 2; }
  static constexpr bool kRcpEstimate = true;  // rcpps, refined by a Newton step (biased_reciprocal)
  static constexpr bool kPackedLuma = true;  // the luminance straight from loaded 3-byte pixels
#ifdef __SSSE3__
  static constexpr bool kMixPairs = true;  // blend "gray" mixes 3-byte pixels in byte pairs
#endif

  static V load(const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void store(std::uint8_t *p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  template <unsigned kBytes>
  static V load_part(const std::uint8_t *p, int k) { return load(p + 16 * k); }
  template <unsigned kBytes>
  static void store_part(std::uint8_t *p, int k, V v) { store(p + 16 * k, v); }
  static void load_bgr_parts(const std::uint8_t *p, V *v) {
    for (int k = 0; k < 3; ++k) v[k] = load(p + 16 * k);
  }
  static void store_bgr_parts(std::uint8_t *p, const V *v) {
    for (int k = 0; k < 3; ++k) store(p + 16 * k, v[k]);
  }

  template <unsigned kBytes>
  static void store_part_samples(std::uint8_t *p, int k, V v) { x86::store_vector_samples<kBytes>(p + 16 * k, v); }
  template <class Format>
  static void store_samples_scalar(std::uint8_t *p, const V *c) { x86::store_planes_samples<sse_ops, Format::bytes>(p, c); }

  static V zero() { return _mm_setzero_si128(); }
  static V splat8(std::uint8_t x) { return _mm_set1_epi8(static_cast<char>(x)); }
  static V splat16(std::uint16_t x) { return _mm_set1_epi16(static_cast<short>(x)); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }  // ~a & b
  static V select(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V not8(V v) { return _mm_xor_si128(v, splat8(0xff)); }

  // 0xff where v < a, unsigned: a - v saturates to 0 exactly where v >= a.
  static V below(V v, V a) { return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(a, v), zero()), splat8(0xff)); }
  static std::uint64_t pixel_bits(V mask) { return static_cast<std::uint32_t>(_mm_movemask_epi8(mask)); }
  static bool all_equal(V v, std::uint8_t x) { return all_equal(v, splat8(x)); }
  static bool all_equal(V v, V x) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, x)) == 0xffff; }
  // v, its value unknown to the compiler: kept in a register or on the stack, never built again.
  static V opaque(V v) {
    __asm__("" : "+x"(v));
    return v;
  }

  static V unpacklo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V unpacklo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V unpackhi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
  static V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V widen_lo(V v) { return _mm_unpacklo_epi8(v, zero()); }  // pixels 0-7 as 16-bit lanes
  static V widen_hi(V v) { return _mm_unpackhi_epi8(v, zero()); }  // pixels 8-15
  static V widen32_lo(V v) { return _mm_unpacklo_epi16(v, zero()); }
  static V widen32_hi(V v) { return _mm_unpackhi_epi16(v, zero()); }
  static V narrow16(V lo, V hi) { return _mm_packus_epi16(lo, hi); }
  static V narrow32(V lo, V hi) { return _mm_packs_epi32(lo, hi); }

  static V add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  static V mul16(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V max16(V a, V b) { return _mm_max_epi16(a, b); }  // signed: for values below 32768
  static V eq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  template <int kBits>
  static V srl16(V v) { return _mm_srli_epi16(v, kBits); }
  // (m - 1) / 255 = (m 257) >> 16 for 1 <= m <= 65026: the high half of one product.
  static V div255_up(V m) { return mulhi16(m, splat16(257)); }
  static V mulhi16(V a, V b) { return _mm_mulhi_epu16(a, b); }  // unsigned

  static F to_float(V v) { return _mm_cvtepi32_ps(v); }
  static F div(F a, F b) { return _mm_div_ps(a, b); }
  static F subf(F a, F b) { return _mm_sub_ps(a, b); }
  static F rcp(F v) { return _mm_rcp_ps(v); }  // within 1.5 2^-12 of 1 / v
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F splat_float(float x) { return _mm_set1_ps(x); }
  static V truncate(F v) { return _mm_cvttps_epi32(v); }

  template <class Format>
  static Px load_pixels(const std::uint8_t *p) {
#ifdef __SSSE3__
    if constexpr (Format::bytes == 4) return x86::load_quads<sse_ops>(p);
#endif
    if constexpr (Format::bytes != 3) return interleave::load_planes<sse_ops, Format::samples, Format::bytes>(p);
#ifdef __SSSE3__
    else return load_bgr(p);
#endif
  }
  static void store_pairs(std::uint8_t *p, V v, V a) { interleave::store_pairs<sse_ops>(p, v, a); }
  static void store_quads(std::uint8_t *p, V b, V g, V r, V a) { interleave::store_quads<sse_ops>(p, b, g, r, a); }

#ifdef __SSSE3__
  static V shuffle(V v, const shuffle3::Shuffle &s) {
    return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(s.b)));
  }
  static Px load_bgr(const std::uint8_t *p) {
    Px px{};
    load_bgr_parts(p, px.packed);
    shuffle3::split<sse_ops>(px.packed, px.c);  // optimised away where only the luminance is used
    return px;
  }
  static void store_bgr(std::uint8_t *p, const V *c) {
    V v[3];
    shuffle3::join<sse_ops>(c, v);
    store_bgr_parts(p, v);
  }
  static V spread3(const V *v, int k, int h) { return shuffle3::spread<sse_ops>(v, k, h); }
  // Unsigned bytes times signed bytes, adjacent products added into 16-bit lanes.
  static V maddubs(V u, V s) { return _mm_maddubs_epi16(u, s); }
  template <class Format>
  static V luma(const Px &px) { return x86::luma<sse_ops, Format>(px); }
#endif
};

}  // namespace
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_SSE_OPS_H
