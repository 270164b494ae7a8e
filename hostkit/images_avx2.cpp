// The conversion of packed red-first 4-byte colour-alpha pixels into the module's blue-green-red-
// alpha pixels with the alpha scaled, with AVX2's 32-byte registers: 32 pixels a step where the
// alpha stays as it is, 8 a step where it is scaled, the pixels to come fetched into the cache
// meanwhile. Built with -mavx2 on this file alone; images.cpp calls it where the processor has
// AVX2, and finishes the run.
#include <immintrin.h>

#include <cstdint>

namespace pallemo_hostkit {

// Pixels 0 to 8k - 1 of `count`, from `from` (red first) into `to` (which may be `from`) as
// blue, green, red and the alpha a scaled by `opacity` o: (a × o + 127) / 255, which for
// x = a × o + 127 below 65535 is (x + 1 + (x >> 8)) >> 8; returns how many it converted. Reads
// and writes only inside the runs, each step's pixels all read before any is written. Where
// `ahead` is not null, the run of as many bytes there is prefetched as this one is converted.
std::uint32_t rgba_to_module_bgra_avx2(std::uint8_t *to, const std::uint8_t *from, const std::uint8_t *ahead,
                                       std::uint8_t opacity, std::uint32_t count) {
  // vpshufb picks within each 16-byte half: the same pattern in both.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF), o = _mm256_set1_epi32(opacity),
                half = _mm256_set1_epi32(127), one = _mm256_set1_epi32(1);
  std::uint32_t i = 0;
  if (opacity == 255) {
    // The order alone, 32 pixels a step while they last.
    for (; i + 32 <= count; i += 32) {
      const __m256i *in = reinterpret_cast<const __m256i *>(from + std::size_t(i) * 4);
      __m256i *out = reinterpret_cast<__m256i *>(to + std::size_t(i) * 4);
      if (ahead) {
        __builtin_prefetch(ahead + std::size_t(i) * 4);
        __builtin_prefetch(ahead + std::size_t(i) * 4 + 64);
      }
      const __m256i p0 = _mm256_loadu_si256(in), p1 = _mm256_loadu_si256(in + 1), p2 = _mm256_loadu_si256(in + 2),
                    p3 = _mm256_loadu_si256(in + 3);
      _mm256_storeu_si256(out, _mm256_shuffle_epi8(p0, order));
      _mm256_storeu_si256(out + 1, _mm256_shuffle_epi8(p1, order));
      _mm256_storeu_si256(out + 2, _mm256_shuffle_epi8(p2, order));
      _mm256_storeu_si256(out + 3, _mm256_shuffle_epi8(p3, order));
    }
    for (; i + 8 <= count; i += 8) {
      const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + std::size_t(i) * 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + std::size_t(i) * 4), _mm256_shuffle_epi8(p, order));
    }
    return i;
  }
  for (; i + 8 <= count; i += 8) {
    if (ahead && i % 16 == 0) __builtin_prefetch(ahead + std::size_t(i) * 4);
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + std::size_t(i) * 4));
    // a × o fits the low 16 bits of each 32-bit lane (at most 65025), whose high half is 0.
    const __m256i x = _mm256_add_epi32(_mm256_mullo_epi16(_mm256_srli_epi32(p, 24), o), half);
    const __m256i a = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, one), _mm256_srli_epi32(x, 8)), 8);
    const __m256i bgr = _mm256_and_si256(_mm256_shuffle_epi8(p, order), colour);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + std::size_t(i) * 4),
                        _mm256_or_si256(bgr, _mm256_slli_epi32(a, 24)));
  }
  return i;
}

}  // namespace pallemo_hostkit
