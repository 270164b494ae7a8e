// NEON kernels for every format (aarch64): a vector holds one block of 16 pixels. Interleaving
// loads and stores (vld2q-vld4q, vst2q-vst4q) take pixels apart into planes and put them back,
// so a packed blue-green-red canvas is written with exactly its samples (vst3q), and the
// luminance is three widening multiply-adds. NEON is part of the aarch64 baseline: every CPU
// runs these.
//
// One vector type serves every lane width: the ops reinterpret it, which costs nothing.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "../fast_body.h"

namespace pallemo {
namespace {

struct neon_ops {
  using V = uint8x16_t;
  using F = float32x4_t;
  struct Px {
    V c[3], after;
  };
  static constexpr std::size_t kPixels = 16;
  // pixel_bits narrows each byte of a mask to a nibble and keeps its lowest bit.
  static constexpr unsigned kBitStride = 4;
  static constexpr std::uint64_t kAllBits = 0x1111111111111111u;
  static constexpr bool kMixPackedBgr = false;

  static uint16x8_t u16(V v) { return vreinterpretq_u16_u8(v); }
  static int16x8_t s16(V v) { return vreinterpretq_s16_u8(v); }
  static uint32x4_t u32(V v) { return vreinterpretq_u32_u8(v); }
  static V bytes(uint16x8_t v) { return vreinterpretq_u8_u16(v); }
  static V bytes(int16x8_t v) { return vreinterpretq_u8_s16(v); }
  static V bytes(uint32x4_t v) { return vreinterpretq_u8_u32(v); }
  static V bytes(int32x4_t v) { return vreinterpretq_u8_s32(v); }

  static V load(const std::uint8_t *p) { return vld1q_u8(p); }
  static void store(std::uint8_t *p, V v) { vst1q_u8(p, v); }

  static V zero() { return vdupq_n_u8(0); }
  static V splat8(std::uint8_t x) { return vdupq_n_u8(x); }
  static V splat16(std::uint16_t x) { return bytes(vdupq_n_u16(x)); }
  static V and_(V a, V b) { return vandq_u8(a, b); }
  static V or_(V a, V b) { return vorrq_u8(a, b); }
  static V andnot(V a, V b) { return vbicq_u8(b, a); }  // ~a & b
  static V select(V mask, V a, V b) { return vbslq_u8(mask, a, b); }
  static V not8(V v) { return vmvnq_u8(v); }

