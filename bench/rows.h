// The rows every benchmark composites, drawn the same on every run and on every machine: the
// shapes (layouts as a host lays them out), photo-like and random rows, and the buffers of one
// call. The native benchmark, the call counter run under qemu and the WebAssembly benchmark (from
// the files pallemo_calls writes) all take their bytes from here.
#ifndef PALLEMO_BENCH_ROWS_H
#define PALLEMO_BENCH_ROWS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels.h"

namespace pallemo_bench {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRow = 1920;

enum class Rows { photo, random };
constexpr Rows kRowKinds[] = {Rows::photo, Rows::random};
inline const char *rows_name(Rows rows) { return rows == Rows::photo ? "photo" : "random"; }

struct Shape {
  const char *name;
  pallemo::SpanLayout layout;
  int channels;
  std::uint32_t step;
  bool inside;  // alpha inside the pixels (else packed, one byte a pixel)
};

// bgrx: a padding byte after the samples and a separate alpha.
constexpr Shape kShapes[] = {
    {"mono", pallemo::SpanLayout::mono, 1, 1, false},
    {"monoa", pallemo::SpanLayout::mono2, 1, 2, true},
    {"bgr", pallemo::SpanLayout::bgr, 3, 3, false},
    {"bgra", pallemo::SpanLayout::bgr4, 3, 4, true},
    {"bgrx", pallemo::SpanLayout::bgr4, 3, 4, false},
};

// Smooth samples, and alpha in runs of 700 pixels, clear or opaque, with a soft edge of 32
// pixels at the start of each run and a stray partly transparent pixel every 251. Pixel i lies
// in row i / kRow.
inline std::uint8_t photo_sample(std::size_t i, unsigned c) {
  const double x = double(i % kRow), y = double(i / kRow);
  return std::uint8_t(127.5 + 120 * std::sin(x * 0.004 + y * 0.01 + c * 1.7) * std::cos(x * 0.0011 - c));
}
inline std::uint8_t photo_alpha(std::size_t i, unsigned seed) {
  const std::size_t at = i + seed * 331, pos = at % 700;
  const bool opaque = (at / 700) % 2;
  std::uint8_t clear = 0;
  if (pos < 32) clear = std::uint8_t(255 - pos * 8);
  else if (at % 251 == 0) clear = std::uint8_t(1 + at % 7);
  return opaque ? std::uint8_t(255 - clear) : clear;
}

inline std::uint32_t lcg(std::uint32_t &state) { return state = state * 1664525u + 1013904223u; }

// Pixels of a shape: samples, then the alpha where it lives inside.
inline Bytes pixels(const Shape &s, std::size_t n, Rows rows, unsigned seed) {
  Bytes b(n * s.step);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned c = 0; c < s.step; ++c) {
      const bool alpha = c == unsigned(s.channels);
      b[i * s.step + c] = rows == Rows::random ? std::uint8_t(lcg(state) >> 24)
                          : alpha ? photo_alpha(i, seed) : photo_sample(i + seed * 97, c);
    }
  return b;
}

inline Bytes alphas(std::size_t n, Rows rows, unsigned seed) {
  Bytes b(n);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < n; ++i) b[i] = rows == Rows::random ? std::uint8_t(lcg(state) >> 24) : photo_alpha(i, seed);
  return b;
}

// The buffers of one call: layer and canvas (or upper and lower layer), alphas, output, and a
// source for memcpy.
struct Window {
  Bytes src, dst, src_alpha, dst_alpha, out, copy;
};

// Window k of n pixels of a shape (k picks the seeds, so windows differ).
inline Window window(const Shape &s, std::uint32_t n, Rows rows, unsigned k) {
  Window w;
  w.src = pixels(s, n, rows, 1 + k);
  w.dst = pixels(s, n, rows, 11 + k);
  w.src_alpha = alphas(n, rows, 21 + k);
  w.dst_alpha = alphas(n, rows, 31 + k);
  w.out.assign(std::size_t(n) * std::size_t(s.channels + 1), 0);
  w.copy.assign(std::size_t(n) * 4, 1);
  return w;
}

// The alpha stream of pixels `px` of a shape, and its stride, as a host passes them.
inline const std::uint8_t *alpha_of(const Shape &s, const Bytes &px, const Bytes &separate) {
  return s.inside ? px.data() + s.channels : separate.data();
}
inline std::int32_t alpha_step_of(const Shape &s) { return s.inside ? std::int32_t(s.step) : 1; }

}  // namespace pallemo_bench

#endif  // PALLEMO_BENCH_ROWS_H
