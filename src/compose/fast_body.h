// The kernel sets' bodies, written once over a vector-ops type that each instruction set's file
// supplies.
//
// A block is Ops::kPixels pixels. The ops load a block's pixels deinterleaved, one vector per
// channel with a byte per pixel, and work on them as 16-bit (and 32-bit) lanes; how the pixels
// lie in the lanes of a vector is the ops' own business, as long as their widenings and
// narrowings undo each other.
//
// Memory: a block loads whole pixels, including the bytes between samples of a 2- or 4-byte
// pixel, whose values never reach a result. The last such byte of a span lies past its last
// sample, so on those layouts a block only runs while one more pixel follows it. Stores cover
// exactly the samples the formulas assign: packed layouts and merge's output get whole vectors,
// 2- and 4-byte canvases a store per pixel (a 16- and an 8-bit one for 4 bytes; one byte-masked
// store a vector where the ops have them, see Masked), "niti" only the pixels it blackens, and a
// "gray" block whose alpha is all 0 nothing at all (the canvas already holds its result). The pixels left after the last whole
// block (up to a block's worth) go to the scalar helper of pixel.h, or, for merge where the
// blocks may read to the last pixel and the output lies over no input, to one more block ending
// at the last pixel (it stores the pixels it shares with the block before again, the same bytes),
// or, where "gray" leaves a quarter of a block or more (any pixel at all, with masked ops, "niti"
// too), through copies on the stack: each stream copied exactly as far as its last byte, the block run on the copies,
// and only the bytes the formulas assign copied back, so that no vector reaches past the span.
// (Without masked moves "niti" is cheaper pixel by pixel than the copies.)
//
// Each block reads all of its pixels before it stores one. That keeps blend with src == dst, and
// merge with out over src or dst at the same stride, equal to the pixel-by-pixel walk: no pixel
// reads bytes that an earlier pixel wrote.
//
// What an ops type supplies (all static):
//   V, F, Px        a vector of bytes (also seen as 16- and 32-bit lanes), of floats, and a block
//                   of pixels deinterleaved: Px::c[k] the k-th samples, Px::after the byte after
//                   the samples (2- and 4-byte pixels only)
//   kPixels         pixels a block
//   kBitStride, kAllBits   pixel_bits(mask) sets bit kBitStride * i for pixel i; kAllBits is
//                   every pixel's bit
//   load, store     kPixels bytes
//   load_pixels<F>  a block of pixels of format F; luma<F>(px) their luminance (colour formats)
//   store_bgr, store_pairs, store_quads   planes interleaved into 3-, 2- and 4-byte pixels
//   below, all_equal, pixel_bits          per-pixel tests
//   kMixPackedBgr   whether spread3 and load_bgr_parts / store_bgr_parts exist: "gray" then
//                   blends a packed blue-green-red canvas without taking its samples apart, the
//                   block's three vectors loaded and stored whole
//   kMixPairs       (optional) whether "gray" mixes that canvas in byte pairs: the ops then also
//                   supply shuffle (shuffle3's controls), maddubs, mulhi16 (unsigned), xor_,
//                   all_equal(v, vector) and opaque(v) (v, unknown to the compiler)
//   two_walks(bytes)  (optional) whether "niti" walks the blackened pixels of two words of
//                   blocks' bits side by side on pixels of that many bytes (blacken_words)
//   the byte, 16-bit, 32-bit and float arithmetic used below, among them:
//     mull8(a, b, h), mlal8(c, a, b, h)   the 16-bit products of bytes of half h (the pixels
//                   widen_lo or widen_hi holds), c added
//     small(lo, hi), mul_small(a, k, h), mlal_small(c, a, k, h)   16-bit lanes below 256 of
//                   both halves, kept as the ISA multiplies bytes by them best, and mull8 / mlal8
//                   by them
//     addl16(a, b, q)   the 32-bit sums of 16-bit lanes of quarter q (widen32_lo or widen32_hi)
//     div255_up(m), div255_up_narrow(lo, hi)   (m - 1) / 255 truncated for 1 <= m <= 65026, in
//                   16-bit lanes or narrowed to bytes: the dividend comes one up, which is where
//                   the exact divisions by 255 are cheapest, ((n + 1) 257) >> 16 = n / 255
//     truncate      float lanes in [0, 2^23) to integers, toward zero
//
// Include only into an ISA file, inside no namespace. Everything here is either static or
// instantiated with that file's own ops type, which lives in an unnamed namespace, so no copy is
// ever shared between files built for different instruction sets.
#ifndef PALLEMO_COMPOSE_FAST_BODY_H
#define PALLEMO_COMPOSE_FAST_BODY_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels.h"
#include "pixel.h"
#include "shuffle3.h"
#include "span.h"

