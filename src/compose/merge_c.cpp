// Scalar merge kernels: the span walk applied to the per-pixel formulas, out packed at 2 bytes
// (grey, alpha) or 4 bytes (blue, green, red, alpha) a pixel.
#include "kernels.h"
#include "pixel.h"

namespace pallemo {

void merge_niti_mono_c(const MergeSpan &s) { walk_merge<2>(s, merge_niti_mono_px); }
void merge_niti_bgr_c(const MergeSpan &s) { walk_merge<4>(s, merge_niti_bgr_px); }
void merge_gray_mono_c(const MergeSpan &s) { walk_merge<2>(s, merge_gray_mono_px); }
void merge_gray_bgr_c(const MergeSpan &s) { walk_merge<4>(s, merge_gray_bgr_px); }

}  // namespace pallemo