  static V below(V v, V a) { return vcltq_u8(v, a); }
  static std::uint64_t pixel_bits(V mask) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(u16(mask), 4)), 0) & kAllBits;
  }
  // All 0 is a maximum of 0, all 255 a minimum of 255: one reduction either way.
  static bool all_equal(V v, std::uint8_t x) {
    if (x == 0) return vmaxvq_u8(v) == 0;
    if (x == 255) return vminvq_u8(v) == 255;
    return vminvq_u8(vceqq_u8(v, vdupq_n_u8(x))) == 0xff;
  }

  static V widen_lo(V v) { return bytes(vmovl_u8(vget_low_u8(v))); }  // pixels 0-7 as 16-bit lanes
  static V widen_hi(V v) { return bytes(vmovl_high_u8(v)); }          // pixels 8-15
  static V widen32_lo(V v) { return bytes(vmovl_u16(vget_low_u16(u16(v)))); }
  static V widen32_hi(V v) { return bytes(vmovl_high_u16(u16(v))); }
  // Signed 16-bit lanes to bytes, saturating at 0 and 255; signed 32-bit lanes to 16 bits.
  static V narrow16(V lo, V hi) { return vqmovun_high_s16(vqmovun_s16(s16(lo)), s16(hi)); }
  static V narrow32(V lo, V hi) {
    return bytes(vqmovn_high_s32(vqmovn_s32(vreinterpretq_s32_u8(lo)), vreinterpretq_s32_u8(hi)));
  }

  static V add16(V a, V b) { return bytes(vaddq_u16(u16(a), u16(b))); }
  static V sub16(V a, V b) { return bytes(vsubq_u16(u16(a), u16(b))); }
  static V mul16(V a, V b) { return bytes(vmulq_u16(u16(a), u16(b))); }
  static V max16(V a, V b) { return bytes(vmaxq_s16(s16(a), s16(b))); }  // signed: for values below 32768
  static V eq16(V a, V b) { return bytes(vceqq_u16(u16(a), u16(b))); }
  // Widening products of bytes and sums of 16-bit lanes: one instruction each.
  static V mull8(V a, V b, int h) { return bytes(h ? vmull_high_u8(a, b) : vmull_u8(vget_low_u8(a), vget_low_u8(b))); }
  static V mlal8(V c, V a, V b, int h) {
    return bytes(h ? vmlal_high_u8(u16(c), a, b) : vmlal_u8(u16(c), vget_low_u8(a), vget_low_u8(b)));
  }
  // 16-bit lanes below 256, narrowed to bytes once: widening byte products take them.
  using Small = V;
  static Small small(V lo, V hi) { return narrow16(lo, hi); }
  static V mul_small(V a, Small k, int h) { return mull8(a, k, h); }
  static V mlal_small(V c, V a, Small k, int h) { return mlal8(c, a, k, h); }
  static V addl16(V a, V b, int q) {
    return bytes(q ? vaddl_high_u16(u16(a), u16(b)) : vaddl_u16(vget_low_u16(u16(a)), vget_low_u16(u16(b))));
  }
  // (m - 1) / 255 = (m + (m >> 8)) >> 8 for 1 <= m <= 65026, the sum still in 16 bits.
  static V div255_up(V m) { return bytes(vshrq_n_u16(vsraq_n_u16(u16(m), u16(m), 8), 8)); }
  // The same for two vectors of 16-bit lanes, straight to bytes: the high halves of the sums.
  static V div255_up_narrow(V lo, V hi) {
    return vaddhn_high_u16(vaddhn_u16(u16(lo), vshrq_n_u16(u16(lo), 8)), u16(hi), vshrq_n_u16(u16(hi), 8));
  }

  static F to_float(V v) { return vcvtq_f32_s32(vreinterpretq_s32_u8(v)); }
  static F div(F a, F b) { return vdivq_f32(a, b); }
  static F mul(F a, F b) { return vmulq_f32(a, b); }
  static F splat_float(float x) { return vdupq_n_f32(x); }
  static V truncate(F v) { return bytes(vcvtq_s32_f32(v)); }  // toward zero

  template <class Format>
  static Px load_pixels(const std::uint8_t *p) {
    Px px{};
    if constexpr (Format::bytes == 1) {
      px.c[0] = vld1q_u8(p);
    } else if constexpr (Format::bytes == 2) {
      const uint8x16x2_t v = vld2q_u8(p);
      px.c[0] = v.val[0], px.after = v.val[1];
    } else if constexpr (Format::bytes == 3) {
      const uint8x16x3_t v = vld3q_u8(p);
      px.c[0] = v.val[0], px.c[1] = v.val[1], px.c[2] = v.val[2];
    } else {
      const uint8x16x4_t v = vld4q_u8(p);
      px.c[0] = v.val[0], px.c[1] = v.val[1], px.c[2] = v.val[2], px.after = v.val[3];
    }
    return px;
  }
  // (Planes as locals: clang's intrinsics are macros, which a braced list would split.)
  static void store_bgr(std::uint8_t *p, const V *c) {
    const uint8x16x3_t v = {{c[0], c[1], c[2]}};
    vst3q_u8(p, v);
  }
  static void store_pairs(std::uint8_t *p, V v, V a) {
    const uint8x16x2_t planes = {{v, a}};
    vst2q_u8(p, planes);
  }
  static void store_quads(std::uint8_t *p, V b, V g, V r, V a) {
    const uint8x16x4_t planes = {{b, g, r, a}};
    vst4q_u8(p, planes);
  }

  // (29 b + 150 g + 77 r) >> 8: widening multiply-adds of each half, at most 65280 in 16 bits,
  // the shift narrowing straight back to bytes.
  template <class Format>
  static V luma(const Px &px) {
    const uint8x8_t wb = vdup_n_u8(29), wg = vdup_n_u8(150), wr = vdup_n_u8(77);
    uint16x8_t lo = vmull_u8(vget_low_u8(px.c[0]), wb);
    lo = vmlal_u8(lo, vget_low_u8(px.c[1]), wg);
    lo = vmlal_u8(lo, vget_low_u8(px.c[2]), wr);
    uint16x8_t hi = vmull_high_u8(px.c[0], vdupq_n_u8(29));
    hi = vmlal_high_u8(hi, px.c[1], vdupq_n_u8(150));
    hi = vmlal_high_u8(hi, px.c[2], vdupq_n_u8(77));
    return vshrn_high_n_u16(vshrn_n_u16(lo, 8), hi, 8);
  }
};

}  // namespace

// One set, or (PALLEMO_NEON_PART) the half of it one compiler builds best: the build compiles
// this file twice, GCC taking the mono formats and clang the blue-green-red ones.
#if !defined(PALLEMO_NEON_PART)
extern const KernelSet kNeonKernels =
    fast::SetKernels<neon_ops, fast::Mono, fast::Mono2, fast::Bgr, fast::Bgr4>::make(Isa::neon);
#elif PALLEMO_NEON_PART == 1
extern const KernelSet kNeonMonoKernels = fast::SetKernels<neon_ops, fast::Mono, fast::Mono2>::make(Isa::neon);
#else
extern const KernelSet kNeonBgrKernels = fast::SetKernels<neon_ops, fast::Bgr, fast::Bgr4>::make(Isa::neon);
#endif

}  // namespace pallemo
