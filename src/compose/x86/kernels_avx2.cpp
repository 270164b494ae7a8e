// AVX2 kernels for every format: two 16-pixel lanes a vector, lane 0 holding pixels 0-15 and
// lane 1 pixels 16-31, so that the 128-bit lane-wise operations of AVX2 keep pixels in order.
// A block's k-th vector takes its lanes from the k-th 16 bytes of each half of the block: for
// 3-byte pixels, from three whole 256-bit loads, the lanes moved into place with vpblendd and
// vperm2i128 (and back the same way before three whole stores), which costs less than loading
// and storing each 16 bytes on their own.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "../fast_body.h"
#include "../interleave.h"
#include "../shuffle3.h"
#include "../widened_ops.h"
#include "luma.h"
#include "sample_stores.h"

namespace pallemo {
namespace {

struct avx2_ops : WidenedOps<avx2_ops> {
  using V = __m256i;
  using F = __m256;
  struct Px {
    V c[3], after;
    V packed[3];  // a block of 3-byte pixels as loaded: the luminance is taken straight from it
  };
  static constexpr std::size_t kPixels = 32;
  static constexpr unsigned kBitStride = 1;
  static constexpr std::uint64_t kAllBits = 0xffffffffu;
  static constexpr bool kMixPackedBgr = true;
  // 2- and 4-byte canvases' samples stored with pextrw / pextrb: on Zen 3 blend "gray" bgra ran
  // 1.11x to 1.17x, bgrx 1.11x to 1.14x and monoa 1.31x to 1.36x as fast as through a copy of
  // the block on the stack (which in turn beat 64-bit moves to general registers and shifts).
  static constexpr bool kRegisterStores = true;
  // Blend "niti" walks the blackened pixels of two words of blocks' bits side by side
  // (blacken_words): on Zen 3, random rows 1.16x to 1.19x (mono) and 1.05x to 1.47x (the
  // others) as fast as one walk a block, photo rows 0.95x to 1.11x (mono-alpha's 0.95x to
  // 1.03x, with the clock).
  static constexpr bool two_walks(unsigned) { return true; }
  // Merge "gray" divides (vdivps) rather than refining rcpps: on Zen 3 the estimate and its
  // Newton step made merge "gray" mono 0.88x and mono-alpha 0.94x as fast on random rows (2.28
  // against 2.58 and 1.90 against 2.02 G pixels/s, medians of 9 alternating runs), and the
  // 3- and 4-byte layouts no faster.
  static constexpr bool kRcpEstimate = false;
  // ... and divides in 16-bit lanes, one reciprocal a pixel for its three channels.
  static constexpr bool kQuotient16 = true;
  static constexpr bool kPackedLuma = true;  // the luminance straight from loaded 3-byte pixels
  static constexpr bool kMixPairs = true;    // blend "gray" mixes 3-byte pixels in byte pairs
  static constexpr unsigned kShuffleLanes = 2;  // shuffle controls loaded whole, both lanes
  static constexpr bool kMixInPlace = true;     // blend "gray" mixes 2- and 4-byte pixels as they lie

  static V load(const std::uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void store(std::uint8_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  // Lane 0 from p + 16 k, lane 1 from 16 pixels further on.
  // 96 bytes of 3-byte pixels as vector k = (bytes 16 k to 16 k + 15, the same 48 bytes on):
  // from loads a = 0-31, b = 32-63, c = 64-95, v0 = (a lo, b hi), v1 = (a hi, c lo), v2 = (b lo,
  // c hi).
  static void load_bgr_parts(const std::uint8_t *p, V *v) {
    const V a = load(p), b = load(p + 32), c = load(p + 64);
    v[0] = _mm256_blend_epi32(a, b, 0xf0);
    v[1] = _mm256_permute2x128_si256(a, c, 0x21);
    v[2] = _mm256_blend_epi32(b, c, 0xf0);
  }
  static void store_bgr_parts(std::uint8_t *p, const V *v) {
    store(p, _mm256_permute2x128_si256(v[0], v[1], 0x20));
    store(p + 32, _mm256_blend_epi32(v[2], v[0], 0xf0));
    store(p + 64, _mm256_permute2x128_si256(v[1], v[2], 0x31));
  }
  template <unsigned kBytes>
  static V load_part(const std::uint8_t *p, int k) {
    static_assert(kBytes != 3, "3-byte pixels load whole: load_bgr_parts");
    if constexpr (kBytes == 1) return load(p + 32 * k);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k + 16 * kBytes));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  template <unsigned kBytes>
  static void store_part(std::uint8_t *p, int k, V v) {
    static_assert(kBytes != 3, "3-byte pixels store whole: store_bgr_parts");
    if constexpr (kBytes == 1) return store(p + 32 * k, v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * k), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * k + 16 * kBytes), _mm256_extracti128_si256(v, 1));
  }

