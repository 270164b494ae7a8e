// AVX2 kernels for every fast layout: two 16-pixel lanes a vector, lane 0 holding pixels 0-15
// and lane 1 pixels 16-31, so that the 128-bit lane-wise operations of AVX2 keep pixels in order.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "../fast_body.h"
#include "../kernels.h"
#include "shuffle3.h"

namespace pallemo {
namespace {

struct avx2_ops {
  using V = __m256i;
  using F = __m256;
  static constexpr std::size_t kPixels = 32;
  static constexpr std::uint32_t kAllPixels = 0xffffffffu;

  // Lane 0 from p, lane 1 from p + lane (the bytes of 16 pixels further on).
  static V load(const std::uint8_t *p, std::size_t lane) {
    if (lane == 16) return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + lane));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  static void store(std::uint8_t *p, std::size_t lane, V v) {
    if (lane == 16) return _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + lane), _mm256_extracti128_si256(v, 1));
  }

  static V zero() { return _mm256_setzero_si256(); }
  static V splat8(std::uint8_t x) { return _mm256_set1_epi8(static_cast<char>(x)); }
  static V splat16(std::uint16_t x) { return _mm256_set1_epi16(static_cast<short>(x)); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  static V eq8(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  static V subs8(V a, V b) { return _mm256_subs_epu8(a, b); }
  static std::uint32_t mask8(V v) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); }

  static V unpacklo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V pack16(V lo, V hi) { return _mm256_packus_epi16(lo, hi); }
  static V pack32(V lo, V hi) { return _mm256_packs_epi32(lo, hi); }

  static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V mul16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V mulhi16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
  static V max16(V a, V b) { return _mm256_max_epi16(a, b); }  // signed: for values below 32768
  static V eq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  template <int kBits>
  static V srl16(V v) { return _mm256_srli_epi16(v, kBits); }
  static V add32(V a, V b) { return _mm256_add_epi32(a, b); }

  static F to_float(V v) { return _mm256_cvtepi32_ps(v); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F splat_float(float x) { return _mm256_set1_ps(x); }
  static V truncate(F v) { return _mm256_cvttps_epi32(v); }

  // Unsigned bytes times signed bytes, adjacent products added into 16-bit lanes.
  static V maddubs(V u, V s) { return _mm256_maddubs_epi16(u, s); }
  static V control(const x86::Shuffle &s) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(s.b)));
  }
  // 16 blue-green-red pixels a lane in three vectors to one vector per channel, and back.
  static void split3(V v0, V v1, V v2, V *c) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    for (int k = 0; k < 3; ++k)
      c[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(v0, control(t.split[k][0])),
                                             _mm256_shuffle_epi8(v1, control(t.split[k][1]))),
                             _mm256_shuffle_epi8(v2, control(t.split[k][2])));
  }
  // Per-pixel 16-bit values (v[0] pixels 0-7, v[1] pixels 8-15) spread over half h of
  // interleaved vector k, one value a sample.
  static V spread3(const V *v, int k, int h) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    return _mm256_shuffle_epi8(v[2 * k + h >= 3 ? 1 : 0], control(t.spread[k][h]));
  }
  // Half h of 16 blue-green-red pixels in three vectors as blue-red byte pairs and as green
  // widened to 16 bits, the operands of the luminance.
  static void luma_operands3(const V *v, int h, V *blue_red, V *green) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    *blue_red = _mm256_or_si256(_mm256_shuffle_epi8(v[h], control(t.blue_red[h][0])),
                             _mm256_shuffle_epi8(v[h + 1], control(t.blue_red[h][1])));
    *green = _mm256_or_si256(_mm256_shuffle_epi8(v[h], control(t.green[h][0])),
                          _mm256_shuffle_epi8(v[h + 1], control(t.green[h][1])));
  }
  static void join3(const V *c, V *v) {
    static constexpr x86::Shuffles3 t = x86::make_shuffles3();
    for (int k = 0; k < 3; ++k)
      v[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(c[0], control(t.join[0][k])),
                                             _mm256_shuffle_epi8(c[1], control(t.join[1][k]))),
                             _mm256_shuffle_epi8(c[2], control(t.join[2][k])));
  }
};

}  // namespace

void blend_niti_mono_avx2(const BlendSpan &s) { fast::blend_niti<avx2_ops, fast::Mono>(s); }
void blend_niti_monox_avx2(const BlendSpan &s) { fast::blend_niti<avx2_ops, fast::MonoX>(s); }
void blend_niti_bgr_avx2(const BlendSpan &s) { fast::blend_niti<avx2_ops, fast::Bgr>(s); }
void blend_niti_bgrx_avx2(const BlendSpan &s) { fast::blend_niti<avx2_ops, fast::BgrX>(s); }
void blend_gray_mono_avx2(const BlendSpan &s) { fast::blend_gray<avx2_ops, fast::Mono>(s); }
void blend_gray_monox_avx2(const BlendSpan &s) { fast::blend_gray<avx2_ops, fast::MonoX>(s); }
void blend_gray_bgr_avx2(const BlendSpan &s) { fast::blend_gray<avx2_ops, fast::Bgr>(s); }
void blend_gray_bgrx_avx2(const BlendSpan &s) { fast::blend_gray<avx2_ops, fast::BgrX>(s); }

void merge_niti_mono_avx2(const MergeSpan &s) { fast::merge_niti<avx2_ops, fast::Mono>(s); }
void merge_niti_monox_avx2(const MergeSpan &s) { fast::merge_niti<avx2_ops, fast::MonoX>(s); }
void merge_niti_bgr_avx2(const MergeSpan &s) { fast::merge_niti<avx2_ops, fast::Bgr>(s); }
void merge_niti_bgrx_avx2(const MergeSpan &s) { fast::merge_niti<avx2_ops, fast::BgrX>(s); }
void merge_gray_mono_avx2(const MergeSpan &s) { fast::merge_gray<avx2_ops, fast::Mono>(s); }
void merge_gray_monox_avx2(const MergeSpan &s) { fast::merge_gray<avx2_ops, fast::MonoX>(s); }
void merge_gray_bgr_avx2(const MergeSpan &s) { fast::merge_gray<avx2_ops, fast::Bgr>(s); }
void merge_gray_bgrx_avx2(const MergeSpan &s) { fast::merge_gray<avx2_ops, fast::BgrX>(s); }

}  // namespace pallemo
