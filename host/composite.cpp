#include "composite.h"

#include <algorithm>
#include <vector>

#include "workers.h"

namespace pallemo_host {
namespace {

// Runs row(y) for every row, bands of rows at a time on up to `threads` threads.
template <class Row>
void for_each_row(std::uint32_t height, unsigned threads, const Row &row) {
  constexpr std::uint32_t kBandRows = 16;
  run_jobs((height + kBandRows - 1) / kBandRows, threads, [&](std::size_t band) {
    const std::uint32_t first = std::uint32_t(band) * kBandRows;
    for (std::uint32_t y = first; y < std::min(height, first + kBandRows); ++y) row(y);
  });
}

int samples_for(const Image &a, const Image &b) { return a.colour() || b.colour() ? 3 : 1; }

}  // namespace

Image blend_images(const Exports &module, int func, const Image &canvas, const Image &layer,
                   unsigned threads) {
  const int samples = samples_for(canvas, layer);
  const bool keep_alpha = canvas.has_alpha();
  // The canvas's own alpha rides along as a fourth (second) byte that blend never touches; the
  // layer shares the canvas's step and brings its alpha as a plane of its own.
  const std::uint32_t step = std::uint32_t(samples + (keep_alpha ? 1 : 0));
  std::vector<std::uint8_t> dst = to_module_layout(canvas, samples, keep_alpha);
  const std::vector<std::uint8_t> src = to_module_layout(layer, samples, keep_alpha);
  const std::vector<std::uint8_t> alpha = alpha_plane(layer);

  const std::uint32_t width = canvas.width;
  const std::size_t row_bytes = std::size_t(width) * step;
  for_each_row(canvas.height, threads, [&](std::uint32_t y) {
    module.blend(&dst[y * row_bytes], &src[y * row_bytes], &alpha[std::size_t(y) * width], step,
                 1, samples, width, func);
  });
  return from_module_layout(dst, canvas.width, canvas.height, samples, keep_alpha);
}

Image merge_images(const Exports &module, int func, const Image &upper, const Image &lower,
                   unsigned threads) {
  const int samples = samples_for(upper, lower);
  // Both layers as samples plus alpha, the alpha read in place at offset `samples`.
  const std::uint32_t step = std::uint32_t(samples + 1);
  const std::vector<std::uint8_t> src = to_module_layout(upper, samples, true);
  const std::vector<std::uint8_t> dst = to_module_layout(lower, samples, true);
  std::vector<std::uint8_t> out(src.size());

  const std::uint32_t width = upper.width;
  const std::size_t row_bytes = std::size_t(width) * step;
  for_each_row(upper.height, threads, [&](std::uint32_t y) {
    const std::size_t row = y * row_bytes;
    module.merge(&out[row], &src[row], &dst[row], &src[row + std::size_t(samples)],
                 &dst[row + std::size_t(samples)], step, std::int32_t(step), std::int32_t(step),
                 samples, width, func);
  });
  return from_module_layout(out, upper.width, upper.height, samples, true);
}

}  // namespace pallemo_host