  // The samples of vector k of a block of kBytes-byte pixels, placed as store_part places it.
  template <unsigned kBytes>
  static void store_part_samples(std::uint8_t *p, int k, V v) {
    x86::store_vector_samples_extract<kBytes>(p + 16 * k, _mm256_castsi256_si128(v));
    x86::store_vector_samples_extract<kBytes>(p + 16 * k + 16 * kBytes, _mm256_extracti128_si256(v, 1));
  }
  // The samples of the pixels of v (32 bytes of them as they lie in memory) stored at p: the
  // first 16 bytes' from 64-bit words in general registers (x86::store_vector_samples), the
  // others' with pextrw / pextrb, so that both kinds of store run at once. Blend "gray" on
  // 1920-pixel rows, Zen 3 with the other cores busy: 1.00x (bgra), 1.06x (bgrx) and 1.08x
  // (mono-alpha) of pextr alone, 1.05x, 1.10x and 1.23x of general registers alone (which, on
  // a quiet machine, ran 1.02x to 1.04x of pextr alone).
  template <class Format>
  static void store_pixel_samples(std::uint8_t *p, V v) {
    x86::store_vector_samples<Format::bytes>(p, _mm256_castsi256_si128(v));
    x86::store_vector_samples_extract<Format::bytes>(p + 16, _mm256_extracti128_si256(v, 1));
  }
  // The alphas of a vector's pixels (8 of 4 bytes, 16 of 2) from p, in both lanes.
  template <class Format>
  static V pixel_alphas(const std::uint8_t *p) {
    static_assert(Format::bytes == 2 || Format::bytes == 4, "2- or 4-byte pixels");
    if constexpr (Format::bytes == 4) {
      std::uint64_t a;
      __builtin_memcpy(&a, p, 8);
      return _mm256_set1_epi64x(static_cast<long long>(a));
    } else {
      return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
  }
  template <class Format>
  static void store_samples_scalar(std::uint8_t *p, const V *c) { x86::store_planes_samples<avx2_ops, Format::bytes>(p, c); }

  static V zero() { return _mm256_setzero_si256(); }
  static V splat8(std::uint8_t x) { return _mm256_set1_epi8(static_cast<char>(x)); }
  static V splat16(std::uint16_t x) { return _mm256_set1_epi16(static_cast<short>(x)); }
  static V splat32(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  static V select(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }  // mask bytes 0 or 0xff
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V not8(V v) { return _mm256_xor_si256(v, splat8(0xff)); }

  // 0xff where v < a, unsigned: a - v saturates to 0 exactly where v >= a.
  static V below(V v, V a) {
    return _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(a, v), zero()), splat8(0xff));
  }
  static std::uint64_t pixel_bits(V mask) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(mask)); }
  static bool test_none(V v, V m) { return _mm256_testz_si256(v, m) != 0; }  // v & m == 0
  static bool test_all(V v, V m) { return _mm256_testc_si256(v, m) != 0; }   // v & m == m
  static bool all_equal(V v, std::uint8_t x) { return all_equal(v, splat8(x)); }
  static bool all_equal(V v, V x) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, x))) == 0xffffffffu;
  }
  // v, its value unknown to the compiler: kept in a register or on the stack, never built again.
  static V opaque(V v) {
    __asm__("" : "+x"(v));
    return v;
  }

  static V unpacklo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  static V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V widen_lo(V v) { return _mm256_unpacklo_epi8(v, zero()); }  // pixels 0-7 and 16-23
  static V widen_hi(V v) { return _mm256_unpackhi_epi8(v, zero()); }  // pixels 8-15 and 24-31
  static V widen32_lo(V v) { return _mm256_unpacklo_epi16(v, zero()); }
  static V widen32_hi(V v) { return _mm256_unpackhi_epi16(v, zero()); }
  static V narrow16(V lo, V hi) { return _mm256_packus_epi16(lo, hi); }
  static V narrow32(V lo, V hi) { return _mm256_packs_epi32(lo, hi); }
  static V narrow32u(V lo, V hi) { return _mm256_packus_epi32(lo, hi); }

  static V add8(V a, V b) { return _mm256_add_epi8(a, b); }
  static V sub8(V a, V b) { return _mm256_sub_epi8(a, b); }
  static V eq8(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V mul16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V max16(V a, V b) { return _mm256_max_epi16(a, b); }  // signed: for values below 32768
  static V eq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V gt16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }  // signed
  template <int kBits>
  static V srl16(V v) { return _mm256_srli_epi16(v, kBits); }
  template <int kBits>
  static V sll16(V v) { return _mm256_slli_epi16(v, kBits); }
  static V madd16(V a, V b) { return _mm256_madd_epi16(a, b); }  // signed pairs into 32-bit lanes
  // (m - 1) / 255 = (m 257) >> 16 for 1 <= m <= 65026: the high half of one product.
  static V div255_up(V m) { return mulhi16(m, splat16(257)); }
  static V mulhi16(V a, V b) { return _mm256_mulhi_epu16(a, b); }  // unsigned

  static F to_float(V v) { return _mm256_cvtepi32_ps(v); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F subf(F a, F b) { return _mm256_sub_ps(a, b); }
  static F rcp(F v) { return _mm256_rcp_ps(v); }  // within 1.5 2^-12 of 1 / v
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F splat_float(float x) { return _mm256_set1_ps(x); }
  static V truncate(F v) { return _mm256_cvttps_epi32(v); }

  static V shuffle(V v, const shuffle3::Control<kShuffleLanes> &s) {
    return _mm256_shuffle_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i *>(s.b)));
  }
  template <class Format>
  static Px load_pixels(const std::uint8_t *p) {
    if constexpr (Format::bytes == 4) return x86::load_quads<avx2_ops>(p);
    if constexpr (Format::bytes != 3) return interleave::load_planes<avx2_ops, Format::samples, Format::bytes>(p);
    Px px{};
    load_bgr_parts(p, px.packed);
    shuffle3::split<avx2_ops>(px.packed, px.c);  // optimised away where only the luminance is used
    return px;
  }
  static void store_bgr(std::uint8_t *p, const V *c) {
    V v[3];
    shuffle3::join<avx2_ops>(c, v);
    store_bgr_parts(p, v);
  }
  static void store_pairs(std::uint8_t *p, V v, V a) { interleave::store_pairs<avx2_ops>(p, v, a); }
  static void store_quads(std::uint8_t *p, V b, V g, V r, V a) { interleave::store_quads<avx2_ops>(p, b, g, r, a); }
  static V spread3(const V *v, int k, int h) { return shuffle3::spread<avx2_ops>(v, k, h); }

  // Unsigned bytes times signed bytes, adjacent products added into 16-bit lanes.
  static V maddubs(V u, V s) { return _mm256_maddubs_epi16(u, s); }
  template <class Format>
  static V luma(const Px &px) { return x86::luma<avx2_ops, Format>(px); }
};

}  // namespace

extern const KernelSet kAvx2Kernels =
    fast::SetKernels<avx2_ops, fast::Mono, fast::Mono2, fast::Bgr, fast::Bgr4>::make(Isa::avx2);

}  // namespace pallemo
