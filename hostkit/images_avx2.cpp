// The conversions of packed pixels with AVX2's 32-byte registers: red-first 4-byte colour-alpha
// pixels into the module's blue-green-red-alpha pixels with the alpha scaled, 32 pixels a step
// where the alpha stays as it is, 8 a step where it is scaled, the pixels to come fetched into
// the cache meanwhile; 3-byte colour pixels into the other colour order, 32 a step. Built with
// -mavx2 on this file alone; images.cpp calls them where the processor has AVX2, and finishes the
// run.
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

namespace {

// 0xFF at the bytes of 32 that are sample k (0 to 2) of a pixel beginning at byte 0, 3, 6...
struct PlacesInPixel {
  alignas(32) std::uint8_t mask[3][32] = {};
  constexpr PlacesInPixel() {
    for (int k = 0; k < 3; ++k)
      for (int t = 0; t < 32; ++t) mask[k][t] = t % 3 == k ? 0xFF : 0;
  }
};
constexpr PlacesInPixel kPlaces;

__m256i place_mask(int k) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(kPlaces.mask[k])); }

// 32 bytes of swapped pixels at `to + at` from those at `from + at`, `here` (read already) and
// the 32 after them (read now, `here` for the next call), `behind_lanes` the 16 before `here`
// and its first 16 (the 16 before: from the last call, or never kept). `first`, `second` and
// `third` mark the bytes that are that sample of their pixel.
__attribute__((always_inline)) inline void swap_part(std::uint8_t *to, const std::uint8_t *from, std::size_t at,
                                                     __m256i &here, __m256i &behind_lanes, __m256i first,
                                                     __m256i second, __m256i third) {
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + at + 32));
  const __m256i ahead_lanes = _mm256_permute2x128_si256(here, next, 0x21);
  const __m256i ahead = _mm256_alignr_epi8(ahead_lanes, here, 2), behind = _mm256_alignr_epi8(here, behind_lanes, 14);
  const __m256i out = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(ahead, first), _mm256_and_si256(here, second)),
                                      _mm256_and_si256(behind, third));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + at), out);
  behind_lanes = ahead_lanes;
  here = next;
}

}  // namespace

std::uint32_t swap_rgb_ssse3(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count);

// Pixels 0 to k of `count` packed 3-byte colour pixels, from `from` into `to` (the same memory,
// or memory `from` does not share) with the first and third samples of each swapped; returns how
// many it converted. Each output byte is the input byte 2 after it (a first sample), at it (the
// second) or 2 before it (a third): each 32 bytes as they are and shifted both ways across their
// neighbours, 32 pixels a step; SSSE3's swap (which every processor with AVX2 has) goes on from
// there. Every load comes before the stores over its bytes (a neighbour behind is kept in a
// register), so that `to` may be `from`. Reads and writes only inside the runs.
std::uint32_t swap_rgb_avx2(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count) {
  const std::size_t bytes = std::size_t(count) * 3;
  std::size_t b = 0;
  if (bytes >= 128) {
    const __m256i m0 = place_mask(0), m1 = place_mask(1), m2 = place_mask(2);
    __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
    // The 16 bytes before `here` and its first 16: before the run, bytes never kept.
    __m256i behind_lanes = _mm256_permute2x128_si256(here, here, 0x08);
    // 96 bytes (32 pixels) a step while the 32 after them can be read: three parts of 32 bytes
    // that begin 0, 2 and 1 bytes into a pixel.
    for (; b + 128 <= bytes; b += 96) {
      swap_part(to, from, b, here, behind_lanes, m0, m1, m2);
      swap_part(to, from, b + 32, here, behind_lanes, m1, m2, m0);
      swap_part(to, from, b + 64, here, behind_lanes, m2, m0, m1);
    }
  }
  const auto i = std::uint32_t(b / 3);
  return i + swap_rgb_ssse3(to + b, from + b, count - i);
}

}  // namespace pallemo_hostkit
