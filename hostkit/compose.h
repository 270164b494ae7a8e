// The one compositing entry every host calls: an upper image laid at (x, y) over a lower one,
// its alpha scaled by the layer's coverage (opacity, rounding and an optional mask plane), the
// chosen samples of the result written into an out image, rows `row0` to `row1 - 1`. Images are
// strided views (images.h) of 1 to 4 samples in either colour order, with their alpha among the
// samples or in a plane of its own. Every fast way of reaching the module is one of its cases:
// rows handed to the module as they lie, 4-byte pixels put in the module's order with their
// coverage in one pass, the SSSE3 split of 4-byte pixels over 3-byte ones, rows grey on both
// sides sent through the grey layout, and rows that follow one another in memory in one run.
#ifndef PALLEMO_HOSTKIT_COMPOSE_H
#define PALLEMO_HOSTKIT_COMPOSE_H

#include <cstddef>
#include <cstdint>

#include "coverage.h"
#include "images.h"
#include "placement.h"
#include "rows.h"

namespace pallemo_hostkit {

// One byte a pixel beside an image (an alpha kept apart from the colour samples, or a mask):
// the top left pixel's byte, and the bytes from one pixel to the next and one row to the next.
struct Plane {
  std::uint8_t *data = nullptr;
  std::ptrdiff_t step = 1, row_step = 0;

  std::uint8_t *at(std::int64_t x, std::int64_t y) const {
    return data + std::ptrdiff_t(y) * row_step + std::ptrdiff_t(x) * step;
  }
};

// An image as a host holds it: its pixels, and, where `alpha.data` is set, its alpha in a plane
// of the image's size (the pixels are then grey or colour samples alone, 1 or 3).
struct Image {
  ImageView view;
  Plane alpha;

  // The samples a pixel holds, its alpha included wherever it lies.
  int samples() const { return view.pixels.samples + (alpha.data ? 1 : 0); }
};

// Which samples of the out image's pixels a composite writes: bit k for sample k in memory
// order (the colour samples in the out image's order, the alpha last); the others keep the lower
// image's. kAllSamples writes them all.
constexpr std::uint32_t kAllSamples = 0xF;

// Everything a composite takes. `out` has the lower image's size and result_samples(op, ...)
// samples; it is the lower image itself (composited in place) or shares no memory with it, and
// shares none with the upper image or the mask. The mask is in the upper image's coordinates.
struct Composite {
  Compositor c;
  Image upper, lower, out;
  std::int64_t x = 0, y = 0;
  Coverage coverage;
  Plane mask;
  std::uint32_t samples = kAllSamples;
};

// Why a composite cannot be made as it is given (samples outside 1 to 4, an alpha plane beside
// pixels that have one, an out image of another size or samples than the result's, a null image,
// sizes beyond kMaxImageSide), or null where it can. The catalogue is not known here: the caller
// checks `c.func` against its own.
const char *refusal(const Composite &k);

// The scratch a composite takes: compose_image's (images.h), whose areas hold every piece.
using CompositeScratch = ComposeScratch;

// Rows `row0` to `row1 - 1` (of the lower image, 0 <= row0 <= row1 <= its height) of the
// composite `k`, which refusal() accepts. Where the out image is not the lower one, its rows are
// the lower rows in its layout with the composite over the covered part. Where some samples are
// not written, a lower pixel of alpha 0 counts as all 0, and without the alpha among them the
// colour is laid on as onto an opaque canvas (blend), the lower alpha kept. Distinct rows may be
// composited on distinct threads at once, each with a scratch of its own.
void compose(const Composite &k, std::int64_t row0, std::int64_t row1, CompositeScratch &s);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_COMPOSE_H
