// Built-in pictures for `pallemo-host demo`: a photo-like canvas, a layer of soft strokes under
// an alpha gradient, and a contact sheet that lays results side by side.
#ifndef PALLEMO_HOST_DEMO_H
#define PALLEMO_HOST_DEMO_H

#include <vector>

#include "image.h"

namespace pallemo_host {

// A landscape: sky, sun, hills and some grain. RGB, or RGBA with an alpha that fades towards
// the bottom when `with_alpha`.
Image demo_canvas(std::uint32_t width, std::uint32_t height, bool with_alpha);

// Dark soft strokes on light paper, RGBA, alpha rising from 0 on the left to 255 on the right.
Image demo_layer(std::uint32_t width, std::uint32_t height);

// The tiles (all of one size) in rows of `columns`, on a dark ground; tiles with alpha are shown
// over a checkerboard. RGB.
Image contact_sheet(const std::vector<const Image *> &tiles, unsigned columns);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_DEMO_H
