// WebAssembly SIMD128 kernels for every format: a vector holds one block of 16 pixels. Pixels
// are taken apart and put back with swizzles of the shared shuffle tables (3-byte pixels) and
// with unpacks (2- and 4-byte pixels); the luminance is three widening multiplies a half. SIMD128
// is fixed when the file is built: pallemo.wasm has these kernels, pallemo-scalar.wasm has none.
#include <wasm_simd128.h>

#include <cstddef>
#include <cstdint>

#include "../fast_body.h"
#include "../interleave.h"
#include "../shuffle3.h"
#include "../widened_ops.h"

namespace pallemo {
namespace {

// Widening byte products are SIMD128's own (extmul); the rest of the widened arithmetic is built.
struct simd128_ops : WidenedOps<simd128_ops> {
  using V = v128_t;
  using F = v128_t;
  struct Px {
    V c[3], after;
  };
  static constexpr std::size_t kPixels = 16;
  static constexpr unsigned kBitStride = 1;
  static constexpr std::uint64_t kAllBits = 0xffff;
  static constexpr bool kMixPackedBgr = true;

  static V load(const std::uint8_t *p) { return wasm_v128_load(p); }
  static void store(std::uint8_t *p, V v) { wasm_v128_store(p, v); }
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

  static V zero() { return wasm_i64x2_const(0, 0); }
  static V splat8(std::uint8_t x) { return wasm_u8x16_splat(x); }
  static V splat16(std::uint16_t x) { return wasm_u16x8_splat(x); }
  static V and_(V a, V b) { return wasm_v128_and(a, b); }
  static V or_(V a, V b) { return wasm_v128_or(a, b); }
  static V andnot(V a, V b) { return wasm_v128_andnot(b, a); }  // ~a & b (wasm's own is a & ~b)
  static V select(V mask, V a, V b) { return wasm_v128_bitselect(a, b, mask); }
  static V not8(V v) { return wasm_v128_not(v); }

  static V below(V v, V a) { return wasm_u8x16_lt(v, a); }
  static std::uint64_t pixel_bits(V mask) { return wasm_i8x16_bitmask(mask); }
  static bool all_equal(V v, std::uint8_t x) { return wasm_i8x16_all_true(wasm_i8x16_eq(v, splat8(x))); }