namespace pallemo {
namespace fast {

// The pixel format of a fast layout (kLayoutTable): samples per pixel and bytes per pixel. An
// alpha stream whose stride is the pixel size lies inside the pixels, right after the samples.
template <SpanLayout kLayout>
struct PixelFormat {
  static_assert(kLayout != SpanLayout::scalar, "a fast layout");
  static constexpr SpanLayout layout = kLayout;
  static constexpr unsigned samples = unsigned(layout_channels(kLayout)), bytes = layout_step(kLayout);
  // A block reading whole pixels of a format with a byte after the samples would read the last
  // pixel's, past the span: such a block needs one more pixel behind it.
  static constexpr std::size_t slack = bytes > samples ? 1 : 0;
};
using Mono = PixelFormat<SpanLayout::mono>;
using Mono2 = PixelFormat<SpanLayout::mono2>;
using Bgr = PixelFormat<SpanLayout::bgr>;
using Bgr4 = PixelFormat<SpanLayout::bgr4>;

// Whether an ops type stores through byte masks (AVX-512): it then supplies
//   store_samples<F>(d, c)   the samples of a block's planes c into F's pixels at d, no other byte
//   blacken<F>(d, bits)      zeros into the samples of the pixels whose bits are set
//   copy(to, from, n)        n bytes copied exactly, at most 4 blocks' worth
//   copy_samples<F>(d, t, r) the samples of the first r pixels of F at t copied to d
// and blocks on the stack take every tail, "niti"'s included: their copies cost a few masked
// moves.
template <class Ops, class = void>
struct Masked {
  static constexpr bool value = false;
};
template <class Ops>
struct Masked<Ops, decltype(void(Ops::kMaskedStores))> {
  static constexpr bool value = Ops::kMaskedStores;
};

// Whether an ops type has a reciprocal estimate (rcp(d), within 1.5 2^-12 of 1 / d, and subf):
// merge "gray" then refines it with one Newton step rather than dividing (biased_reciprocal).
template <class Ops, class = void>
struct RcpEstimate {
  static constexpr bool value = false;
};
template <class Ops>
struct RcpEstimate<Ops, decltype(void(Ops::kRcpEstimate))> {
  static constexpr bool value = Ops::kRcpEstimate;
};

// r = (1 + 2^-18) / d, as merge "gray" multiplies by it (MergeGray), for d in 1..255: one
// division, or where the ops have an estimate r0 = (1 + e) / d, |e| <= 1.5 2^-12, one Newton step
// with the bias folded into its constant: r0 ((2 + 2^-18) - d r0) = (1 + 2^-18 - e^2 + 2^-18 e) / d
// before rounding, and each of its three roundings is within 2^-23 in any rounding mode; so r
// lies within (1 + 2^-18 (1 +- 0.11)) / d, the same bound the division has but for the 2^-18,
// which is what MergeGray's proof needs. Its latency (estimate, two multiplies, a subtraction)
// is pipelined, where a division's is not.
template <class Ops>
static inline typename Ops::F biased_reciprocal(typename Ops::F d) {
  if constexpr (RcpEstimate<Ops>::value) {
    const typename Ops::F r0 = Ops::rcp(d);
    return Ops::mul(r0, Ops::subf(Ops::splat_float(2.0f + 1.0f / 262144.0f), Ops::mul(d, r0)));
  } else {
    return Ops::div(Ops::splat_float(1.0f + 1.0f / 262144.0f), d);  // 1 + 2^-18
  }
}

// n / d truncated, for 32-bit lanes n < 2^17 and r = biased_reciprocal(d), d in 1..255: merge
// "gray"'s division by the union alpha. n / d lies at least 1 / d below the next integer, 2^-17
// of it or more, and r overshoots 1 / d by less than 2^-18 (1.11) and the product rounds by at
// most 2^-24, so the product stays below it; for d dividing n the bias of at least 2^-18 (0.89)
// outweighs that rounding, so it never falls below the quotient.
template <class Ops>
static inline typename Ops::V union_alpha_quotient(typename Ops::V n, typename Ops::F r) {
  return Ops::truncate(Ops::mul(Ops::to_float(n), r));
}

// KernelSet::quotients: union_alpha_quotient on whole vectors of 32-bit lanes.
template <class Ops>
void quotients(const std::uint32_t *n, const std::uint32_t *d, std::uint32_t *q, std::size_t count) {
  constexpr std::size_t kLanes = Ops::kPixels / 4;
  for (std::size_t i = 0; i + kLanes <= count; i += kLanes) {
    const typename Ops::F r = biased_reciprocal<Ops>(Ops::to_float(Ops::load(reinterpret_cast<const std::uint8_t *>(d + i))));
    const typename Ops::V v = Ops::load(reinterpret_cast<const std::uint8_t *>(n + i));
    Ops::store(reinterpret_cast<std::uint8_t *>(q + i), union_alpha_quotient<Ops>(v, r));
  }
}

// Whether an ops type divides merge "gray"'s numerators by the union alpha in 16-bit lanes
// (MergeGray, quotient16) rather than in 32-bit float lanes: it then supplies add8, sub8, eq8,
// gt16 (signed) and narrow32u (32-bit lanes below 2^31 to 16 bits, saturating unsigned).
template <class Ops, class = void>
struct Quotient16 {
  static constexpr bool value = false;
};
template <class Ops>
struct Quotient16<Ops, decltype(void(Ops::kQuotient16))> {
  static constexpr bool value = Ops::kQuotient16;
};

// r = 65535 / d truncated, for 16-bit lanes d in 1..255, as quotient16 multiplies by it: one
// division in single precision for all of a pixel's channels. Where d divides 65535 the float
// quotient is exact in any rounding mode; elsewhere 65535 / d lies at least 1 / d below the next
// integer and rounding moves it by at most 2^-23 of itself, less than 1 / (128 d), so its
// truncation is the integer quotient.
template <class Ops>
static inline typename Ops::V reciprocal16(typename Ops::V d) {
  const typename Ops::F dividend = Ops::splat_float(65535.0f);
  return Ops::narrow32u(Ops::truncate(Ops::div(dividend, Ops::to_float(Ops::widen32_lo(d)))),
                        Ops::truncate(Ops::div(dividend, Ops::to_float(Ops::widen32_hi(d)))));
}

// n / d truncated, for 16-bit lanes n < 2^16, d in 1..255, r = reciprocal16(d) and d1 = d - 1.
// r is at most 65535 / d and at least 65536 / d - 1, so the high half of n r lies at most n / d
// and less than n / 2^16 < 1 below it: the estimate is the quotient or one less, its remainder
// n - e d is below 2 d (< 510, exact in 16 bits), and one step adds 1 where it is d or more.
template <class Ops>
static inline typename Ops::V quotient16(typename Ops::V n, typename Ops::V r, typename Ops::V d, typename Ops::V d1) {
  const typename Ops::V e = Ops::mulhi16(n, r);
  return Ops::sub16(e, Ops::gt16(Ops::sub16(n, Ops::mul16(e, d)), d1));
}

// KernelSet::quotients on whole vectors of 32-bit lanes where the set divides in 16-bit lanes
// (n < 2^16): each vector's lanes narrowed to 16 bits (twice over, as narrow32u packs two
// vectors), divided, and widened back.
template <class Ops>
void quotients16(const std::uint32_t *n, const std::uint32_t *d, std::uint32_t *q, std::size_t count) {
  constexpr std::size_t kLanes = Ops::kPixels / 4;
  for (std::size_t i = 0; i + kLanes <= count; i += kLanes) {
    const typename Ops::V n32 = Ops::load(reinterpret_cast<const std::uint8_t *>(n + i));
    const typename Ops::V d32 = Ops::load(reinterpret_cast<const std::uint8_t *>(d + i));
    const typename Ops::V n16 = Ops::narrow32u(n32, n32), d16 = Ops::narrow32u(d32, d32);
    const typename Ops::V d1 = Ops::sub16(d16, Ops::splat16(1));
    const typename Ops::V q16 = quotient16<Ops>(n16, reciprocal16<Ops>(d16), d16, d1);
    Ops::store(reinterpret_cast<std::uint8_t *>(q + i), Ops::widen32_lo(q16));
  }
}

// Whether an ops type stores a block's samples into 2- and 4-byte pixels straight from its
// registers (store_samples_scalar<F>(d, c): 16- and 8-bit stores of the samples, no other byte)
// rather than through a copy of the block on the stack.
template <class Ops, class = void>
struct RegisterStores {
  static constexpr bool value = false;
};
template <class Ops>
struct RegisterStores<Ops, decltype(void(Ops::kRegisterStores))> {
  static constexpr bool value = Ops::kRegisterStores;
};

// Two bytes copied as one 16-bit access: a fixed-size builtin copy, which compilers emit as one
// load and one store, never as a library call.
static inline void copy2(std::uint8_t *to, const std::uint8_t *from) { __builtin_memcpy(to, from, 2); }

// The samples of pixel j of a block, from `t`, the block's pixels packed at F::bytes (2- and
// 4-byte formats, whose byte after the samples must stay untouched).
template <class F>
static inline void store_samples(std::uint8_t *d, const std::uint8_t *t, std::size_t j) {
  if constexpr (F::samples == 1) {
    d[j * F::bytes] = t[j * F::bytes];
  } else {
    copy2(d + j * F::bytes, t + j * F::bytes);
    d[j * F::bytes + 2] = t[j * F::bytes + 2];
  }
}

// The samples of a block written back to the canvas: whole vectors where the pixels are packed,
// one store per pixel where a byte between pixels must stay untouched. kOnStack: d is a block's
// copy on the stack, whose bytes between samples are never copied back, so it takes whole
// vectors too.
template <class Ops, class F, bool kOnStack = false>
inline void store_canvas(std::uint8_t *d, const typename Ops::V *c) {
  if constexpr (F::bytes == 1) {
    Ops::store(d, c[0]);
  } else if constexpr (F::bytes == 3) {
    Ops::store_bgr(d, c);
  } else if constexpr (Masked<Ops>::value) {
    Ops::template store_samples<F>(d, c);
  } else if constexpr (RegisterStores<Ops>::value && !kOnStack) {
    Ops::template store_samples_scalar<F>(d, c);
  } else {
    alignas(32) std::uint8_t t[kOnStack ? 1 : F::bytes * Ops::kPixels];
    std::uint8_t *const to = kOnStack ? d : t;
    if constexpr (F::bytes == 2) Ops::store_pairs(to, c[0], Ops::zero());
    else Ops::store_quads(to, c[0], c[1], c[2], Ops::zero());
    if constexpr (!kOnStack) {
#pragma GCC unroll 16
      for (std::size_t j = 0; j < Ops::kPixels; ++j) store_samples<F>(d, t, j);
    }
  }
}

// Zeros into the samples of pixel j of a block of F's pixels, and no other byte.
template <class F>
static inline void clear_samples(std::uint8_t *d, std::size_t j) {
  static constexpr std::uint8_t zeros[3] = {};
  if constexpr (F::samples == 1) {
    d[j * F::bytes] = 0;
  } else {
    copy2(d + j * F::bytes, zeros);
    d[j * F::bytes + 2] = 0;
  }
}

// Zeros into the samples of the pixels whose bits are set, and no other byte.
template <class Ops, class F>
inline void blacken(std::uint8_t *d, std::uint64_t bits) {
  if constexpr (Masked<Ops>::value) {
    return Ops::template blacken<F>(d, bits);
  }
  if (bits == Ops::kAllBits) {
    if constexpr (F::bytes == 1 || F::bytes == 3) {
      for (unsigned k = 0; k < F::bytes; ++k) Ops::store(d + Ops::kPixels * k, Ops::zero());
    } else {
#pragma GCC unroll 32
      for (std::size_t j = 0; j < Ops::kPixels; ++j) clear_samples<F>(d, j);
    }
    return;
  }
  for (; bits != 0; bits &= bits - 1) clear_samples<F>(d, std::size_t(__builtin_ctzll(bits)) / Ops::kBitStride);
}

// Whether an ops type has blend "niti" take its blocks two words of pixel bits at a time on
// pixels of `bytes` bytes (two_walks(bytes); see blacken_words).
template <class Ops, class = void>
struct TwoWalks {
  static constexpr bool on(unsigned) { return false; }
};
template <class Ops>
struct TwoWalks<Ops, decltype(void(Ops::two_walks(1u)))> {
  static constexpr bool on(unsigned bytes) { return Ops::two_walks(bytes); }
};

// Blocks whose pixel bits fill one 64-bit word.
template <class Ops>
constexpr std::size_t kWordBlocks = 64 / (Ops::kPixels * Ops::kBitStride);

// Zeros into the pixels whose bits are set in two words of pixel bits, x for the pixels at d and
// y for those a word's worth of pixels on: both words are walked in one loop while both have
// bits left, each clearing its own lowest bit, so that the two chains of clearings run side by
// side, then what is left of either in a loop of its own. A walk of one word waits on each bit
// it clears (two steps a pixel) and mispredicts where it ends; here two pixels take those steps
// at once, and the two loops' ends are mispredicted once for two words.
template <class Ops, class F>
inline void blacken_words(std::uint8_t *d, std::uint64_t x, std::uint64_t y) {
  constexpr std::size_t kWordPixels = kWordBlocks<Ops> * Ops::kPixels;
  std::uint8_t *const e = d + kWordPixels * F::bytes;
  if (x != 0 && y != 0) {
    do {
      clear_samples<F>(d, std::size_t(unsigned(__builtin_ctzll(x))) / Ops::kBitStride);
      clear_samples<F>(e, std::size_t(unsigned(__builtin_ctzll(y))) / Ops::kBitStride);
      x &= x - 1;
      y &= y - 1;
    } while (x != 0 && y != 0);
  }
  std::uint8_t *const t = x != 0 ? d : e;
  for (std::uint64_t r = x | y; r != 0; r &= r - 1) clear_samples<F>(t, std::size_t(unsigned(__builtin_ctzll(r))) / Ops::kBitStride);
}

// A block's pixels' luminance: the sample itself for mono.
template <class Ops, class F>
inline typename Ops::V luma(const typename Ops::Px &px) {
  if constexpr (F::samples == 1) return px.c[0];
  else return Ops::template luma<F>(px);
}

// n bytes copied exactly, at most kMax (the stack buffer's size), for the few a span's last block
// has: 32, 16 and 8 at a time, then one at a time (a copy of any larger fixed size would reach
// past the span).
// kWidest: the widest piece, 16 where `from` was written 16 bytes at a time (a merge block's
// output), so that each load finds the one store it forwards from: a 32-byte load over two
// 16-byte stores waits for both to reach the cache.
template <class Ops, std::size_t kMax, std::size_t kWidest = 32>
inline void copy_bytes(std::uint8_t *to, const std::uint8_t *from, std::size_t n) {
  if constexpr (Masked<Ops>::value) {
    static_assert(kMax <= 4 * 64, "masked copies of up to four blocks");
    return Ops::copy(to, from, n < kMax ? n : kMax);
  }
  // Whole vectors first, so that a block's loads from a stack copy find one store of their own
  // size to forward from, rather than waiting for four 8-byte ones to reach the cache.
  std::size_t k = 0;
  if constexpr (kWidest >= 32)
    for (; k + 32 <= n && k + 32 <= kMax; k += 32) __builtin_memcpy(to + k, from + k, 32);
  for (; k + 16 <= n && k + 16 <= kMax && kWidest == 16; k += 16) __builtin_memcpy(to + k, from + k, 16);
  if (k + 16 <= n && k + 16 <= kMax) __builtin_memcpy(to + k, from + k, 16), k += 16;
  for (; k + 8 <= n && k + 8 <= kMax; k += 8) __builtin_memcpy(to + k, from + k, 8);
  for (; k < n && k < kMax; ++k) to[k] = from[k];
}

// The blocks' code is inlined where it runs, in the loop over the span and once for its tail.
#define PALLEMO_BLOCK inline __attribute__((always_inline))

// Each span kernel starts on a 64-byte line on x86, so that its loops lie at the same offsets in
// the lines and fetch windows however much code the file puts before it. Without it, an
// unchanged kernel moved with its neighbours: AVX2 blend "niti" on mono-alpha random rows, the
// same instructions starting 16 bytes into a line, ran at 0.84x (1.80 against 2.15 G pixels/s,
// medians of 15 alternating runs), and at 0.99x once aligned. The offsets still move with the
// kernel's own code: a change to blend "niti"'s prologue put that loop back where it ran at
// 0.84x, and blend "gray" mono on photo rows ran at 0.88x to 1.07x of main's as its tail code
// changed. Measure the AVX2 rows against the last build after any change here.
#if defined(__i386__) || defined(__x86_64__)
#define PALLEMO_SPAN_KERNEL __attribute__((aligned(64)))
#else
#define PALLEMO_SPAN_KERNEL
#endif

// The last r pixels of a stream (1 <= r <= a block) on the stack, as far as their last sample, or
// their last byte where an alpha lies inside them; the rest of the block is 0.
template <class Ops, class F>
struct StackPixels {
  alignas(32) std::uint8_t b[F::bytes * Ops::kPixels];
  StackPixels(addr_t from, std::size_t r, bool inside) {
    // Zeroed with a vector store each, not "= {}": GCC makes that a rep stos, whose start-up
    // took about a quarter of a 16-pixel merge's time on Zen 3.
#pragma GCC unroll 4
    for (std::size_t k = 0; k < sizeof b; k += Ops::kPixels) Ops::store(b + k, Ops::zero());
    copy_bytes<Ops, sizeof b>(b, bytes_at(from), (r - 1) * F::bytes + (inside ? F::bytes : F::samples));
  }
};

// One alpha stream of a fast span: stride 0 (one sample), 1 (packed) or the pixel size (inside
// the pixels, after the samples).
template <class Ops>
struct Alpha {
  using V = typename Ops::V;
  addr_t first, stride;
  V fixed;
  explicit Alpha(addr_t a, addr_t s) : first(a), stride(s), fixed(Ops::splat8(s == 0 ? *bytes_at(a) : 0)) {}
  bool inside() const { return stride > 1; }
  V at(std::size_t i, const V &inside) const {
    if (stride == 0) return fixed;
    if (stride == 1) return Ops::load(bytes_at(first + i));
    return inside;
  }
  std::uint8_t scalar(std::size_t i) const { return *bytes_at(first + i * stride); }
  // The stream for a block of the last r pixels from i placed on the stack: a packed one copied
  // into `copy` (the rest of it 0), the others as they are.
  Alpha tail(std::size_t i, std::size_t r, std::uint8_t *copy) const {
    if (stride != 1) return *this;
    copy_bytes<Ops, Ops::kPixels>(copy, bytes_at(first + i), r);
    return Alpha(address_of(copy), 1);
  }
};

// Pixels a fast span of format F holds: the dispatcher checked that the walk takes exactly this
// many, at F::bytes a pixel (a division by a constant).
template <class F>
static inline std::size_t pixels(addr_t src, addr_t end) { return (end - src) / F::bytes; }

// Blocks a span of n pixels takes whole, in place, in pixels; what is left is up to a block's
// worth. Where every stream the blocks load has its alpha inside its pixels (`end_in_alpha`),
// each ends in a sample, that alpha, and the blocks may run to the last pixel: a 64-pixel BGRA
// merge then takes two blocks rather than one and a tail.
template <class Ops, class F>
inline std::size_t block_pixels(std::size_t n, bool end_in_alpha = false) {
  constexpr std::size_t P = Ops::kPixels;
  const std::size_t slack = end_in_alpha ? 0 : F::slack;
  return n < P + slack ? 0 : (n - slack) / P * P;
}

// Whether the r pixels left after the whole blocks are worth a block on the stack.
template <class Ops>
inline bool stack_tail(std::size_t r) { return Masked<Ops>::value ? r > 0 : r >= Ops::kPixels / 4; }

// The samples of the first r pixels of a block on the stack, `t`, copied back into the canvas.
template <class Ops, class F>
inline void copy_back_samples(std::uint8_t *d, const std::uint8_t *t, std::size_t r) {
  if constexpr (F::bytes == F::samples) {
    copy_bytes<Ops, Ops::kPixels * F::bytes>(d, t, r * F::bytes);
  } else if constexpr (Masked<Ops>::value) {
    Ops::template copy_samples<F>(d, t, r);
  } else {
    for (std::size_t j = 0; j < r; ++j) store_samples<F>(d, t, j);
  }
}

// Pixels i to n of a blend one at a time, through the scalar helper of pixel.h for F's samples.
template <class Ops, class F, class MonoPx, class BgrPx>
PALLEMO_BLOCK void blend_pixels(const BlendSpan &s, const Alpha<Ops> &alpha, std::size_t i, std::size_t n, MonoPx mono,
                         BgrPx bgr) {
  for (; i < n; ++i) {
    std::uint8_t *d = bytes_at(s.dst + i * F::bytes);
    const std::uint8_t *p = bytes_at(s.src + i * F::bytes);
    if constexpr (F::samples == 1) mono(d, p, alpha.scalar(i));
    else bgr(d, p, alpha.scalar(i));
  }
}

// Whether an ops type multiplies unsigned by signed byte pairs (maddubs, with shuffle, grey and
// spread3): blend "gray" then mixes a packed blue-green-red block in byte pairs (blend_gray_bgr).
template <class Ops, class = void>
struct MixPairs {
  static constexpr bool value = false;
};
template <class Ops>
struct MixPairs<Ops, decltype(void(Ops::kMixPairs))> {
  static constexpr bool value = Ops::kMixPairs;
};

// The constants of blend_gray_bgr, made once a span and hidden from the compiler (Ops::opaque),
// which otherwise builds each of them again in every block from a general register (GCC 12:
// three instructions a constant, as many as the block's own work on a vector).
template <class Ops>
struct PairMixConstants {
  using V = typename Ops::V;
  V ones = Ops::opaque(Ops::splat8(0xff)), flip = Ops::opaque(Ops::splat8(0x80));
  V up = Ops::opaque(Ops::splat16(32641)), by257 = Ops::opaque(Ops::splat16(257));
};

// blend "gray" on a block of blue-green-red pixels at d and p with alphas a8, kept interleaved
// throughout. The mix a L + (255 - a) x is one multiply-add of the byte pairs (a, 255 - a) and
// (L - 128, x - 128), which is the mix less 128 255 = 32640: with weights adding up to 255 over
// values in -128..127 it lies in -32640..32385, so the signed 16-bit sum never saturates, and
// 32641 on top of it gives the dividend one up (1..65026), whose high half times 257 is the
// quotient by 255. The weights are spread over the samples as 16-bit pairs, L as bytes; x is
// the canvas as loaded.
template <class Ops, class F>
PALLEMO_BLOCK void blend_gray_bgr(std::uint8_t *d, const std::uint8_t *p, typename Ops::V a8,
                                  const PairMixConstants<Ops> &k) {
  using V = typename Ops::V;
  // Early outs, exactly the formula's results: alpha 0 leaves the canvas as it is (nothing is
  // loaded or stored), alpha 255 gives L in every sample.
  if (Ops::all_equal(a8, 0)) return;
  const V l8 = luma<Ops, F>(Ops::template load_pixels<F>(p));
  V out[3];
  if (Ops::all_equal(a8, k.ones)) {
    for (int j = 0; j < 3; ++j) out[j] = shuffle3::grey<Ops>(l8, j);
    Ops::store_bgr_parts(d, out);
    return;
  }
  const V na8 = Ops::xor_(a8, k.ones);
  const V weights[2] = {Ops::unpacklo8(a8, na8), Ops::unpackhi8(a8, na8)};
  const V l_flipped = Ops::xor_(l8, k.flip);
  V x8[3];
  Ops::load_bgr_parts(d, x8);
  for (int j = 0; j < 3; ++j) {
    const V l = shuffle3::grey<Ops>(l_flipped, j), x = Ops::xor_(x8[j], k.flip);
    const V values[2] = {Ops::unpacklo8(l, x), Ops::unpackhi8(l, x)};
    V q[2];
    for (int h = 0; h < 2; ++h)
      q[h] = Ops::mulhi16(Ops::add16(Ops::maddubs(Ops::spread3(weights, j, h), values[h]), k.up), k.by257);
    out[j] = Ops::narrow16(q[0], q[1]);
  }
  Ops::store_bgr_parts(d, out);
}

// Whether an ops type blends "gray" into 2- and 4-byte canvases with their pixels as they lie in
// memory (kMixInPlace): it then also supplies what MixPairs needs, madd16 (signed 16-bit pairs
// multiplied and added into 32-bit lanes), sll16, test_none(v, m) and test_all(v, m) (whether
// v & m is 0, or m), pixel_alphas<F>(a) (the alpha bytes of a vector's pixels, from a, at the
// start of every lane) and store_pixel_samples<F>(d, v) (the samples of the pixels of v as they
// lie in memory, stored at d, no other byte).
template <class Ops, class = void>
struct MixInPlace {
  static constexpr bool value = false;
};
template <class Ops>
struct MixInPlace<Ops, decltype(void(Ops::kMixInPlace))> {
  static constexpr bool value = Ops::kMixInPlace;
};

// The controls of InPlaceGray for kBytes-byte pixels, each 16-byte lane alike but for `alpha`:
// byte j of every pixel of a lane takes its pixel's byte `from[j]` (`lumaPairs`: blue, green,
// green, red; `luma`: byte 1 of the 32-bit sum; `inside`: the alpha after the samples), and
// `alpha` takes each byte's pixel's alpha from what pixel_alphas loads (lane l's pixels are
// pixels l 16 / kBytes and on of the vector).
template <unsigned kBytes, unsigned kLanes>
struct InPlaceControls {
  shuffle3::Control<kLanes> luma_pairs, luma, inside, alpha;
  static constexpr shuffle3::Control<kLanes> per_pixel(const int (&from)[4]) {
    shuffle3::Control<kLanes> c{};
    for (unsigned j = 0; j < 16 * kLanes; ++j) c.b[j] = static_cast<std::int8_t>(j % 16 / kBytes * kBytes + from[j % kBytes]);
    return c;
  }
  static constexpr InPlaceControls make() {
    InPlaceControls t{};
    t.luma_pairs = per_pixel({0, 1, 1, 2});
    t.luma = per_pixel({1, 1, 1, 1});
    t.inside = per_pixel({int(kBytes) - 1, int(kBytes) - 1, int(kBytes) - 1, int(kBytes) - 1});
    for (unsigned j = 0; j < 16 * kLanes; ++j) t.alpha.b[j] = static_cast<std::int8_t>(j / 16 * (16 / kBytes) + j % 16 / kBytes);
    return t;
  }
};
template <unsigned kBytes, unsigned kLanes>
inline constexpr InPlaceControls<kBytes, kLanes> kInPlaceControls = InPlaceControls<kBytes, kLanes>::make();

// Where a blend's alpha comes from, one loop each: one sample for the span, a packed stream, or
// the byte after each layer pixel's samples.
enum class AlphaKind { fixed, packed, inside };

// blend "gray" on a block of 2- or 4-byte pixels kept as they lie in memory, F::bytes vectors of
// Ops::kPixels / F::bytes pixels each: the mix of blend_gray_bgr, a L + (255 - a) x as one
// multiply-add of the byte pairs (a, 255 - a) and (L - 128, x - 128), 32641 on top and the high
// half of the product by 257, for each byte of a pixel (the byte after the samples is mixed too,
// and never stored). The luminance of a 4-byte pixel is one shuffle to (b, g, g, r), one
// multiply-add of those unsigned bytes by (29, 99, 51, 77) (each pair at most 128 255, no
// saturation) and one of the two sums into the pixel's 32-bit lane, (29 b + 150 g + 77 r) with L
// its byte 1. A block whose alpha is all 0 stores nothing, one whose alpha is all 255 L alone.
template <class Ops, class F>
struct InPlaceGray {
  using V = typename Ops::V;
  static constexpr unsigned kVectors = F::bytes, kPerVector = unsigned(Ops::kPixels) / F::bytes;
  static constexpr auto &kControls = kInPlaceControls<F::bytes, shuffle3::ShuffleLanes<Ops>::value>;
  // Made once a span and hidden from the compiler (see PairMixConstants).
  V ones = Ops::opaque(Ops::splat8(0xff)), flip = Ops::opaque(Ops::splat8(0x80));
  V up = Ops::opaque(Ops::splat16(32641)), by257 = Ops::opaque(Ops::splat16(257));
  V second = Ops::opaque(Ops::splat16(0xff00));  // the second byte of every 16-bit lane
  V luma_weights = Ops::opaque(Ops::splat32(29u | 99u << 8 | 51u << 16 | 77u << 24));
  V pair_sum = Ops::opaque(Ops::splat16(1)), alpha_bytes = Ops::opaque(F::bytes == 2 ? Ops::splat16(0xff00) : Ops::splat32(0xff000000u));
  V fixed;  // the weights of a fixed alpha, (a, 255 - a) in every 16-bit lane
  explicit InPlaceGray(std::uint8_t a) : fixed(Ops::opaque(Ops::splat16(std::uint16_t(a | (255 - a) << 8)))) {}

