#include "spans.h"

#include <cstring>
#include <sstream>

namespace testsupport {

std::uint32_t processed_pixels(std::uint32_t count, std::uint32_t step) {
  return step == 0 ? 0 : count;
}

std::size_t colour_extent(std::uint32_t count, std::uint32_t step, int channels) {
  const std::uint32_t n = processed_pixels(count, step);
  return n == 0 ? 0 : std::size_t(n - 1) * step + std::size_t(channels);
}

namespace {
std::size_t magnitude(std::int32_t stride) {
  return stride < 0 ? std::size_t(-std::int64_t(stride)) : std::size_t(stride);
}
}  // namespace

std::size_t alpha_extent(std::uint32_t pixels, std::int32_t stride) {
  return pixels == 0 ? 0 : std::size_t(pixels - 1) * magnitude(stride) + 1;
}

std::size_t alpha_origin(std::uint32_t pixels, std::int32_t stride) {
  return pixels == 0 || stride >= 0 ? 0 : std::size_t(pixels - 1) * magnitude(stride);
}

std::uint8_t Rng::sample() {
  static const std::uint8_t kEdges[] = {0, 1, 2, 127, 128, 253, 254, 255};
  if (chance(40)) return kEdges[uniform(0, int(sizeof kEdges) - 1)];
  return std::uint8_t(uniform(0, 255));
}

std::vector<std::uint8_t> Rng::bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto &b : v) b = sample();
  return v;
}

SpanShape random_shape(Rng &rng, int func, int channels, std::uint32_t max_count) {
  SpanShape s;
  s.func = func;
  s.channels = channels;
  s.count = std::uint32_t(rng.uniform(0, int(max_count)));
  const int wide = rng.uniform(0, 19);
  s.step = wide == 0 ? 0 : std::uint32_t(channels + (wide == 1 ? rng.uniform(4, 40) : rng.uniform(0, 3)));
  // Strides 0 and 1 often, as the fast layouts take them.
  for (auto &a : s.alpha_step)
    a = rng.chance(15) ? std::int32_t(s.step) : rng.chance(35) ? rng.uniform(0, 1) : rng.uniform(-5, 5);
  return s;
}

std::string describe(const SpanShape &s) {
  std::ostringstream o;
  o << "func " << s.func << ", channels " << s.channels << ", count " << s.count << ", step "
    << s.step << ", alpha steps " << s.alpha_step[0] << "/" << s.alpha_step[1];
  return o.str();
}

SpanData random_data(Rng &rng, const SpanShape &s) {
  const std::uint32_t pixels = processed_pixels(s.count, s.step);
  SpanData d;
  d.src = rng.bytes(colour_extent(s.count, s.step, s.channels));
  d.dst = rng.bytes(d.src.size());
  for (int k = 0; k < 2; ++k) {
    d.alpha[k] = rng.bytes(alpha_extent(pixels, s.alpha_step[k]));
    d.origin[k] = alpha_origin(pixels, s.alpha_step[k]);
  }
  d.out = rng.bytes(std::size_t(pixels) * std::size_t(s.channels + 1));
  return d;
}

FencedStream::FencedStream(const std::vector<std::uint8_t> &bytes, Fence fence, std::size_t origin)
    : buffer_(bytes.size(), fence), origin_(origin) {
  if (!bytes.empty()) std::memcpy(buffer_.data(), bytes.data(), bytes.size());
}

std::vector<std::uint8_t> FencedStream::bytes() const {
  return std::vector<std::uint8_t>(buffer_.data(), buffer_.data() + buffer_.size());
}

Fence random_fence(Rng &rng) { return rng.chance(50) ? Fence::after : Fence::before; }

}  // namespace testsupport
