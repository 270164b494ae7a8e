// 512-bit vector operations for the kernel bodies: AVX-512 F, BW and VL, plus the blue-green-red
// formats where the including file is built for VBMI too. A vector holds one block of 64
// pixels, in order: loads and stores move whole vectors, and the 128-bit lane-wise unpacks and
// packs of the arithmetic undo each other.
//
// Byte-masked stores (vmovdqu8 with a mask) write exactly the bytes a mask selects, so the store
// rules cost nothing: a 2- or 4-byte canvas gets its samples in one masked store a vector, "niti"
// its blackened pixels' samples in one masked store a vector, and a span's last pixels go
// through a block on the stack copied with masked loads and stores, which touch no byte outside
// the span (a masked-out byte is neither read nor written, and its page may fault).
//
// Include only into an ISA file: the struct lives in an unnamed namespace, so each file that
// includes it gets its own copy, compiled with that file's flags.
#ifndef PALLEMO_COMPOSE_X86_AVX512_OPS_H
#define PALLEMO_COMPOSE_X86_AVX512_OPS_H

// GCC 12's AVX-512 headers start masked results from a deliberately undefined vector, which its
// -Wmaybe-uninitialized then reports wherever they are inlined: not a fault of this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstdint>

#include "../interleave.h"
#include "../widened_ops.h"
#include "luma.h"

namespace pallemo {
namespace {

#ifdef __AVX512VBMI__
// The byte moves of 3- and 4-byte pixels, made when the file is compiled.
namespace avx512_tables {

// Byte indices for vpermb and vpermt2b (bit 6: the second vector).
struct Index {
  alignas(64) std::uint8_t b[64];
};

// 3-byte pixels, 192 bytes a block: plane c byte i is byte 3 i + c, from the first two
// vectors where it lies there (3 i + c < 128), else from the third.
constexpr Index split3_index(int c, bool third) {
  Index x{};
  for (int i = 0; i < 64; ++i) x.b[i] = std::uint8_t((3 * i + c - (third ? 128 : 0)) & 127);
  return x;
}
constexpr __mmask64 split3_third(int c) {
  std::uint64_t m = 0;
  for (int i = 0; i < 64; ++i) m |= std::uint64_t(3 * i + c >= 128) << i;
  return m;
}
// Vector k byte j of the interleaved pixels is at 64 k + j: sample (64 k + j) % 3 of pixel
// (64 k + j) / 3, from the plane of blue (first) or green (second) where it is one of them,
// else from red.
constexpr Index join3_index(int k, bool red) {
  Index x{};
  for (int j = 0; j < 64; ++j) {
    const int at = 64 * k + j, c = at % 3, pixel = at / 3;
    x.b[j] = std::uint8_t(red ? pixel : (c == 1 ? 64 : 0) + pixel);
  }
  return x;
}
constexpr __mmask64 join3_red(int k) {
  std::uint64_t m = 0;
  for (int j = 0; j < 64; ++j) m |= std::uint64_t((64 * k + j) % 3 == 2) << j;
  return m;
}
// Pixels i (0-31 of 4 bytes in two vectors) to planes: byte i of the result is sample c0 of
// pixel i for i < 32 and sample c1 of pixel i - 32 above.
constexpr Index split4_index(int c0, int c1) {
  Index x{};
  for (int i = 0; i < 64; ++i) x.b[i] = std::uint8_t(i < 32 ? 4 * i + c0 : 4 * (i - 32) + c1);
  return x;
}
// Interleaved 4-byte pixels 16 q to 16 q + 15 of 32, from (blue, green) and (red, alpha) of the
// 32 as the two halves of a vector each.
constexpr Index join4_index(int q) {
  Index x{};
  for (int j = 0; j < 64; ++j) {
    const int pixel = 16 * q + j / 4, c = j % 4;
    x.b[j] = std::uint8_t((c >= 2 ? 64 : 0) + (c % 2 ? 32 : 0) + pixel);
  }
  return x;
}
struct Tables {
  Index split3[3][2], join3[3][2], split4[2], join4[2];
  __mmask64 split3_third[3], join3_red[3];
};
constexpr Tables make_tables() {
  Tables t{};
  for (int c = 0; c < 3; ++c) {
    t.split3[c][0] = split3_index(c, false);
    t.split3[c][1] = split3_index(c, true);
    t.split3_third[c] = split3_third(c);
  }
  for (int k = 0; k < 3; ++k) {
    t.join3[k][0] = join3_index(k, false);
    t.join3[k][1] = join3_index(k, true);
    t.join3_red[k] = join3_red(k);
  }
  t.split4[0] = split4_index(0, 1);
  t.split4[1] = split4_index(2, 3);
  t.join4[0] = join4_index(0);
  t.join4[1] = join4_index(1);
  return t;
}
inline constexpr Tables kTables = make_tables();

}  // namespace avx512_tables
#endif

struct avx512_ops : WidenedOps<avx512_ops> {
  using V = __m512i;
  using F = __m512;
  struct Px {
    V c[3], after;
  };
  static constexpr std::size_t kPixels = 64;
  static constexpr unsigned kBitStride = 1;
  static constexpr std::uint64_t kAllBits = ~std::uint64_t(0);
  static constexpr bool kMixPackedBgr = false;
  static constexpr bool kPackedLuma = false;
  static constexpr bool kMaskedStores = true;

