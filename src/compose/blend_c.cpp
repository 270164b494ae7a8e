// Scalar blend kernels: the span walk applied to the per-pixel formulas.
#include "kernels.h"
#include "pixel.h"

namespace pallemo {

void blend_niti_mono_c(const BlendSpan &s) { walk_blend(s, blend_niti_mono_px); }
void blend_niti_bgr_c(const BlendSpan &s) { walk_blend(s, blend_niti_bgr_px); }
void blend_gray_mono_c(const BlendSpan &s) { walk_blend(s, blend_gray_mono_px); }
void blend_gray_bgr_c(const BlendSpan &s) { walk_blend(s, blend_gray_bgr_px); }

}  // namespace pallemo
