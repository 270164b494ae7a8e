// Whole images composited through the module, one call per row, rows split into bands that run
// on several threads at once (each call touches only its own row).
#ifndef PALLEMO_HOST_COMPOSITE_H
#define PALLEMO_HOST_COMPOSITE_H

#include <string>

#include "image.h"
#include "module_loader.h"

namespace pallemo_host {

// Applies `layer` (with its alpha; opaque without one) to the opaque `canvas` through blend().
// Colour when either image is colour, grey otherwise; a canvas alpha channel is kept as it was.
// The images must have the same size.
Image blend_images(const Exports &module, int func, const Image &canvas, const Image &layer,
                   unsigned threads);

// Combines `upper` and `lower` (each opaque without an alpha channel) through merge() into an
// image with alpha: grey-alpha, or RGBA when either image is colour. Same size required.
Image merge_images(const Exports &module, int func, const Image &upper, const Image &lower,
                   unsigned threads);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_COMPOSITE_H