  static V load(const std::uint8_t *p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t *p, V v) { _mm512_storeu_si512(p, v); }
  // The first n bytes of a mask (n <= 64).
  static __mmask64 first_bytes(std::size_t n) {
    return n >= 64 ? __mmask64(~std::uint64_t(0)) : __mmask64((std::uint64_t(1) << n) - 1);
  }

  static V zero() { return _mm512_setzero_si512(); }
  static V splat8(std::uint8_t x) { return _mm512_set1_epi8(static_cast<char>(x)); }
  static V splat16(std::uint16_t x) { return _mm512_set1_epi16(static_cast<short>(x)); }
  static V splat32(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V and_(V a, V b) { return _mm512_and_si512(a, b); }
  static V or_(V a, V b) { return _mm512_or_si512(a, b); }
  static V andnot(V a, V b) { return _mm512_andnot_si512(a, b); }  // ~a & b
  static V select(V mask, V a, V b) { return _mm512_ternarylogic_epi64(mask, a, b, 0xca); }  // mask ? a : b
  static V not8(V v) { return _mm512_ternarylogic_epi64(v, v, v, 0x55); }

  static V below(V v, V a) { return _mm512_movm_epi8(_mm512_cmplt_epu8_mask(v, a)); }
  static std::uint64_t pixel_bits(V mask) { return _mm512_movepi8_mask(mask); }
  static bool all_equal(V v, std::uint8_t x) { return _mm512_cmpneq_epi8_mask(v, splat8(x)) == 0; }

  static V unpacklo8(V a, V b) { return _mm512_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm512_unpackhi_epi8(a, b); }
  static V unpacklo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
  static V unpackhi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
  static V widen_lo(V v) { return _mm512_unpacklo_epi8(v, zero()); }  // pixels 0-7, 16-23, 32-39, 48-55
  static V widen_hi(V v) { return _mm512_unpackhi_epi8(v, zero()); }  // the other eight of each 16
  static V widen32_lo(V v) { return _mm512_unpacklo_epi16(v, zero()); }
  static V widen32_hi(V v) { return _mm512_unpackhi_epi16(v, zero()); }
  static V narrow16(V lo, V hi) { return _mm512_packus_epi16(lo, hi); }
  static V narrow32(V lo, V hi) { return _mm512_packs_epi32(lo, hi); }

  static V add16(V a, V b) { return _mm512_add_epi16(a, b); }
  static V add32(V a, V b) { return _mm512_add_epi32(a, b); }
  static V sub16(V a, V b) { return _mm512_sub_epi16(a, b); }
  static V mul16(V a, V b) { return _mm512_mullo_epi16(a, b); }
  static V max16(V a, V b) { return _mm512_max_epi16(a, b); }  // signed: for values below 32768
  static V eq16(V a, V b) { return _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(a, b)); }
  template <int kBits>
  static V srl16(V v) { return _mm512_srli_epi16(v, kBits); }
  // (m - 1) / 255 = (m 257) >> 16 for 1 <= m <= 65026: the high half of one product.
  static V div255_up(V m) { return _mm512_mulhi_epu16(m, splat16(257)); }

