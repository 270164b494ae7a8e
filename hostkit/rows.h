// Rows: the module's compositing exports as a host composites with them, and the row steps the
// composite (compose.h) is made of: 4-byte pixels of either colour order put in the module's
// blue-green-red-alpha with their coverage folded into their alpha, and rows grey on both sides
// sent through the module's grey layout.
#ifndef PALLEMO_HOSTKIT_ROWS_H
#define PALLEMO_HOSTKIT_ROWS_H

#include <cstddef>
#include <cstdint>

#include "coverage.h"
#include "pallemo.h"

namespace pallemo_hostkit {

// Which export a host composites with: blend onto an opaque canvas, or merge two layers.
enum class Op : std::int32_t { kBlend = 0, kMerge = 1 };

// The module's compositing exports, the export to use and the blend function's index.
struct Compositor {
  pallemo_blend_fn blend = nullptr;
  pallemo_merge_fn merge = nullptr;
  Op op = Op::kMerge;
  std::int32_t func = 0;
};

// Composites `count` packed pixels of `channels` colour samples (3: blue, green, red; 1: grey)
// and an alpha each, upper over lower, into the lower row: blend keeps the lower alpha, merge
// writes colour and alpha. The upper alphas are at `upper_alpha`, `upper_alpha_step` bytes apart.
void packed_through_module(const Compositor &c, int channels, const std::uint8_t *upper, const std::uint8_t *upper_alpha,
                           std::int32_t upper_alpha_step, std::uint8_t *lower, std::uint32_t count);

// Colour order of 4-byte pixels whose fourth byte is the alpha.
enum class Order : std::uint8_t { kRgba, kBgra };

// `count` 4-byte pixels of `order` from `from` as blue, green, red and the alpha scaled by `c`
// into `to`, which may be `from` itself.
void to_module_bgra(std::uint8_t *to, const std::uint8_t *from, Order order, std::uint32_t count, const Coverage &c);

// Whether every one of `count` 4-byte pixels from `p` has equal first three bytes (in either
// colour order), looking no further than the first 16 pixels that do not.
bool grey_pixels(const std::uint8_t *p, std::uint32_t count);

// Where every one of `width` 4-byte pixels of both rows is grey (equal colour samples), composites
// `upper` (blue, green, red and the alpha, as the module takes them) over `lower` (either order)
// through the module's grey layout, which gives the same bytes as the colour one faster, and
// returns true; `grey` is scratch of 2 × width bytes (`upper` itself where the host lets it be
// written). Else returns false with nothing written.
bool compose_grey_row(const Compositor &c, std::uint8_t *lower, const std::uint8_t *upper, std::uint32_t width,
                      std::uint8_t *grey);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_ROWS_H
