#include "reference.h"

#include <algorithm>
#include <cstddef>

namespace ref {

int luminance(int blue, int green, int red) { return (29 * blue + 150 * green + 77 * red) / 256; }

namespace {

// Luminance of the pixel at p: the sample itself for grey.
int pixel_luminance(const std::uint8_t *p, int channels) {
  return channels == 1 ? p[0] : luminance(p[0], p[1], p[2]);
}

bool offered(int channels, int func) { return (channels == 1 || channels == 3) && (func == 0 || func == 1); }

std::uint32_t pixels(std::uint32_t step, std::uint32_t count) { return step == 0 ? 0 : count; }

}  // namespace

void blend(std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha,
           std::uint32_t step, std::int32_t alpha_step, int channels, std::uint32_t count,
           int func) {
  if (!offered(channels, func)) return;
  for (std::uint32_t i = 0; i < pixels(step, count); ++i) {
    std::uint8_t *d = dst + std::size_t(i) * step;
    const int L = pixel_luminance(src + std::size_t(i) * step, channels);
    const int A = alpha[std::ptrdiff_t(i) * alpha_step];
    int old[3] = {d[0], 0, 0};
    for (int k = 1; k < channels; ++k) old[k] = d[k];
    for (int k = 0; k < channels; ++k) {
      if (func == 0) {
        if (A != 0 && L < A) d[k] = 0;
      } else {
        d[k] = std::uint8_t((A * L + old[k] * (255 - A)) / 255);
      }
    }
  }
}

void merge(std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst,
           const std::uint8_t *src_alpha, const std::uint8_t *dst_alpha, std::uint32_t step,
           std::int32_t src_alpha_step, std::int32_t dst_alpha_step, int channels,
           std::uint32_t count, int func) {
  if (!offered(channels, func)) return;
  const int packed = channels + 1;
  for (std::uint32_t i = 0; i < pixels(step, count); ++i) {
    const std::uint8_t *d = dst + std::size_t(i) * step;
    const int L = pixel_luminance(src + std::size_t(i) * step, channels);
    const int As = src_alpha[std::ptrdiff_t(i) * src_alpha_step];
    const int Ad = dst_alpha[std::ptrdiff_t(i) * dst_alpha_step];
    int lower[3] = {d[0], 0, 0};
    for (int k = 1; k < channels; ++k) lower[k] = d[k];

    int result[4];
    if (func == 0) {
      const bool black = L < As;
      for (int k = 0; k < channels; ++k) result[k] = black ? 0 : lower[k];
      result[channels] = black ? 255 : Ad;
    } else if (As == 0) {
      for (int k = 0; k < channels; ++k) result[k] = lower[k];
      result[channels] = Ad;
    } else if (channels == 3 && Ad == 0) {
      result[0] = result[1] = result[2] = L;
      result[3] = As;
    } else {
      const int Ao = ((Ad + As) * 255 - Ad * As) / 255;
      for (int k = 0; k < channels; ++k)
        result[k] = std::min(255, (L * As + (lower[k] * Ad * (255 - As)) / 255) / Ao);
      result[channels] = Ao;
    }
    std::uint8_t *o = out + std::size_t(i) * packed;
    for (int k = 0; k < packed; ++k) o[k] = std::uint8_t(result[k]);
  }
}

}  // namespace ref
