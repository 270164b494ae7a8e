// The two compositing exports: the whole call, with the kernels for this CPU.
#include "pallemo.h"

#include "kernels.h"

extern "C" {

PALLEMO_API void PALLEMO_CALL blend(uint8_t *dst, const uint8_t *src, const uint8_t *alpha,
                                    uint32_t step, int32_t alpha_step, int32_t channels,
                                    uint32_t count, int32_t func_index) {
  pallemo::call_blend(pallemo::dispatch_isa(), dst, src, alpha, step, alpha_step, channels, count,
                      func_index);
}

PALLEMO_API void PALLEMO_CALL merge(uint8_t *out, const uint8_t *src, const uint8_t *dst,
                                    const uint8_t *src_alpha, const uint8_t *dst_alpha,
                                    uint32_t step, int32_t src_alpha_step,
                                    int32_t dst_alpha_step, int32_t channels, uint32_t count,
                                    int32_t func_index) {
  pallemo::call_merge(pallemo::dispatch_isa(), out, src, dst, src_alpha, dst_alpha, step,
                      src_alpha_step, dst_alpha_step, channels, count, func_index);
}

}  // extern "C"
