// Rows: one run of an upper image's pixels composited onto the lower image's run beneath it
// through the module, in the layouts hosts hold: packed blue-green-red-alpha or grey-alpha rows,
// and red-green-blue-alpha rows (what browsers and most image libraries hold), whose upper row is
// turned into the module's order with its coverage folded into its alpha.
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
// writes colour and alpha. The upper pixels are as packed as the lower ones; their alphas are
// at `upper_alpha`, `upper_alpha_step` bytes apart (upper + channels with the pixel size, where
// they are in place).
void compose_packed(const Compositor &c, int channels, const std::uint8_t *upper, const std::uint8_t *upper_alpha,
                    std::int32_t upper_alpha_step, std::uint8_t *lower, std::uint32_t count);

// Colour order of 4-byte pixels whose fourth byte is the alpha.
enum class Order : std::uint8_t { kRgba, kBgra };

// `count` 4-byte pixels of `order` from `from` as blue, green, red and the alpha scaled by `c`
// into `to`, which may be `from` itself.
void to_module_bgra(std::uint8_t *to, const std::uint8_t *from, Order order, std::uint32_t count, const Coverage &c);

// Where every one of `width` 4-byte pixels of both rows is grey (equal colour samples), composites
// `upper` (blue, green, red and the alpha, as the module takes them) over `lower` (either order)
// through the module's grey layout, which gives the same bytes as the colour one faster, and
// returns true; `grey` is scratch of 2 × width bytes (`upper` itself where the host lets it be
// written). Else returns false with nothing written.
// Whether every one of `count` 4-byte pixels from `p` has equal first three bytes (in either
// colour order), looking no further than the first 16 pixels that do not.
bool grey_pixels(const std::uint8_t *p, std::uint32_t count);

bool compose_grey_row(const Compositor &c, std::uint8_t *lower, const std::uint8_t *upper, std::uint32_t width,
                      std::uint8_t *grey);

// Composites `rows` rows of `width` 4-byte pixels, upper over lower, both in `order`, into the
// lower rows, in that order (blend keeps the lower alpha byte). The upper rows are the host's
// scratch: each is turned into the module's order, its alpha scaled by `c`, in place. Rows
// whose pixels are all grey on both sides go through the module's grey layout, which gives the
// same bytes faster.
void compose_rows(const Compositor &c, std::uint8_t *lower, std::ptrdiff_t lower_stride, std::uint8_t *upper,
                  std::ptrdiff_t upper_stride, std::uint32_t width, std::uint32_t rows, Order order, const Coverage &cov);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_ROWS_H
