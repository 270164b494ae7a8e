// SSE2 kernels for the mono layouts, which need no byte shuffle: every x86-64 CPU runs them.
#include "../fast_body.h"
#include "../kernels.h"
#include "sse_ops.h"

namespace pallemo {

void blend_niti_mono_sse2(const BlendSpan &s) { fast::blend_niti<sse_ops, fast::Mono>(s); }
void blend_niti_monox_sse2(const BlendSpan &s) { fast::blend_niti<sse_ops, fast::MonoX>(s); }
void blend_gray_mono_sse2(const BlendSpan &s) { fast::blend_gray<sse_ops, fast::Mono>(s); }
void blend_gray_monox_sse2(const BlendSpan &s) { fast::blend_gray<sse_ops, fast::MonoX>(s); }

void merge_niti_mono_sse2(const MergeSpan &s) { fast::merge_niti<sse_ops, fast::Mono>(s); }
void merge_niti_monox_sse2(const MergeSpan &s) { fast::merge_niti<sse_ops, fast::MonoX>(s); }
void merge_gray_mono_sse2(const MergeSpan &s) { fast::merge_gray<sse_ops, fast::Mono>(s); }
void merge_gray_monox_sse2(const MergeSpan &s) { fast::merge_gray<sse_ops, fast::MonoX>(s); }

}  // namespace pallemo