  template <bool kOnStack>
  static void put(std::uint8_t *d, V v) {
    if constexpr (kOnStack) Ops::store(d, v);
    else Ops::template store_pixel_samples<F>(d, v);
  }
  // The (a, 255 - a) pairs of the pixels of layer vector k: half h of its bytes' for 4-byte
  // pixels, each pixel's for 2-byte ones (h 0).
  template <AlphaKind kKind>
  void pixel_weights(const V *layer, const std::uint8_t *alpha, unsigned k, V *w) const {
    if constexpr (kKind == AlphaKind::fixed) {
      w[0] = w[1] = fixed;
      return;
    } else {
      const V a = kKind == AlphaKind::inside ? Ops::shuffle(layer[k], kControls.inside)
                                             : Ops::shuffle(Ops::template pixel_alphas<F>(alpha + k * kPerVector), kControls.alpha);
      if constexpr (F::bytes == 2) {
        w[0] = Ops::xor_(a, second);
      } else {
        const V na = Ops::xor_(a, ones);
        w[0] = Ops::unpacklo8(a, na), w[1] = Ops::unpackhi8(a, na);
      }
    }
  }
  // d and p: the block's canvas and layer pixels; alpha: its packed alphas (kind packed).
  template <AlphaKind kKind, bool kOnStack = false>
  PALLEMO_BLOCK void block(std::uint8_t *d, const std::uint8_t *p, const std::uint8_t *alpha) const {
    V layer[kVectors];
    for (unsigned k = 0; k < kVectors; ++k) layer[k] = Ops::load(p + k * Ops::kPixels);
    if constexpr (kKind == AlphaKind::inside) {
      V any = layer[0], all = layer[0];
      for (unsigned k = 1; k < kVectors; ++k) any = Ops::or_(any, layer[k]), all = Ops::and_(all, layer[k]);
      if (Ops::test_none(any, alpha_bytes)) return;
      if (Ops::test_all(all, alpha_bytes)) return opaque<kOnStack>(d, layer);
    } else if constexpr (kKind == AlphaKind::packed) {
      const V a8 = Ops::load(alpha);
      if (Ops::all_equal(a8, 0)) return;
      if (Ops::all_equal(a8, ones)) return opaque<kOnStack>(d, layer);
    }
    for (unsigned k = 0; k < kVectors; ++k) {
      const V x = Ops::load(d + k * Ops::kPixels);
      V w[2];
      pixel_weights<kKind>(layer, alpha, k, w);
      if constexpr (F::bytes == 2) {
        // (v - 128, x - 128): the layer's sample and the canvas's in each pixel's two bytes.
        const V values = Ops::xor_(Ops::select(second, Ops::template sll16<8>(x), layer[k]), flip);
        put<kOnStack>(d + k * Ops::kPixels, mix(w[0], values));
      } else {
        const V l = Ops::xor_(Ops::shuffle(luma(layer[k]), kControls.luma), flip), xf = Ops::xor_(x, flip);
        const V lo = mix(w[0], Ops::unpacklo8(l, xf)), hi = mix(w[1], Ops::unpackhi8(l, xf));
        put<kOnStack>(d + k * Ops::kPixels, Ops::narrow16(lo, hi));
      }
    }
  }
  // A block of a fixed alpha of 255.
  PALLEMO_BLOCK void opaque_block(std::uint8_t *d, const std::uint8_t *p) const {
    V layer[kVectors];
    for (unsigned k = 0; k < kVectors; ++k) layer[k] = Ops::load(p + k * Ops::kPixels);
    opaque<false>(d, layer);
  }
  // Alpha 255 everywhere: the canvas takes L (a 2-byte layer pixel's first byte is L).
  template <bool kOnStack>
  void opaque(std::uint8_t *d, const V *layer) const {
    for (unsigned k = 0; k < kVectors; ++k) {
      if constexpr (F::bytes == 2) put<kOnStack>(d + k * Ops::kPixels, layer[k]);
      else put<kOnStack>(d + k * Ops::kPixels, Ops::shuffle(luma(layer[k]), kControls.luma));
    }
  }
  // 29 b + 150 g + 77 r in each 4-byte pixel's 32-bit lane.
  V luma(V v) const { return Ops::madd16(Ops::maddubs(Ops::shuffle(v, kControls.luma_pairs), luma_weights), pair_sum); }
  V mix(V w, V values) const { return Ops::mulhi16(Ops::add16(Ops::maddubs(w, values), up), by257); }
};

// blend "gray" on the block of pixels at d and p (kOnStack: d is a copy on the stack).
template <class Ops, class F, bool kOnStack = false>
PALLEMO_BLOCK void blend_gray_block(std::uint8_t *d, const std::uint8_t *p, const Alpha<Ops> &alpha, std::size_t i) {
  using V = typename Ops::V;
  if constexpr (F::bytes == 3 && MixPairs<Ops>::value) {
    return blend_gray_bgr<Ops, F>(d, p, alpha.at(i, Ops::zero()), PairMixConstants<Ops>());  // no alpha inside
  }
  const typename Ops::Px layer = Ops::template load_pixels<F>(p);
  const V a8 = alpha.at(i, layer.after), l8 = luma<Ops, F>(layer);
  // Early outs, exactly the formula's results: alpha 0 leaves the canvas as it is (nothing need
  // be stored), alpha 255 gives L.
  if (Ops::all_equal(a8, 0)) return;
  if (Ops::all_equal(a8, 255)) {
    const V grey[3] = {l8, l8, l8};
    store_canvas<Ops, F, kOnStack>(d, grey);
    return;
  }
  // (a L + x (255 - a)) / 255, the dividend at most 65025 and taken one up: a L + 1 once.
  const V na8 = Ops::not8(a8);  // 255 - a
  V al1[2];
  for (int h = 0; h < 2; ++h) al1[h] = Ops::mlal8(Ops::splat16(1), a8, l8, h);
  if constexpr (F::bytes == 3 && Ops::kMixPackedBgr) {
    // Packed blue-green-red stays interleaved: a L + 1 and 255 - a are spread over the samples.
    const V na[2] = {Ops::widen_lo(na8), Ops::widen_hi(na8)};
    V x8[3], mixed[3];
    Ops::load_bgr_parts(d, x8);
    for (int k = 0; k < 3; ++k) {
      const V x[2] = {Ops::widen_lo(x8[k]), Ops::widen_hi(x8[k])};
      V q[2];
      for (int h = 0; h < 2; ++h) q[h] = Ops::add16(Ops::spread3(al1, k, h), Ops::mul16(x[h], Ops::spread3(na, k, h)));
      mixed[k] = Ops::div255_up_narrow(q[0], q[1]);
    }
    Ops::store_bgr_parts(d, mixed);
    return;
  }
  const typename Ops::Px canvas = Ops::template load_pixels<F>(d);
  V out[3];
  for (unsigned k = 0; k < F::samples; ++k)
    out[k] = Ops::div255_up_narrow(Ops::mlal8(al1[0], canvas.c[k], na8, 0), Ops::mlal8(al1[1], canvas.c[k], na8, 1));
  store_canvas<Ops, F, kOnStack>(d, out);
}

// blend "gray" over a fast span of 2- or 4-byte pixels, blocks in place (InPlaceGray): one loop
// for each kind of alpha stream, then the last pixels on the stack or one at a time.
template <class Ops, class F>
PALLEMO_BLOCK void blend_gray_in_place(const BlendSpan &s, std::size_t n, std::size_t whole, const Alpha<Ops> &alpha) {
  const std::uint8_t fixed = alpha.stride == 0 ? *bytes_at(alpha.first) : 0;
  if (alpha.stride == 0 && fixed == 0) return;  // alpha 0 leaves every pixel as it is
  const InPlaceGray<Ops, F> g(fixed);
  std::size_t i = 0;
  if (alpha.stride == 0 && fixed == 255) {
    for (; i < whole; i += Ops::kPixels) g.opaque_block(bytes_at(s.dst + i * F::bytes), bytes_at(s.src + i * F::bytes));
  } else if (alpha.stride == 0) {
    for (; i < whole; i += Ops::kPixels)
      g.template block<AlphaKind::fixed>(bytes_at(s.dst + i * F::bytes), bytes_at(s.src + i * F::bytes), nullptr);
  } else if (alpha.stride == 1) {
    for (; i < whole; i += Ops::kPixels)
      g.template block<AlphaKind::packed>(bytes_at(s.dst + i * F::bytes), bytes_at(s.src + i * F::bytes),
                                          bytes_at(alpha.first + i));
  } else {
    for (; i < whole; i += Ops::kPixels)
      g.template block<AlphaKind::inside>(bytes_at(s.dst + i * F::bytes), bytes_at(s.src + i * F::bytes), nullptr);
  }
  const std::size_t r = n - i;
  if (!stack_tail<Ops>(r)) return blend_pixels<Ops, F>(s, alpha, i, n, blend_gray_mono_px, blend_gray_bgr_px);
  StackPixels<Ops, F> layer(s.src + i * F::bytes, r, alpha.inside()), canvas(s.dst + i * F::bytes, r, false);
  if (alpha.stride == 0) {
    g.template block<AlphaKind::fixed, true>(canvas.b, layer.b, nullptr);
  } else if (alpha.stride == 1) {
    alignas(32) std::uint8_t packed_alpha[Ops::kPixels] = {};
    copy_bytes<Ops, Ops::kPixels>(packed_alpha, bytes_at(alpha.first + i), r);
    g.template block<AlphaKind::packed, true>(canvas.b, layer.b, packed_alpha);
  } else {
    g.template block<AlphaKind::inside, true>(canvas.b, layer.b, nullptr);
  }
  copy_back_samples<Ops, F>(bytes_at(s.dst + i * F::bytes), canvas.b, r);
}

// blend "gray" / "niti" over a whole fast span.
template <class Ops, class F>
PALLEMO_SPAN_KERNEL void blend_gray(const BlendSpan &span) {
  const BlendSpan s = span;  // a copy: stores through byte pointers cannot change it
  const std::size_t n = pixels<F>(s.src, s.end), whole = block_pixels<Ops, F>(n);
  const Alpha<Ops> alpha(s.alpha, s.alpha_step);
  std::size_t i = 0;
  if constexpr (F::bytes == 3 && MixPairs<Ops>::value) {
    // One loop for each kind of alpha stream (a 3-byte pixel holds none), rather than a test of
    // its stride in every block.
    const PairMixConstants<Ops> k;
    if (alpha.stride == 0) {
      for (; i < whole; i += Ops::kPixels)
        blend_gray_bgr<Ops, F>(bytes_at(s.dst + i * F::bytes), bytes_at(s.src + i * F::bytes), alpha.fixed, k);
    } else {
      for (; i < whole; i += Ops::kPixels)
        blend_gray_bgr<Ops, F>(bytes_at(s.dst + i * F::bytes), bytes_at(s.src + i * F::bytes),
                               Ops::load(bytes_at(s.alpha + i)), k);
    }
  }
  if constexpr ((F::bytes == 2 || F::bytes == 4) && MixInPlace<Ops>::value) {
    return blend_gray_in_place<Ops, F>(s, n, whole, alpha);
  }
  for (; i < whole; i += Ops::kPixels)
    blend_gray_block<Ops, F>(bytes_at(s.dst + i * F::bytes), bytes_at(s.src + i * F::bytes), alpha, i);
  if (stack_tail<Ops>(n - i)) {
    const std::size_t r = n - i;
    StackPixels<Ops, F> layer(s.src + i * F::bytes, r, alpha.inside()), canvas(s.dst + i * F::bytes, r, false);
    alignas(32) std::uint8_t packed_alpha[Ops::kPixels] = {};
    blend_gray_block<Ops, F, true>(canvas.b, layer.b, alpha.tail(i, r, packed_alpha), 0);
    copy_back_samples<Ops, F>(bytes_at(s.dst + i * F::bytes), canvas.b, r);
    return;
  }
  blend_pixels<Ops, F>(s, alpha, i, n, blend_gray_mono_px, blend_gray_bgr_px);
}

// The pixels of a block that "niti" blackens, from the layer pixels at p.
template <class Ops, class F>
PALLEMO_BLOCK std::uint64_t blend_niti_bits(const std::uint8_t *p, const Alpha<Ops> &alpha, std::size_t i) {
  const typename Ops::Px layer = Ops::template load_pixels<F>(p);
  return Ops::pixel_bits(Ops::below(luma<Ops, F>(layer), alpha.at(i, layer.after)));
}

template <class Ops, class F>
PALLEMO_SPAN_KERNEL void blend_niti(const BlendSpan &span) {
  const BlendSpan s = span;  // a copy: stores through byte pointers cannot change it
  // The same instructions as before pixels<F> (by s.step, not F::bytes), and blocks only while a
  // pixel follows: both changes moved this kernel's AVX2 loops to where mono-alpha random rows
  // ran at 0.84x and BGRX photo rows at 0.94x (see PALLEMO_SPAN_KERNEL).
  const std::size_t n = (s.end - s.src) / s.step, whole = block_pixels<Ops, F>(n);
  const Alpha<Ops> alpha(s.alpha, s.alpha_step);
  std::size_t i = 0;
  if constexpr (TwoWalks<Ops>::on(F::bytes) && !Masked<Ops>::value) {
    // Two words of blocks at a time: a block wholly blackened is stored whole (one unrolled run of
    // stores, or whole vectors), the others' pixels go to blacken_words.
    constexpr std::size_t kBlocks = 2 * kWordBlocks<Ops>, kBlockBits = Ops::kPixels * Ops::kBitStride;
    for (; i + kBlocks * Ops::kPixels <= whole; i += kBlocks * Ops::kPixels) {
      std::uint64_t word[2] = {0, 0};
#pragma GCC unroll 8
      for (std::size_t g = 0; g < kBlocks; ++g) {
        const std::size_t at = i + g * Ops::kPixels;
        std::uint64_t black = blend_niti_bits<Ops, F>(bytes_at(s.src + at * F::bytes), alpha, at);
        if (black == Ops::kAllBits) blacken<Ops, F>(bytes_at(s.dst + at * F::bytes), black), black = 0;
        word[g / kWordBlocks<Ops>] |= black << (g % kWordBlocks<Ops> * kBlockBits);
      }
      if ((word[0] | word[1]) != 0) blacken_words<Ops, F>(bytes_at(s.dst + i * F::bytes), word[0], word[1]);
    }
  }
  for (; i < whole; i += Ops::kPixels) {
    const std::uint64_t black = blend_niti_bits<Ops, F>(bytes_at(s.src + i * F::bytes), alpha, i);
    if (black != 0) blacken<Ops, F>(bytes_at(s.dst + i * F::bytes), black);
  }
  if constexpr (Masked<Ops>::value) {
    // The layer's last pixels on the stack; only their own bits count, and the masked stores
    // blacken the canvas in place.
    if (const std::size_t r = n - i) {
      const StackPixels<Ops, F> layer(s.src + i * F::bytes, r, alpha.inside());
      alignas(32) std::uint8_t packed_alpha[Ops::kPixels] = {};
      const std::uint64_t own = r * Ops::kBitStride >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << (r * Ops::kBitStride)) - 1;
      const std::uint64_t black = blend_niti_bits<Ops, F>(layer.b, alpha.tail(i, r, packed_alpha), 0) & own;
      if (black != 0) blacken<Ops, F>(bytes_at(s.dst + i * F::bytes), black);
    }
    return;
  }
  blend_pixels<Ops, F>(s, alpha, i, n, blend_niti_mono_px, blend_niti_bgr_px);
}

// merge on the block of pixels at p and q into out at o.
template <class Ops, class F, class Block>
PALLEMO_BLOCK void merge_block(std::uint8_t *o, const std::uint8_t *p, const std::uint8_t *q, const Alpha<Ops> &src_alpha,
                 const Alpha<Ops> &dst_alpha, std::size_t i, Block block) {
  const typename Ops::Px upper = Ops::template load_pixels<F>(p), lower = Ops::template load_pixels<F>(q);
  typename Ops::V out[4];
  block(upper, lower, src_alpha.at(i, upper.after), dst_alpha.at(i, lower.after), out);
  if constexpr (F::samples == 1) Ops::store_pairs(o, out[0], out[1]);
  else Ops::store_quads(o, out[0], out[1], out[2], out[3]);
}

// merge over a whole fast span; out is packed at samples + 1 bytes a pixel.
template <class Ops, class F, class Block>
PALLEMO_SPAN_KERNEL void merge_span(const MergeSpan &span, Block block) {
  const MergeSpan s = span;  // a copy: stores through byte pointers cannot change it
  constexpr std::size_t out_bytes = F::samples + 1;
  const Alpha<Ops> src_alpha(s.src_alpha, s.src_alpha_step), dst_alpha(s.dst_alpha, s.dst_alpha_step);
  const std::size_t n = pixels<F>(s.src, s.end);
  const std::size_t whole = block_pixels<Ops, F>(n, src_alpha.inside() && dst_alpha.inside());
  std::size_t i = 0;
  for (; i < whole; i += Ops::kPixels)
    merge_block<Ops, F>(bytes_at(s.out + i * out_bytes), bytes_at(s.src + i * F::bytes),
                        bytes_at(s.dst + i * F::bytes), src_alpha, dst_alpha, i, block);
  if constexpr (!Masked<Ops>::value) {
    // The last pixels as one more block, ending at the span's last pixel, over pixels the blocks
    // before wrote: where blocks may read to the last pixel (every byte they load lies in the
    // span) and out lies over no input (the dispatcher lets it start only within an input's
    // first pixel, so an input starting below it or a pixel or more above it is apart), that
    // block stores those pixels' results again, the same bytes from the same inputs.
    const bool to_end = F::slack == 0 || (src_alpha.inside() && dst_alpha.inside());
    if (i < n && i >= Ops::kPixels && to_end && s.src - s.out >= out_bytes && s.dst - s.out >= out_bytes) {
      const std::size_t j = n - Ops::kPixels;
      merge_block<Ops, F>(bytes_at(s.out + j * out_bytes), bytes_at(s.src + j * F::bytes),
                          bytes_at(s.dst + j * F::bytes), src_alpha, dst_alpha, j, block);
      return;
    }
  }
  if constexpr (Block::kStackTail) {
    if (stack_tail<Ops>(n - i)) {
      // Every input is copied before out, which may lie over one of them, is written.
      const std::size_t r = n - i;
      StackPixels<Ops, F> upper(s.src + i * F::bytes, r, src_alpha.inside());
      StackPixels<Ops, F> lower(s.dst + i * F::bytes, r, dst_alpha.inside());
      alignas(32) std::uint8_t packed_alpha[2][Ops::kPixels] = {}, out[out_bytes * Ops::kPixels];
      merge_block<Ops, F>(out, upper.b, lower.b, src_alpha.tail(i, r, packed_alpha[0]),
                          dst_alpha.tail(i, r, packed_alpha[1]), 0, block);
      // The block stores its output 16 bytes at a time (interleave.h's store_part).
      copy_bytes<Ops, sizeof out, 16>(bytes_at(s.out + i * out_bytes), out, r * out_bytes);
      return;
    }
  }
  for (; i < n; ++i) {
    std::uint8_t *o = bytes_at(s.out + i * out_bytes);
    const std::uint8_t *p = bytes_at(s.src + i * F::bytes), *q = bytes_at(s.dst + i * F::bytes);
    const std::uint8_t as = src_alpha.scalar(i), ad = dst_alpha.scalar(i);
    if constexpr (F::samples == 1) block.mono_px(o, p, q, as, ad);
    else block.bgr_px(o, p, q, as, ad);
  }
}

// merge "niti": black where L < As, otherwise the lower pixel; out[samples] is the alpha.
template <class Ops, class F>
struct MergeNiti {
  using V = typename Ops::V;
  static constexpr bool kStackTail = Masked<Ops>::value;  // else cheaper pixel by pixel
  static void mono_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_niti_mono_px(o, s, d, as, ad);
  }
  static void bgr_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_niti_bgr_px(o, s, d, as, ad);
  }
  void operator()(const typename Ops::Px &upper, const typename Ops::Px &lower, V as, V ad, V *out) const {
    const V black = Ops::below(luma<Ops, F>(upper), as);
    for (unsigned k = 0; k < F::samples; ++k) out[k] = Ops::andnot(black, lower.c[k]);
    out[F::samples] = Ops::or_(black, ad);
  }
};

