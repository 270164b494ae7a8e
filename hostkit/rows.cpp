#include "rows.h"

namespace pallemo_hostkit {
namespace {

// The 4 bytes at `p` as one little-endian word, and back. __builtin_memcpy stays a plain load
// or store where the build turns library calls off (the WebAssembly kit links no C library).
inline std::uint32_t word(const std::uint8_t *p) {
  std::uint32_t w;
  __builtin_memcpy(&w, p, 4);
  return w;
}

// Whether every one of `count` 4-byte pixels from `p` has equal first three bytes: 16 pixels a
// step, which vectorizes, stopping at the first step with a colour pixel (most colour rows stop
// at once).
bool grey_run(const std::uint8_t *p, std::uint32_t count) {
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    std::uint32_t differ = 0;
    for (std::uint32_t k = i; k < i + 16; ++k) {
      const std::uint32_t w = word(p + std::size_t(k) * 4);
      differ |= (w ^ (w >> 8)) & 0xFFFFu;
    }
    if (differ) return false;
  }
  std::uint32_t differ = 0;
  for (; i < count; ++i) {
    const std::uint32_t w = word(p + std::size_t(i) * 4);
    differ |= (w ^ (w >> 8)) & 0xFFFFu;
  }
  return differ == 0;
}

// 4-byte grey pixels as grey-alpha, 2 bytes each, packed at `to`, which may be `from` itself.
// Forward: each pixel's 2 bytes land at or before its own 4, which are read first.
void pack_grey(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t grey = from[std::size_t(i) * 4], alpha = from[std::size_t(i) * 4 + 3];
    to[std::size_t(i) * 2] = grey;
    to[std::size_t(i) * 2 + 1] = alpha;
  }
}

// Grey-alpha pixels packed at `p` spread back to 4 bytes in place: backward, so that no pixel is
// written over before it is read.
void spread_grey(std::uint8_t *p, std::uint32_t count) {
  for (std::uint32_t i = count; i-- > 0;) {
    const std::uint8_t grey = p[std::size_t(i) * 2], alpha = p[std::size_t(i) * 2 + 1];
    std::uint8_t *q = p + std::size_t(i) * 4;
    q[0] = q[1] = q[2] = grey;
    q[3] = alpha;
  }
}

inline void store_word(std::uint8_t *p, std::uint32_t w) { __builtin_memcpy(p, &w, 4); }

// 4-byte pixels as little-endian words, blue to the lowest byte and the alpha a × o / 255
// rounded to nearest in the highest (scale_exact's rule): x = a × o + 127 is at most 65152, and
// below 2^16 x / 255 is (x × 0x8081) >> 23, which stays below 2^32. Word operations only, so the
// loop vectorizes whole. Red and blue swap places by one rotation of the word's red and blue
// bytes. clang takes the loop four steps at a time (four vectors, or four pixels where it has no
// vector instructions, as in the scalar wasm kit, where this conversion is nearly half the time
// of a blend): the steps' own counting and branch shared, their work independent.
template <bool kRgba>
void to_module_words(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count, unsigned o) {
#if defined(__clang__)
#pragma clang loop interleave_count(4)
#endif
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t w = word(from + std::size_t(i) * 4);
    const std::uint32_t rb = w & 0xFF00FFu;
    const std::uint32_t colour = kRgba ? (rb << 16 | rb >> 16) | (w & 0xFF00u) : (w & 0xFFFFFF);
    const std::uint32_t alpha = (((w >> 24) * o + 127u) * 0x8081u) >> 23;
    store_word(to + std::size_t(i) * 4, colour | alpha << 24);
  }
}

}  // namespace

void packed_through_module(const Compositor &c, int channels, const std::uint8_t *upper, const std::uint8_t *upper_alpha,
                           std::int32_t upper_alpha_step, std::uint8_t *lower, std::uint32_t count) {
  const std::uint32_t step = std::uint32_t(channels) + 1;
  // The lower row is written over at the packed pixel size, which merge allows.
  if (c.op == Op::kBlend)
    c.blend(lower, upper, upper_alpha, step, upper_alpha_step, channels, count, c.func);
  else
    c.merge(lower, upper, lower, upper_alpha, lower + channels, step, upper_alpha_step, std::int32_t(step), channels,
            count, c.func);
}

bool grey_pixels(const std::uint8_t *p, std::uint32_t count) { return grey_run(p, count); }

bool compose_grey_row(const Compositor &c, std::uint8_t *lower, const std::uint8_t *upper, std::uint32_t width,
                      std::uint8_t *grey) {
  if (!grey_run(upper, width) || !grey_run(lower, width)) return false;
  pack_grey(grey, upper, width);
  pack_grey(lower, lower, width);
  packed_through_module(c, 1, grey, grey + 1, 2, lower, width);
  spread_grey(lower, width);
  return true;
}

void to_module_bgra(std::uint8_t *to, const std::uint8_t *from, Order order, std::uint32_t count, const Coverage &c) {
  if (order == Order::kRgba)
    to_module_words<true>(to, from, count, c.opacity);
  else
    to_module_words<false>(to, from, count, c.opacity);
}

}  // namespace pallemo_hostkit