  static F to_float(V v) { return _mm512_cvtepi32_ps(v); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F splat_float(float x) { return _mm512_set1_ps(x); }
  static V truncate(F v) { return _mm512_cvttps_epi32(v); }

  // Unsigned bytes times signed bytes, adjacent products added into 16-bit lanes.
  static V maddubs(V u, V s) { return _mm512_maddubs_epi16(u, s); }

  // 2-byte pixels: vector k of a block's two takes 16-byte lane j from bytes 16 k + 32 j, so that
  // the lane-wise packs of load_planes give the pixels in order.
  template <unsigned kBytes>
  static V load_part(const std::uint8_t *p, int k) {
    static_assert(kBytes == 2, "2-byte pixels only: the others load whole");
    const V a = load(p), b = load(p + 64);
    return k ? _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(3, 1, 3, 1)) : _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  }
  // Two planes interleaved into the two vectors of 2-byte pixels: the lane-wise unpacks give
  // lane j of lo and hi pixels 16 j to 16 j + 7 and 16 j + 8 to 16 j + 15.
  static void pairs(V v, V a, V *out) {
    const V lo = _mm512_unpacklo_epi8(v, a), hi = _mm512_unpackhi_epi8(v, a);
    out[0] = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), hi);
    out[1] = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4), hi);
  }
  static void store_pairs(std::uint8_t *p, V v, V a) {
    V out[2];
    pairs(v, a, out);
    store(p, out[0]);
    store(p + 64, out[1]);
  }

#ifdef __AVX512VBMI__
  // vpermt2b: each byte from either of two vectors, by a table of byte indices (bit 6: the second).
  using Index = avx512_tables::Index;
  static V permute2(V a, const Index &i, V b) { return _mm512_permutex2var_epi8(a, _mm512_load_si512(i.b), b); }
  static constexpr const avx512_tables::Tables &kTables = avx512_tables::kTables;

  static void split3(const V *v, V *c) {
    for (int k = 0; k < 3; ++k)
      c[k] = _mm512_mask_permutexvar_epi8(permute2(v[0], kTables.split3[k][0], v[1]), kTables.split3_third[k],
                                          _mm512_load_si512(kTables.split3[k][1].b), v[2]);
  }
  static void join3(const V *c, V *v) {
    for (int k = 0; k < 3; ++k)
      v[k] = _mm512_mask_permutexvar_epi8(permute2(c[0], kTables.join3[k][0], c[1]), kTables.join3_red[k],
                                          _mm512_load_si512(kTables.join3[k][1].b), c[2]);
  }
  // 64 pixels of 4 bytes in four vectors to four planes, and back.
  static void split4(const V *v, V *c) {
    const V bg0 = permute2(v[0], kTables.split4[0], v[1]), ra0 = permute2(v[0], kTables.split4[1], v[1]);
    const V bg1 = permute2(v[2], kTables.split4[0], v[3]), ra1 = permute2(v[2], kTables.split4[1], v[3]);
    c[0] = _mm512_shuffle_i64x2(bg0, bg1, _MM_SHUFFLE(1, 0, 1, 0));
    c[1] = _mm512_shuffle_i64x2(bg0, bg1, _MM_SHUFFLE(3, 2, 3, 2));
    c[2] = _mm512_shuffle_i64x2(ra0, ra1, _MM_SHUFFLE(1, 0, 1, 0));
    c[3] = _mm512_shuffle_i64x2(ra0, ra1, _MM_SHUFFLE(3, 2, 3, 2));
  }
  static void quads(V b, V g, V r, V a, V *out) {
    for (int half = 0; half < 2; ++half) {
      // (blue, green) and (red, alpha) of pixels 32 half to 32 half + 31.
      const V bg = half ? _mm512_shuffle_i64x2(b, g, _MM_SHUFFLE(3, 2, 3, 2)) : _mm512_shuffle_i64x2(b, g, _MM_SHUFFLE(1, 0, 1, 0));
      const V ra = half ? _mm512_shuffle_i64x2(r, a, _MM_SHUFFLE(3, 2, 3, 2)) : _mm512_shuffle_i64x2(r, a, _MM_SHUFFLE(1, 0, 1, 0));
      out[2 * half] = permute2(bg, kTables.join4[0], ra);
      out[2 * half + 1] = permute2(bg, kTables.join4[1], ra);
    }
  }

  template <class Format>
  static Px load_pixels(const std::uint8_t *p) {
    Px px{};
    if constexpr (Format::bytes == 1) {
      px.c[0] = load(p);
    } else if constexpr (Format::bytes == 2) {
      return interleave::load_planes<avx512_ops, 1, 2>(p);
    } else if constexpr (Format::bytes == 3) {
      const V v[3] = {load(p), load(p + 64), load(p + 128)};
      split3(v, px.c);
    } else {
      const V v[4] = {load(p), load(p + 64), load(p + 128), load(p + 192)};
      V c[4];
      split4(v, c);
      px.c[0] = c[0], px.c[1] = c[1], px.c[2] = c[2], px.after = c[3];
    }
    return px;
  }
  static void store_bgr(std::uint8_t *p, const V *c) {
    V v[3];
    join3(c, v);
    for (int k = 0; k < 3; ++k) store(p + 64 * k, v[k]);
  }
  static void store_quads(std::uint8_t *p, V b, V g, V r, V a) {
    V out[4];
    quads(b, g, r, a, out);
    for (int k = 0; k < 4; ++k) store(p + 64 * k, out[k]);
  }
  template <class Format>
  static V luma(const Px &px) { return x86::luma<avx512_ops, Format>(px); }
