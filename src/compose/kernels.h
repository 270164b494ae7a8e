// The compositing kernels and the one step that picks a kernel for a call.
//
// Names read operation, blend function, layout, ISA: blend_gray_bgr_c is "blend" with "gray" on
// blue-green-red pixels, in plain C++. The _c kernels are the reference every faster variant must
// match byte for byte.
#ifndef PALLEMO_COMPOSE_KERNELS_H
#define PALLEMO_COMPOSE_KERNELS_H

#include <cstdint>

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

// The kernel for a blend function and channel count, or nullptr when the pair is not offered
// (func_index other than 0 and 1, channels other than 1 and 3): such a call touches no memory.
BlendKernel pick_blend_kernel(std::int32_t func_index, std::int32_t channels);
MergeKernel pick_merge_kernel(std::int32_t func_index, std::int32_t channels);

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_KERNELS_H
