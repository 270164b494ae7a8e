// The kit's one composite as its C surface takes it (pallemo_kit.h's images, planes and
// arguments), for both builds of that surface: pallemo_kit.so, over a loaded module, and the
// kit's wasm file, over the module's imported exports.
#ifndef PALLEMO_HOSTKIT_SURFACE_H
#define PALLEMO_HOSTKIT_SURFACE_H

#include <cstdint>

#include "compose.h"
#include "pallemo.h"
#include "pallemo_kit.h"

namespace pallemo_hostkit {

// Whether `m` is an image the surface takes: not null, 1 to 4 samples, an order, sizes from 0 to
// kMaxImageSide, an alpha plane only beside 1 or 3 samples.
bool surface_image_fine(const pallemo_kit_image *m);

// The surface's plane (none where `p` is null) and image as the kit's.
Plane plane_of(const pallemo_kit_plane *p);
Image image_of(const pallemo_kit_image &m);

// An opacity as the surface takes it, in a type wider than its byte so that a value beyond one
// is refused instead of wrapping round (256 would be 0).
constexpr bool in_byte_range(std::int32_t o) { return o >= 0 && o <= 255; }

// The composite pallemo_kit_composite's arguments describe, through a module's `blend` and
// `merge` whose catalogue holds `functions` entries: true with it in `k`, or false where the
// surface refuses them, checked before anything is written.
bool surface_composite(pallemo_blend_fn blend, pallemo_merge_fn merge, std::int32_t functions, std::int32_t func,
                       std::int32_t op, const pallemo_kit_image *upper, const pallemo_kit_image *lower,
                       const pallemo_kit_image *out, std::int64_t x, std::int64_t y, std::int32_t opacity,
                       const pallemo_kit_plane *mask, std::uint32_t samples, std::int64_t row0, std::int64_t row1,
                       Composite &k);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_SURFACE_H
