// The two compositing exports: pick the kernel for the call, then walk the span with it.
#include "pallemo.h"

#include "kernels.h"

extern "C" {

PALLEMO_API void PALLEMO_CALL blend(uint8_t *dst, const uint8_t *src, const uint8_t *alpha,
                                    uint32_t step, int32_t alpha_step, int32_t channels,
                                    uint32_t count, int32_t func_index) {
  if (const pallemo::BlendKernel kernel = pallemo::pick_blend_kernel(func_index, channels))
    kernel(pallemo::make_blend_span(dst, src, alpha, step, alpha_step, count));
}

PALLEMO_API void PALLEMO_CALL merge(uint8_t *out, const uint8_t *src, const uint8_t *dst,
                                    const uint8_t *src_alpha, const uint8_t *dst_alpha,
                                    uint32_t step, int32_t src_alpha_step,
                                    int32_t dst_alpha_step, int32_t channels, uint32_t count,
                                    int32_t func_index) {
  if (const pallemo::MergeKernel kernel = pallemo::pick_merge_kernel(func_index, channels))
    kernel(pallemo::make_merge_span(out, src, dst, src_alpha, dst_alpha, step, src_alpha_step,
                                    dst_alpha_step, count));
}

}  // extern "C"
