// Placement: an upper image laid at (x, y) over a lower one, in the lower image's coordinates,
// and clipped to it: what lies outside the lower image is dropped, and where the upper image
// does not reach the lower one stays as it is. 64-bit arithmetic throughout, so sizes up to
// 2^32 and places up to ±2^62 never overflow.
#ifndef PALLEMO_HOSTKIT_PLACEMENT_H
#define PALLEMO_HOSTKIT_PLACEMENT_H

#include <cstdint>

namespace pallemo_hostkit {

struct Placement {
  // The covered rectangle in lower coordinates, half-open: columns x0 to x1 - 1, rows y0 to
  // y1 - 1. Empty (x0 == x1 or y0 == y1) where the upper image misses the lower one.
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The covered rectangle's top left corner in upper coordinates.
  std::int64_t upper_x = 0, upper_y = 0;

  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::int64_t width() const { return x1 - x0; }
  std::int64_t height() const { return y1 - y0; }
};

// Where an upper image of upper_w × upper_h at (x, y) covers a lower image of lower_w × lower_h.
// Sizes are at most 2^32 and places within ±2^62; anything else covers nothing.
constexpr Placement place(std::int64_t upper_w, std::int64_t upper_h, std::int64_t lower_w, std::int64_t lower_h,
                          std::int64_t x, std::int64_t y) {
  constexpr std::int64_t kMaxSide = std::int64_t(1) << 32, kMaxPlace = std::int64_t(1) << 62;
  Placement p;
  if (upper_w < 0 || upper_h < 0 || lower_w < 0 || lower_h < 0 || upper_w > kMaxSide || upper_h > kMaxSide ||
      lower_w > kMaxSide || lower_h > kMaxSide || x < -kMaxPlace || x > kMaxPlace || y < -kMaxPlace ||
      y > kMaxPlace)
    return p;
  const auto max = [](std::int64_t a, std::int64_t b) { return a > b ? a : b; };
  const auto min = [](std::int64_t a, std::int64_t b) { return a < b ? a : b; };
  const std::int64_t x0 = max(0, x), x1 = min(lower_w, x + upper_w);
  const std::int64_t y0 = max(0, y), y1 = min(lower_h, y + upper_h);
  if (x0 >= x1 || y0 >= y1) return p;
  p.x0 = x0, p.y0 = y0, p.x1 = x1, p.y1 = y1;
  p.upper_x = x0 - x, p.upper_y = y0 - y;
  return p;
}

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_PLACEMENT_H
