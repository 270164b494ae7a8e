// The samples of 2- and 4-byte pixels stored straight from vector registers, for the x86 sets
// without byte-masked stores: one 8-bit store a 2-byte pixel, one 16-bit and one 8-bit store a
// 4-byte pixel (its samples), taken with pextrw / pextrb where the set has them (AVX2), else
// from each 8 bytes of pixels moved to a general register, with shifts. The byte after each
// pixel's samples is never written.
//
// Include only into an ISA file (SSE2 and up).
#ifndef PALLEMO_COMPOSE_X86_SAMPLE_STORES_H
#define PALLEMO_COMPOSE_X86_SAMPLE_STORES_H

#include <emmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstdint>
#include <utility>

namespace pallemo {
namespace x86 {

// w shifted right, its value then hidden from the compiler: the stores of a word's samples each
// take the one shift before them, in a chain, where GCC otherwise copies the word and shifts the
// copy for each store (two instructions a store where one does).
template <unsigned kBits, class W>
static inline W shift_hidden(W w) {
  w >>= kBits;
  __asm__("" : "+r"(w));
  return w;
}

// The samples of the pixels of w, bytes as they lie in memory, stored at d: kBytes 2 (a sample
// and a byte that stays) or 4 (three samples and a byte that stays).
template <unsigned kBytes, class W>
static inline void store_word_samples(std::uint8_t *d, W w) {
  static_assert(kBytes == 2 || kBytes == 4, "2- or 4-byte pixels");
  for (unsigned at = 0; at < sizeof(W); at += kBytes) {
    if constexpr (kBytes == 2) {
      d[at] = static_cast<std::uint8_t>(w);
    } else {
      const std::uint16_t bg = static_cast<std::uint16_t>(w);
      __builtin_memcpy(d + at, &bg, 2);
      w = shift_hidden<16>(w);
      d[at + 2] = static_cast<std::uint8_t>(w);
    }
    if (at + kBytes < sizeof(W)) w = shift_hidden<8 * kBytes - (kBytes == 4 ? 16 : 0)>(w);
  }
}

// The samples of the 16 bytes of pixels in x stored at d.
template <unsigned kBytes>
static inline void store_vector_samples(std::uint8_t *d, __m128i x) {
#if defined(__x86_64__)
  store_word_samples<kBytes>(d, static_cast<std::uint64_t>(_mm_cvtsi128_si64(x)));
  store_word_samples<kBytes>(d + 8, static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x))));
#else
  for (int k = 0; k < 4; ++k) {
    store_word_samples<kBytes>(d + 4 * k, static_cast<std::uint32_t>(_mm_cvtsi128_si32(x)));
    x = _mm_srli_si128(x, 4);
  }
#endif
}

// The samples of the 16 bytes of pixels in x stored at d straight from the vector register, with
// pextrw and pextrb (SSE4.1: the AVX2 ops), a store each: pixel J's of a 2-byte pixel, its first
// two and its third of a 4-byte pixel.
#if defined(__SSE4_1__)
template <unsigned kBytes, int J>
static inline void store_pixel_samples_extract(std::uint8_t *d, __m128i x) {
  if constexpr (kBytes == 2) {
    d[2 * J] = static_cast<std::uint8_t>(_mm_extract_epi8(x, 2 * J));
  } else {
    const std::uint16_t bg = static_cast<std::uint16_t>(_mm_extract_epi16(x, 2 * J));
    __builtin_memcpy(d + 4 * J, &bg, 2);
    d[4 * J + 2] = static_cast<std::uint8_t>(_mm_extract_epi8(x, 4 * J + 2));
  }
}
template <unsigned kBytes, int... J>
static inline void store_vector_samples_extract(std::uint8_t *d, __m128i x, std::integer_sequence<int, J...>) {
  (store_pixel_samples_extract<kBytes, J>(d, x), ...);
}
template <unsigned kBytes>
static inline void store_vector_samples_extract(std::uint8_t *d, __m128i x) {
  static_assert(kBytes == 2 || kBytes == 4, "2- or 4-byte pixels");
  store_vector_samples_extract<kBytes>(d, x, std::make_integer_sequence<int, 16 / kBytes>());
}
#endif

// A block's planes as 2-byte (c[0] and the byte after) or 4-byte pixels (c[0..2] and the byte
// after), their samples stored at d: the interleaving of interleave.h, with Ops::store_part's
// placement, each 16 bytes through store_vector_samples. Ops supplies store_part_samples<kBytes>.
template <class Ops, unsigned kBytes, class V>
static inline void store_planes_samples(std::uint8_t *d, const V *c) {
  const V z = Ops::zero();
  if constexpr (kBytes == 2) {
    Ops::template store_part_samples<2>(d, 0, Ops::unpacklo8(c[0], z));
    Ops::template store_part_samples<2>(d, 1, Ops::unpackhi8(c[0], z));
  } else {
    const V bg_lo = Ops::unpacklo8(c[0], c[1]), bg_hi = Ops::unpackhi8(c[0], c[1]);
    const V r_lo = Ops::unpacklo8(c[2], z), r_hi = Ops::unpackhi8(c[2], z);
    Ops::template store_part_samples<4>(d, 0, Ops::unpacklo16(bg_lo, r_lo));
    Ops::template store_part_samples<4>(d, 1, Ops::unpackhi16(bg_lo, r_lo));
    Ops::template store_part_samples<4>(d, 2, Ops::unpacklo16(bg_hi, r_hi));
    Ops::template store_part_samples<4>(d, 3, Ops::unpackhi16(bg_hi, r_hi));
  }
}

}  // namespace x86
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_SAMPLE_STORES_H