  static V unpacklo8(V a, V b) {
    return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  }
  static V unpackhi8(V a, V b) {
    return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  }
  static V unpacklo16(V a, V b) { return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
  static V unpackhi16(V a, V b) { return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
  static V widen_lo(V v) { return wasm_u16x8_extend_low_u8x16(v); }  // pixels 0-7 as 16-bit lanes
  static V widen_hi(V v) { return wasm_u16x8_extend_high_u8x16(v); }  // pixels 8-15
  static V widen32_lo(V v) { return wasm_u32x4_extend_low_u16x8(v); }
  static V widen32_hi(V v) { return wasm_u32x4_extend_high_u16x8(v); }
  // Signed 16-bit lanes to bytes, saturating at 0 and 255; signed 32-bit lanes to 16 bits.
  static V narrow16(V lo, V hi) { return wasm_u8x16_narrow_i16x8(lo, hi); }
  static V narrow32(V lo, V hi) { return wasm_i16x8_narrow_i32x4(lo, hi); }

  static V add16(V a, V b) { return wasm_i16x8_add(a, b); }
  static V add32(V a, V b) { return wasm_i32x4_add(a, b); }
  static V sub16(V a, V b) { return wasm_i16x8_sub(a, b); }
  static V mul16(V a, V b) { return wasm_i16x8_mul(a, b); }
  static V max16(V a, V b) { return wasm_i16x8_max(a, b); }  // signed: for values below 32768
  static V eq16(V a, V b) { return wasm_i16x8_eq(a, b); }
  template <int kBits>
  static V srl16(V v) { return wasm_u16x8_shr(v, kBits); }
  static V mull8(V a, V b, int h) {
    return h ? wasm_u16x8_extmul_high_u8x16(a, b) : wasm_u16x8_extmul_low_u8x16(a, b);
  }
  static V mlal8(V c, V a, V b, int h) { return wasm_i16x8_add(c, mull8(a, b, h)); }
  // 16-bit lanes below 256, narrowed to bytes once: widening byte products take them.
  using Small = V;
  static Small small(V lo, V hi) { return narrow16(lo, hi); }
  static V mul_small(V a, Small k, int h) { return mull8(a, k, h); }
  static V mlal_small(V c, V a, Small k, int h) { return mlal8(c, a, k, h); }
  // (m - 1) / 255 = (m + (m >> 8)) >> 8 for 1 <= m <= 65026, the sum still in 16 bits: there is
  // no high multiply.
  static V div255_up(V m) { return wasm_u16x8_shr(wasm_i16x8_add(m, wasm_u16x8_shr(m, 8)), 8); }

  static F to_float(V v) { return wasm_f32x4_convert_i32x4(v); }
  static F div(F a, F b) { return wasm_f32x4_div(a, b); }
  static F mul(F a, F b) { return wasm_f32x4_mul(a, b); }
  static F splat_float(float x) { return wasm_f32x4_splat(x); }
  // Lanes in [0, 2^23) toward zero: floor, then the integer read off the bits of 2^23 + it,
  // exact in single precision. Cheaper than trunc_sat, which engines guard for NaN and overflow.
  static V truncate(F v) {
    const F magic = wasm_f32x4_splat(8388608.0f);
    return wasm_i32x4_sub(wasm_f32x4_add(wasm_f32x4_floor(v), magic), magic);
  }

  static V shuffle(V v, const shuffle3::Shuffle &s) { return wasm_i8x16_swizzle(v, wasm_v128_load(s.b)); }
  template <class Format>
  static Px load_pixels(const std::uint8_t *p) {
    if constexpr (Format::bytes != 3) return interleave::load_planes<simd128_ops, Format::samples, Format::bytes>(p);
    const V packed[3] = {load(p), load(p + 16), load(p + 32)};
    Px px{};
    shuffle3::split<simd128_ops>(packed, px.c);
    return px;
  }
  static void store_bgr(std::uint8_t *p, const V *c) {
    V v[3];
    shuffle3::join<simd128_ops>(c, v);
    for (int k = 0; k < 3; ++k) store(p + 16 * k, v[k]);
  }
  static void store_pairs(std::uint8_t *p, V v, V a) { interleave::store_pairs<simd128_ops>(p, v, a); }
  static void store_quads(std::uint8_t *p, V b, V g, V r, V a) { interleave::store_quads<simd128_ops>(p, b, g, r, a); }
  static V spread3(const V *v, int k, int h) { return shuffle3::spread<simd128_ops>(v, k, h); }

  // (29 b + 150 g + 77 r) >> 8 a half: widening multiplies, at most 65280 in 16 bits.
  static V luma16(V b, V g, V r, bool high) {
    const auto mul = [high](V v, std::uint8_t w) {
      return high ? wasm_u16x8_extmul_high_u8x16(v, wasm_u8x16_splat(w)) : wasm_u16x8_extmul_low_u8x16(v, wasm_u8x16_splat(w));
    };
    return wasm_u16x8_shr(wasm_i16x8_add(wasm_i16x8_add(mul(b, 29), mul(g, 150)), mul(r, 77)), 8);
  }
  template <class Format>
  static V luma(const Px &px) {
    return narrow16(luma16(px.c[0], px.c[1], px.c[2], false), luma16(px.c[0], px.c[1], px.c[2], true));
  }
};

}  // namespace

extern const KernelSet kSimd128Kernels =
    fast::SetKernels<simd128_ops, fast::Mono, fast::Mono2, fast::Bgr, fast::Bgr4>::make(Isa::simd128);

}  // namespace pallemo
