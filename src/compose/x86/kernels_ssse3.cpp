// SSSE3 kernels for the blue-green-red layouts: pshufb takes 3-byte pixels apart and back.
#include "../fast_body.h"
#include "../kernels.h"
#include "sse_ops.h"

namespace pallemo {

void blend_niti_bgr_ssse3(const BlendSpan &s) { fast::blend_niti<sse_ops, fast::Bgr>(s); }
void blend_niti_bgrx_ssse3(const BlendSpan &s) { fast::blend_niti<sse_ops, fast::BgrX>(s); }
void blend_gray_bgr_ssse3(const BlendSpan &s) { fast::blend_gray<sse_ops, fast::Bgr>(s); }
void blend_gray_bgrx_ssse3(const BlendSpan &s) { fast::blend_gray<sse_ops, fast::BgrX>(s); }

void merge_niti_bgr_ssse3(const MergeSpan &s) { fast::merge_niti<sse_ops, fast::Bgr>(s); }
void merge_niti_bgrx_ssse3(const MergeSpan &s) { fast::merge_niti<sse_ops, fast::BgrX>(s); }
void merge_gray_bgr_ssse3(const MergeSpan &s) { fast::merge_gray<sse_ops, fast::Bgr>(s); }
void merge_gray_bgrx_ssse3(const MergeSpan &s) { fast::merge_gray<sse_ops, fast::BgrX>(s); }

}  // namespace pallemo
