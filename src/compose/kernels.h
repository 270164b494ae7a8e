// The compositing kernels and the one step that picks a kernel for a call.
//
// Names read operation, blend function, layout, ISA: blend_gray_bgr_c is "blend" with "gray" on
// blue-green-red pixels, in plain C++. The _c kernels are the reference every faster variant must
// match byte for byte.
#ifndef PALLEMO_COMPOSE_KERNELS_H
#define PALLEMO_COMPOSE_KERNELS_H

#include <cstdint>

#include "cpu.h"
#include "span.h"

namespace pallemo {

using BlendKernel = void (*)(const BlendSpan &);
using MergeKernel = void (*)(const MergeSpan &);

void blend_niti_mono_c(const BlendSpan &s);
void blend_niti_bgr_c(const BlendSpan &s);
void blend_gray_mono_c(const BlendSpan &s);
void blend_gray_bgr_c(const BlendSpan &s);

void merge_niti_mono_c(const MergeSpan &s);
void merge_niti_bgr_c(const MergeSpan &s);
void merge_gray_mono_c(const MergeSpan &s);
void merge_gray_bgr_c(const MergeSpan &s);

// Blend functions by catalogue index, and the pixel layouts each offers.
enum BlendFunc : std::int32_t { kFuncNiti = 0, kFuncGray = 1 };

// The kernel for a blend function and channel count on a CPU of `tier`, or nullptr when the pair
// is not offered (func_index other than 0 and 1, channels other than 1 and 3): such a call touches
// no memory. Tier::c always gives the scalar reference kernels.
BlendKernel pick_blend_kernel(std::int32_t func_index, std::int32_t channels, Tier tier);
MergeKernel pick_merge_kernel(std::int32_t func_index, std::int32_t channels, Tier tier);

// One whole compositing call with the kernels of `tier`: what the exports do with
// dispatch_tier(), and what tests compare against Tier::c.
void run_blend(Tier tier, std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha,
               std::uint32_t step, std::int32_t alpha_step, std::int32_t channels,
               std::uint32_t count, std::int32_t func_index);
void run_merge(Tier tier, std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst,
               const std::uint8_t *src_alpha, const std::uint8_t *dst_alpha, std::uint32_t step,
               std::int32_t src_alpha_step, std::int32_t dst_alpha_step, std::int32_t channels,
               std::uint32_t count, std::int32_t func_index);

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_KERNELS_H
