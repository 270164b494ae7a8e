// The conversions of packed pixels with SSSE3's byte shuffle: 4-byte colour-alpha ones into
// 3-byte blue-green-red pixels and an alpha stream, 16 pixels a step, and into 4-byte
// blue-green-red-alpha pixels from red-first ones with the alpha scaled, 4 pixels a step; 3-byte
// colour ones into the other colour order, 5 pixels a step. Built with -mssse3 on this file
// alone; images.cpp calls them where the processor has SSSE3, and finishes the run.
#include <tmmintrin.h>

#include <cstdint>

namespace pallemo_hostkit {

// Pixels 0 to 16k - 1 of `count`, from `from` (red first where `swap`, else blue first) into
// `bgr` and `alpha`; returns how many it converted. Reads and writes only inside the runs.
std::uint32_t deinterleave_ssse3(std::uint8_t *bgr, std::uint8_t *alpha, const std::uint8_t *from, bool swap,
                                 std::uint32_t count) {
  const __m128i colour = swap ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                              : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i alphas = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i *in = reinterpret_cast<const __m128i *>(from + std::size_t(i) * 4);
    const __m128i p0 = _mm_loadu_si128(in), p1 = _mm_loadu_si128(in + 1), p2 = _mm_loadu_si128(in + 2),
                  p3 = _mm_loadu_si128(in + 3);
    // Each group of 4 pixels as 12 bytes at the bottom of its register, laid end to end.
    const __m128i c0 = _mm_shuffle_epi8(p0, colour), c1 = _mm_shuffle_epi8(p1, colour),
                  c2 = _mm_shuffle_epi8(p2, colour), c3 = _mm_shuffle_epi8(p3, colour);
    __m128i *out = reinterpret_cast<__m128i *>(bgr + std::size_t(i) * 3);
    _mm_storeu_si128(out, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
    _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
    _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
    const __m128i a01 = _mm_unpacklo_epi32(_mm_shuffle_epi8(p0, alphas), _mm_shuffle_epi8(p1, alphas));
    const __m128i a23 = _mm_unpacklo_epi32(_mm_shuffle_epi8(p2, alphas), _mm_shuffle_epi8(p3, alphas));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(alpha + i), _mm_unpacklo_epi64(a01, a23));
  }
  return i;
}

// Pixels 0 to 4k - 1 of `count`, from `from` (red first) into `to` (which may be `from`) as
// blue, green, red and the alpha a scaled by `opacity` o: (a × o + 127) / 255, which for
// x = a × o + 127 below 65535 is (x + 1 + (x >> 8)) >> 8; returns how many it converted. Where
// `ahead` is not null, the run of as many bytes there is prefetched as this one is converted.
std::uint32_t rgba_to_module_bgra_ssse3(std::uint8_t *to, const std::uint8_t *from, const std::uint8_t *ahead,
                                        std::uint8_t opacity, std::uint32_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF), o = _mm_set1_epi32(opacity), half = _mm_set1_epi32(127),
                one = _mm_set1_epi32(1);
  std::uint32_t i = 0;
  if (opacity == 255) {
    // The order alone, 16 pixels a step while they last.
    for (; i + 16 <= count; i += 16) {
      const __m128i *in = reinterpret_cast<const __m128i *>(from + std::size_t(i) * 4);
      __m128i *out = reinterpret_cast<__m128i *>(to + std::size_t(i) * 4);
      if (ahead) __builtin_prefetch(ahead + std::size_t(i) * 4);
      const __m128i p0 = _mm_loadu_si128(in), p1 = _mm_loadu_si128(in + 1), p2 = _mm_loadu_si128(in + 2),
                    p3 = _mm_loadu_si128(in + 3);
      _mm_storeu_si128(out, _mm_shuffle_epi8(p0, order));
      _mm_storeu_si128(out + 1, _mm_shuffle_epi8(p1, order));
      _mm_storeu_si128(out + 2, _mm_shuffle_epi8(p2, order));
      _mm_storeu_si128(out + 3, _mm_shuffle_epi8(p3, order));
    }
    for (; i + 4 <= count; i += 4) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + std::size_t(i) * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(to + std::size_t(i) * 4), _mm_shuffle_epi8(p, order));
    }
    return i;
  }
  for (; i + 4 <= count; i += 4) {
    if (ahead && i % 16 == 0) __builtin_prefetch(ahead + std::size_t(i) * 4);
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + std::size_t(i) * 4));
    // a × o fits the low 16 bits of each 32-bit lane (at most 65025), whose high half is 0.
    const __m128i x = _mm_add_epi32(_mm_mullo_epi16(_mm_srli_epi32(p, 24), o), half);
    const __m128i a = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, one), _mm_srli_epi32(x, 8)), 8);
    const __m128i bgr = _mm_and_si128(_mm_shuffle_epi8(p, order), colour);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + std::size_t(i) * 4), _mm_or_si128(bgr, _mm_slli_epi32(a, 24)));
  }
  return i;
}

// Pixels 0 to 5k of `count` packed 3-byte colour pixels, from `from` into `to` (the same memory,
// or memory `from` does not share) with the first and third samples of each swapped; returns how
// many it converted (none for fewer than 6). Each step reads 16 bytes, the 5 pixels it converts
// and the first byte of the next, and writes that byte back as it was read, so that where `to`
// is `from` the next step reads it unchanged; the pixel after the last step is converted alone.
// Reads and writes only inside the runs.
std::uint32_t swap_rgb_ssse3(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count) {
  const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  if (count < 6) return 0;
  std::uint32_t i = 0;
  for (; i + 6 <= count; i += 5) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + std::size_t(i) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + std::size_t(i) * 3), _mm_shuffle_epi8(p, swap));
  }
  const std::uint8_t *f = from + std::size_t(i) * 3;
  std::uint8_t *t = to + std::size_t(i) * 3;
  const std::uint8_t c0 = f[0], c2 = f[2];
  t[0] = c2;
  t[1] = f[1];
  t[2] = c0;
  return i + 1;
}

}  // namespace pallemo_hostkit