// merge "gray" in 16-bit lanes, the divisions by 255 and by Ao exact:
//   m = Ad (255 - As), k = m / 255, j = m - 255 k (both below 256), so Ao = As + k and
//   X Ad (255 - As) / 255 = X k + (X j) / 255, every product at most 65025;
//   C = N / Ao with N = L As + that <= 2 * 65025 < 2^17, in single precision as N times r, where
//   r = (1 + 2^-18) / Ao is one division a pixel for all its channels. Each rounding is off by
//   at most 2^-23 of its value in any rounding mode, so N r lies above N / Ao (truncation never
//   falls below an exact quotient) and exceeds it by less than N 2^-17.9 / Ao < 1 / Ao, the
//   least distance from a quotient that is not whole to the next integer: truncating N r gives
//   exactly N / Ao truncated. The exhaustive tests check every operand.
// As = 0 gives Ao = Ad and C = X through the same formula; Ao = 0 (both alphas 0) divides by 1
// instead, and C takes X. Where the ops divide in 16-bit lanes (Quotient16), the block keeps
// every value in 16-bit lanes to the end (Terms16): on Zen 3 its AVX2 block took about 236
// instructions for 32 BGRA pixels where the 32-bit one took about 280, 84 of them the quotient.
template <class Ops, class F>
struct MergeGray {
  using V = typename Ops::V;
  static constexpr bool kStackTail = true;
  static void mono_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_gray_mono_px(o, s, d, as, ad);
  }
  static void bgr_px(std::uint8_t *o, const std::uint8_t *s, const std::uint8_t *d, std::uint32_t as, std::uint32_t ad) {
    merge_gray_bgr_px(o, s, d, as, ad);
  }
  static V half(V v, int h) { return h ? Ops::widen_hi(v) : Ops::widen_lo(v); }
  // Early outs, exactly the formula's results: As = 0 gives the lower pixel and Ad, As = 255
  // gives L with Ao = 255. Whether one was taken, its results in out.
  static bool early_out(const typename Ops::Px &lower, V l8, V as8, V ad8, V *out) {
    if (Ops::all_equal(as8, 0)) {
      for (unsigned c = 0; c < F::samples; ++c) out[c] = lower.c[c];
      out[F::samples] = ad8;
      return true;
    }
    if (Ops::all_equal(as8, 255)) {
      for (unsigned c = 0; c < F::samples; ++c) out[c] = l8;
      out[F::samples] = as8;
      return true;
    }
    return false;
  }
  void operator()(const typename Ops::Px &upper, const typename Ops::Px &lower, V as8, V ad8, V *out) const {
    const V l8 = luma<Ops, F>(upper);
    if (early_out(lower, l8, as8, ad8, out)) return;
    if constexpr (Quotient16<Ops>::value) {
      const Alphas16 a(as8, ad8);
      V c16[3][2]{}, ao[2]{};
      for (int h = 0; h < 2; ++h) {
        const Terms16 t(l8, a, h);
        for (unsigned c = 0; c < F::samples; ++c) c16[c][h] = t.channel(lower.c[c], h);
        ao[h] = t.ao;
      }
      for (unsigned c = 0; c < F::samples; ++c) out[c] = Ops::narrow16(c16[c][0], c16[c][1]);
      out[F::samples] = Ops::add8(Ops::narrow16(ao[0], ao[1]), a.none);
      return;
    }
    const V one = Ops::splat16(1), not_as8 = Ops::not8(as8);  // 255 - As
    // Every element is set below; the braces keep GCC under ThreadSanitizer from seeing otherwise.
    V ao[2]{}, k[2]{}, j[2]{}, al[2]{}, none[2]{};
    typename Ops::F reciprocal[2][2];
    for (int h = 0; h < 2; ++h) {
      const V m = Ops::mull8(ad8, not_as8, h);
      k[h] = Ops::div255_up(Ops::add16(m, one));
      j[h] = Ops::sub16(m, Ops::mul16(k[h], Ops::splat16(255)));
      ao[h] = Ops::add16(half(as8, h), k[h]);
      al[h] = Ops::mull8(l8, as8, h);
      none[h] = Ops::eq16(ao[h], Ops::zero());
      const V one_up = Ops::max16(ao[h], one);
      reciprocal[h][0] = biased_reciprocal<Ops>(Ops::to_float(Ops::widen32_lo(one_up)));
      reciprocal[h][1] = biased_reciprocal<Ops>(Ops::to_float(Ops::widen32_hi(one_up)));
    }
    const auto ks = Ops::small(k[0], k[1]), js = Ops::small(j[0], j[1]);
    for (unsigned c = 0; c < F::samples; ++c) {
      const V x8 = lower.c[c];
      V q[2];
      for (int h = 0; h < 2; ++h) {
        const V t = Ops::add16(Ops::mul_small(x8, ks, h), Ops::div255_up(Ops::mlal_small(one, x8, js, h)));
        const V quot[2] = {quotient(Ops::addl16(al[h], t, 0), reciprocal[h][0]),
                           quotient(Ops::addl16(al[h], t, 1), reciprocal[h][1])};
        // narrow32 saturates at 32767 and narrow16 at 255: together they are the clamp.
        q[h] = Ops::select(none[h], half(x8, h), Ops::narrow32(quot[0], quot[1]));
      }
      out[c] = Ops::narrow16(q[0], q[1]);
    }
    out[F::samples] = Ops::narrow16(ao[0], ao[1]);
  }
  static V quotient(V n, typename Ops::F r) { return union_alpha_quotient<Ops>(n, r); }
  // The same in 16-bit lanes throughout. N <= 255 As + m <= 255 As + 255 (255 - As) = 65025
  // fits them, and since m < 255 (k + 1), N < 255 (Ao + 1) and C < 510: narrow16 is the clamp.
  // X j / 255 is the high half of X J with J = 257 j + 1 (J / 2^16 exceeds j / 255 by
  // (255 - j) / (255 2^16), so X J / 2^16 exceeds X j / 255 by less than 1 / 255, the least
  // distance from X j / 255 to the next integer above it), and 257 j = 257 m + k modulo 2^16.
  // Both alphas 0 (Ao = 0) are taken as Ad = 1, which gives Ao = 1 and C = X, and the output
  // alpha goes back to 0.
  struct Alphas16 {
    V as8, not_as8, none, ad1;  // none: 0xff where both alphas are 0; ad1: Ad, 1 there
    Alphas16(V as, V ad)
        : as8(as), not_as8(Ops::not8(as)), none(Ops::eq8(Ops::or_(as, ad), Ops::zero())), ad1(Ops::sub8(ad, none)) {}
  };
  // A half's terms of every channel: k, J, Ao (at least 1), Ao - 1, its reciprocal and L As.
  struct Terms16 {
    V k, jj, ao, ao1, r, al;
    Terms16(V l8, const Alphas16 &a, int h) {
      const V one = Ops::splat16(1);
      const V m = Ops::mull8(a.ad1, a.not_as8, h);
      k = Ops::div255_up(Ops::add16(m, one));
      jj = Ops::add16(Ops::mul16(m, Ops::splat16(257)), Ops::add16(k, one));
      ao = Ops::add16(half(a.as8, h), k);
      ao1 = Ops::sub16(ao, one);
      r = reciprocal16<Ops>(ao);
      al = Ops::mull8(l8, a.as8, h);
    }
    // C of lower samples x8 in this half, in 16-bit lanes.
    V channel(V x8, int h) const {
      const V x = half(x8, h);
      return quotient16<Ops>(Ops::add16(al, Ops::add16(Ops::mul16(x, k), Ops::mulhi16(x, jj))), r, ao, ao1);
    }
  };
};

