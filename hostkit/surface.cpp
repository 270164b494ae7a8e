#include "surface.h"

namespace pallemo_hostkit {

bool surface_image_fine(const pallemo_kit_image *m) {
  return m && m->data && m->samples >= 1 && m->samples <= 4 &&
         (m->order == PALLEMO_KIT_RGB || m->order == PALLEMO_KIT_BGR) && m->width >= 0 && m->height >= 0 &&
         m->width <= kMaxImageSide && m->height <= kMaxImageSide &&
         (!m->alpha.data || m->samples == 1 || m->samples == 3);
}

Plane plane_of(const pallemo_kit_plane *p) { return p ? Plane{p->data, p->step, p->row_step} : Plane{}; }

Image image_of(const pallemo_kit_image &m) {
  Image i;
  i.view.pixels =
      PixelRun{m.data, m.pixel_step, m.sample_step, m.samples, m.order == PALLEMO_KIT_RGB ? Order::kRgba : Order::kBgra};
  i.view.width = m.width, i.view.height = m.height, i.view.row_step = m.row_step;
  i.alpha = plane_of(&m.alpha);
  return i;
}

bool surface_composite(pallemo_blend_fn blend, pallemo_merge_fn merge, std::int32_t functions, std::int32_t func,
                       std::int32_t op, const pallemo_kit_image *upper, const pallemo_kit_image *lower,
                       const pallemo_kit_image *out, std::int64_t x, std::int64_t y, std::int32_t opacity,
                       const pallemo_kit_plane *mask, std::uint32_t samples, std::int64_t row0, std::int64_t row1,
                       Composite &k) {
  if (func < 0 || func >= functions || (op != PALLEMO_KIT_BLEND && op != PALLEMO_KIT_MERGE) ||
      !surface_image_fine(upper) || !surface_image_fine(lower) || !surface_image_fine(out) ||
      !in_byte_range(opacity) || (mask && !mask->data) || (samples & ~PALLEMO_KIT_ALL_SAMPLES) != 0 || row0 < 0 ||
      row1 < row0 || row1 > lower->height)
    return false;
  k.c = Compositor{blend, merge, op == PALLEMO_KIT_BLEND ? Op::kBlend : Op::kMerge, func};
  k.upper = image_of(*upper), k.lower = image_of(*lower), k.out = image_of(*out);
  k.x = x, k.y = y;
  k.coverage = Coverage{std::uint8_t(opacity)};
  k.mask = plane_of(mask);
  k.samples = samples;
  return refusal(k) == nullptr;
}

}  // namespace pallemo_hostkit
