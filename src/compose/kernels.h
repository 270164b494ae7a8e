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

#if defined(__x86_64__) || defined(__i386__)
#define PALLEMO_X86_KERNELS 1
// Fast kernels, one per span layout they were written for (the dispatcher checks the span):
//   mono   step 1, alpha stride 0 or 1
//   monox  step 2, alpha stride 0 or 1, or 2 with the alpha in each pixel's second byte
//   bgr    step 3, alpha stride 0 or 1
//   bgrx   step 4, alpha stride 0 or 1, or 4 with the alpha in each pixel's fourth byte
// In merge each alpha stream has its own stride; out is never a layout, always packed.
// SSE2 covers the mono layouts, SSSE3 the colour ones, AVX2 all four.
void blend_niti_mono_sse2(const BlendSpan &s);
void blend_niti_monox_sse2(const BlendSpan &s);
void blend_gray_mono_sse2(const BlendSpan &s);
void blend_gray_monox_sse2(const BlendSpan &s);
void merge_niti_mono_sse2(const MergeSpan &s);
void merge_niti_monox_sse2(const MergeSpan &s);
void merge_gray_mono_sse2(const MergeSpan &s);
void merge_gray_monox_sse2(const MergeSpan &s);

void blend_niti_bgr_ssse3(const BlendSpan &s);
void blend_niti_bgrx_ssse3(const BlendSpan &s);
void blend_gray_bgr_ssse3(const BlendSpan &s);
void blend_gray_bgrx_ssse3(const BlendSpan &s);
void merge_niti_bgr_ssse3(const MergeSpan &s);
void merge_niti_bgrx_ssse3(const MergeSpan &s);
void merge_gray_bgr_ssse3(const MergeSpan &s);
void merge_gray_bgrx_ssse3(const MergeSpan &s);

void blend_niti_mono_avx2(const BlendSpan &s);
void blend_niti_monox_avx2(const BlendSpan &s);
void blend_niti_bgr_avx2(const BlendSpan &s);
void blend_niti_bgrx_avx2(const BlendSpan &s);
void blend_gray_mono_avx2(const BlendSpan &s);
void blend_gray_monox_avx2(const BlendSpan &s);
void blend_gray_bgr_avx2(const BlendSpan &s);
void blend_gray_bgrx_avx2(const BlendSpan &s);
void merge_niti_mono_avx2(const MergeSpan &s);
void merge_niti_monox_avx2(const MergeSpan &s);
void merge_niti_bgr_avx2(const MergeSpan &s);
void merge_niti_bgrx_avx2(const MergeSpan &s);
void merge_gray_mono_avx2(const MergeSpan &s);
void merge_gray_monox_avx2(const MergeSpan &s);
void merge_gray_bgr_avx2(const MergeSpan &s);
void merge_gray_bgrx_avx2(const MergeSpan &s);
#endif

// Span layouts with fast kernels; scalar is every other span, which the _c kernels walk.
enum class Layout { scalar, mono, monox, bgr, bgrx };
const char *layout_name(Layout layout);

// The layout of a call's span, from its channels, step and alpha streams; scalar unless the walk
// takes exactly `count` pixels, at least one, in address ranges that do not wrap, and the bytes
// written overlap no bytes read, but for reads within the very pixel being written (blend with
// src == dst, merge with out over src or dst at the packed pixel size).
Layout blend_layout(const BlendSpan &s, std::int32_t channels);
Layout merge_layout(const MergeSpan &s, std::int32_t channels);

// Blend functions by catalogue index, and the pixel layouts each offers.
enum BlendFunc : std::int32_t { kFuncNiti = 0, kFuncGray = 1 };

// The kernel for a blend function, channel count and span on a CPU of `tier`, or nullptr when
// the pair is not offered (func_index other than 0 and 1, channels other than 1 and 3): such a
// call touches no memory. Tier::c always gives the scalar reference kernels, and so does every
// span whose layout is scalar.
BlendKernel pick_blend_kernel(std::int32_t func_index, std::int32_t channels, const BlendSpan &s,
                              Tier tier);
MergeKernel pick_merge_kernel(std::int32_t func_index, std::int32_t channels, const MergeSpan &s,
                              Tier tier);

// The kernel of a blend function for a layout on a CPU of `tier`: the scalar one for
// Layout::scalar and wherever no faster kernel runs. func_index and channels must be offered.
BlendKernel blend_kernel_for(std::int32_t func_index, std::int32_t channels, Layout layout,
                             Tier tier);
MergeKernel merge_kernel_for(std::int32_t func_index, std::int32_t channels, Layout layout,
                             Tier tier);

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