template <class Ops, class F>
PALLEMO_SPAN_KERNEL void merge_niti(const MergeSpan &s) { merge_span<Ops, F>(s, MergeNiti<Ops, F>()); }
template <class Ops, class F>
PALLEMO_SPAN_KERNEL void merge_gray(const MergeSpan &s) { merge_span<Ops, F>(s, MergeGray<Ops, F>()); }

// Each blend function's vector block: its blend and merge kernels over an ISA file's ops and a
// pixel format, for the row of kBlendFuncTable it names. Every row must have one: SetKernels
// takes it for every row, and a row without one does not compile.
template <BlendFunc kFunc>
struct Vector;

template <>
struct Vector<kFuncNiti> {
  template <class Ops, class F>
  static constexpr BlendKernel blend() { return blend_niti<Ops, F>; }
  template <class Ops, class F>
  static constexpr MergeKernel merge() { return merge_niti<Ops, F>; }
};

template <>
struct Vector<kFuncGray> {
  template <class Ops, class F>
  static constexpr BlendKernel blend() { return blend_gray<Ops, F>; }
  template <class Ops, class F>
  static constexpr MergeKernel merge() { return merge_gray<Ops, F>; }
};

// A set's kernels for the formats it takes, [func][layout_slot(layout)]: every blend function's
// vector block on each format. Formats lists the formats of the set's ISA file, and each layout
// without one stays empty.
template <class Ops, class... Formats>
struct SetKernels {
  template <class F>
  static constexpr std::size_t slot() { return layout_slot(F::layout); }
  template <std::size_t kFunc>
  static constexpr void add(KernelSet &set) {
    ((set.blend[kFunc][slot<Formats>()] = Vector<BlendFunc(kFunc)>::template blend<Ops, Formats>(),
      set.merge[kFunc][slot<Formats>()] = Vector<BlendFunc(kFunc)>::template merge<Ops, Formats>()), ...);
  }
  template <std::size_t... kFuncs>
  static constexpr void add_all(KernelSet &set, std::index_sequence<kFuncs...>) {
    (add<kFuncs>(set), ...);
  }
  static constexpr KernelSet make(Isa isa) {
    KernelSet set{isa, Ops::kPixels, {}, {}, quotients<Ops>, 1u << 17};
    if constexpr (Quotient16<Ops>::value) set.quotients = quotients16<Ops>, set.numerators = 1u << 16;
    add_all(set, std::make_index_sequence<std::size_t(kBlendFuncCount)>());
    return set;
  }
};

}  // namespace fast
}  // namespace pallemo

#undef PALLEMO_BLOCK
#undef PALLEMO_SPAN_KERNEL

#endif  // PALLEMO_COMPOSE_FAST_BODY_H
