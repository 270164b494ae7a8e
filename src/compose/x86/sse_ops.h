// 128-bit vector operations for the fast kernel bodies: SSE2, plus the blue-green-red shuffles
// where the including file is built for SSSE3. One lane of 16 pixels a vector.
//
// Include only into an ISA file: the struct lives in an unnamed namespace, so each file that
// includes it gets its own copy, compiled with that file's flags.
#ifndef PALLEMO_COMPOSE_X86_SSE_OPS_H
#define PALLEMO_COMPOSE_X86_SSE_OPS_H

#include <emmintrin.h>
#ifdef __SSSE3__
#include <tmmintrin.h>

#include "shuffle3.h"
#endif

#include <cstddef>
#include <cstdint>

namespace pallemo {
namespace {

struct sse_ops {
  using V = __m128i;
  using F = __m128;
  static constexpr std::size_t kPixels = 16;
  static constexpr std::uint32_t kAllPixels = 0xffff;

  // One lane: the lane stride (bytes between the lanes of a wider ISA) does not apply.
  static V load(const std::uint8_t *p, std::size_t) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static void store(std::uint8_t *p, std::size_t, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  }

  static V zero() { return _mm_setzero_si128(); }
  static V splat8(std::uint8_t x) { return _mm_set1_epi8(static_cast<char>(x)); }
  static V splat16(std::uint16_t x) { return _mm_set1_epi16(static_cast<short>(x)); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }  // ~a & b
  static V eq8(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  static V subs8(V a, V b) { return _mm_subs_epu8(a, b); }
  static std::uint32_t mask8(V v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

  static V unpacklo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V pack16(V lo, V hi) { return _mm_packus_epi16(lo, hi); }
  static V pack32(V lo, V hi) { return _mm_packs_epi32(lo, hi); }

  static V add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  static V mul16(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V mulhi16(V a, V b) { return _mm_mulhi_epu16(a, b); }
  static V max16(V a, V b) { return _mm_max_epi16(a, b); }  // signed: for values below 32768
  static V eq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  template <int kBits>
  static V srl16(V v) { return _mm_srli_epi16(v, kBits); }
  static V add32(V a, V b) { return _mm_add_epi32(a, b); }

  static F to_float(V v) { return _mm_cvtepi32_ps(v); }
  static F div(F a, F b) { return _mm_div_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F splat_float(float x) { return _mm_set1_ps(x); }
  static V truncate(F v) { return _mm_cvttps_epi32(v); }

#ifdef __SSSE3__
  // Unsigned bytes times signed bytes, adjacent products added into 16-bit lanes.
  static V maddubs(V u, V s) { return _mm_maddubs_epi16(u, s); }
  static V control(const x86::Shuffle &s) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(s.b));
  }
  // 16 blue-green-red pixels in three vectors to one vector per channel, and back.
  static void split3(V v0, V v1, V v2, V *c) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    for (int k = 0; k < 3; ++k)
      c[k] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, control(t.split[k][0])),
                                       _mm_shuffle_epi8(v1, control(t.split[k][1]))),
                          _mm_shuffle_epi8(v2, control(t.split[k][2])));
  }
  // Per-pixel 16-bit values (v[0] pixels 0-7, v[1] pixels 8-15) spread over half h of
  // interleaved vector k, one value a sample.
  static V spread3(const V *v, int k, int h) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    return _mm_shuffle_epi8(v[2 * k + h >= 3 ? 1 : 0], control(t.spread[k][h]));
  }
  // Half h of 16 blue-green-red pixels in three vectors as blue-red byte pairs and as green
  // widened to 16 bits, the operands of the luminance.
  static void luma_operands3(const V *v, int h, V *blue_red, V *green) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    *blue_red = _mm_or_si128(_mm_shuffle_epi8(v[h], control(t.blue_red[h][0])),
                             _mm_shuffle_epi8(v[h + 1], control(t.blue_red[h][1])));
    *green = _mm_or_si128(_mm_shuffle_epi8(v[h], control(t.green[h][0])),
                          _mm_shuffle_epi8(v[h + 1], control(t.green[h][1])));
  }
  static void join3(const V *c, V *v) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    for (int k = 0; k < 3; ++k)
      v[k] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c[0], control(t.join[0][k])),
                                       _mm_shuffle_epi8(c[1], control(t.join[1][k]))),
                          _mm_shuffle_epi8(c[2], control(t.join[2][k])));
  }
#endif
};

}  // namespace
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_SSE_OPS_H
