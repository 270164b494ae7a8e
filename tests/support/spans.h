// Span shapes, their byte extents, and streams of bytes in fenced memory, for the compositing
// tests: every stream occupies exactly the bytes from its lowest to its highest sample, so a
// kernel that reads or writes one byte outside the span faults.
#ifndef PALLEMO_TESTS_SPANS_H
#define PALLEMO_TESTS_SPANS_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform.h"

namespace testsupport {

// Pixels a span of `count` pixels at `step` processes: none when step is 0.
std::uint32_t processed_pixels(std::uint32_t count, std::uint32_t step);

// Bytes from the first sample of pixel 0 to the last sample of the last pixel.
std::size_t colour_extent(std::uint32_t count, std::uint32_t step, int channels);

// Bytes an alpha stream spans over `pixels` pixels at `stride`, and the offset of pixel 0's
// sample in them (the far end for a negative stride).
std::size_t alpha_extent(std::uint32_t pixels, std::int32_t stride);
std::size_t alpha_origin(std::uint32_t pixels, std::int32_t stride);

// Random numbers for span tests; samples lean toward the values where formulas turn.
class Rng {
 public:
  explicit Rng(std::uint32_t seed) : engine_(seed) {}
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
  bool chance(int percent) { return uniform(0, 99) < percent; }
  std::uint8_t sample();
  std::vector<std::uint8_t> bytes(std::size_t n);

 private:
  std::mt19937 engine_;
};

// One compositing call's shape. alpha_step[0] is blend's alpha or merge's src_alpha, [1] merge's
// dst_alpha.
struct SpanShape {
  int func = 0;
  int channels = 1;
  std::uint32_t count = 0;
  std::uint32_t step = 1;
  std::int32_t alpha_step[2] = {1, 1};
};

// A random shape: func and channels as given, count 0 to max_count, step from channels up
// (now and then 0 or a wide gap), alpha strides -5 to 5 (0 and 1 most often) or the colour step.
SpanShape random_shape(Rng &rng, int func, int channels, std::uint32_t max_count);
std::string describe(const SpanShape &s);

// Random contents for every stream of a call of shape `s`, each exactly as long as the span needs:
// layer, canvas or lower layer, both alpha streams, and merge's packed output.
struct SpanData {
  std::vector<std::uint8_t> src, dst, alpha[2], out;
  std::size_t origin[2] = {0, 0};  // where pixel 0's sample lies in each alpha stream
  const std::uint8_t *alpha_first(int k) const { return alpha[k].data() + origin[k]; }
};
SpanData random_data(Rng &rng, const SpanShape &s);

// A copy of `bytes` in fenced memory; first() is the address of pixel 0's sample.
class FencedStream {
 public:
  FencedStream(const std::vector<std::uint8_t> &bytes, Fence fence, std::size_t origin = 0);
  std::uint8_t *first() const { return buffer_.data() + origin_; }
  std::vector<std::uint8_t> bytes() const;

 private:
  GuardedBuffer buffer_;
  std::size_t origin_;
};

// The fence of a stream in a random test: either side, since either end may be overrun.
Fence random_fence(Rng &rng);

}  // namespace testsupport

#endif  // PALLEMO_TESTS_SPANS_H