#else
  template <class Format>
  static Px load_pixels(const std::uint8_t *p) {
    static_assert(Format::bytes <= 2, "3- and 4-byte pixels need VBMI");
    if constexpr (Format::bytes == 1) {
      Px px{};
      px.c[0] = load(p);
      return px;
    } else {
      return interleave::load_planes<avx512_ops, 1, 2>(p);
    }
  }
#endif

  // The sample bytes of each pixel of a format, as a mask over one vector of its pixels.
  template <class Format>
  static constexpr std::uint64_t sample_bytes() {
    std::uint64_t m = 0;
    for (unsigned j = 0; j < 64; ++j) m |= std::uint64_t(j % Format::bytes < Format::samples) << j;
    return m;
  }

  // The samples of a block's planes into the canvas at d: one masked store a vector.
  template <class Format>
  static void store_samples(std::uint8_t *d, const V *c) {
    constexpr std::uint64_t samples = sample_bytes<Format>();
    if constexpr (Format::bytes == 2) {
      V v[2];
      pairs(c[0], zero(), v);
      for (int k = 0; k < 2; ++k) _mm512_mask_storeu_epi8(d + 64 * k, samples, v[k]);
    } else {
#ifdef __AVX512VBMI__
      static_assert(Format::bytes == 4, "2- and 4-byte pixels: the others store whole vectors");
      V v[4];
      quads(c[0], c[1], c[2], zero(), v);
      for (int k = 0; k < 4; ++k) _mm512_mask_storeu_epi8(d + 64 * k, samples, v[k]);
#endif
    }
  }

  // Zeros into the samples of the pixels whose bits are set, one masked store a vector: the
  // pixels' bits widened to their sample bytes.
  template <class Format>
  static void blacken(std::uint8_t *d, std::uint64_t bits) {
    if constexpr (Format::bytes == 1) {
      _mm512_mask_storeu_epi8(d, bits, zero());
    } else if constexpr (Format::bytes == 2) {
      for (int k = 0; k < 2; ++k) {
        const V words = _mm512_maskz_mov_epi16(__mmask32(bits >> (32 * k)), splat16(0x00ff));
        _mm512_mask_storeu_epi8(d + 64 * k, _mm512_test_epi8_mask(words, words), zero());
      }
    } else if constexpr (Format::bytes == 4) {
      for (int k = 0; k < 4; ++k) {
        const V pixels = _mm512_maskz_mov_epi32(__mmask16(bits >> (16 * k)), splat32(0x00ffffff));
        _mm512_mask_storeu_epi8(d + 64 * k, _mm512_test_epi8_mask(pixels, pixels), zero());
      }
    } else {
#ifdef __AVX512VBMI__
      // Each byte of the interleaved pixels takes its pixel's mask byte.
      const V black = _mm512_movm_epi8(bits);
      for (int k = 0; k < 3; ++k) {
        const V bytes = _mm512_permutexvar_epi8(_mm512_load_si512(kTables.join3[k][1].b), black);
        _mm512_mask_storeu_epi8(d + 64 * k, _mm512_movepi8_mask(bytes), zero());
      }
#endif
    }
  }

  // n bytes copied exactly (n <= 256), with masked loads and stores.
  static void copy(std::uint8_t *to, const std::uint8_t *from, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 64) {
      const __mmask64 m = first_bytes(n - k);
      _mm512_mask_storeu_epi8(to + k, m, _mm512_maskz_loadu_epi8(m, from + k));
    }
  }
  // The samples of the first r pixels of a block at t copied to the canvas at d.
  template <class Format>
  static void copy_samples(std::uint8_t *d, const std::uint8_t *t, std::size_t r) {
    constexpr std::uint64_t samples = sample_bytes<Format>();
    const std::size_t n = r * Format::bytes;
    for (std::size_t k = 0; k < n; k += 64) _mm512_mask_storeu_epi8(d + k, first_bytes(n - k) & samples, load(t + k));
  }
};

}  // namespace
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_AVX512_OPS_H
