// The compositing kernels, the kernel sets of the instruction sets, and the one step that picks
// a kernel for a call.
//
// The scalar kernels (blend_gray_bgr_c: "blend" with "gray" on blue-green-red pixels, in plain
// C++) take every span and are the reference every kernel set must match byte for byte. A kernel
// set holds one instruction set's kernels for the span layouts it was written for.
#ifndef PALLEMO_COMPOSE_KERNELS_H
#define PALLEMO_COMPOSE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "isa.h"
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

// Blend functions by catalogue index.
enum BlendFunc : std::int32_t { kFuncNiti = 0, kFuncGray = 1 };

// Span layouts that kernel sets are written for, by channels and step; scalar is every other
// span, which only the scalar kernels walk.
//   mono  step 1, alpha stride 0 or 1
//   mono2 step 2 (mono-alpha, or mono with a padding byte): alpha stride 0 or 1, or 2 with the
//         alpha in each pixel's second byte
//   bgr   step 3, alpha stride 0 or 1
//   bgr4  step 4 (BGRA, or BGRX with a padding byte): alpha stride 0 or 1, or 4 with the alpha in
//         each pixel's fourth byte
// In merge each alpha stream has its own stride; out is never a layout, always packed.
enum class SpanLayout : int { scalar, mono, mono2, bgr, bgr4 };
constexpr SpanLayout kFastLayouts[] = {SpanLayout::mono, SpanLayout::mono2, SpanLayout::bgr, SpanLayout::bgr4};
constexpr std::size_t kFastLayoutCount = sizeof kFastLayouts / sizeof kFastLayouts[0];
const char *layout_name(SpanLayout layout);
int layout_channels(SpanLayout layout);  // 1 or 3; 0 for scalar
std::uint32_t layout_step(SpanLayout layout);  // bytes a pixel; 0 for scalar

// The layout of a call's span, from its channels, step and alpha streams; scalar unless the walk
// takes exactly `count` pixels, at least one, in address ranges that do not wrap, and the bytes
// written overlap no bytes read, but for reads within the very pixel being written (blend with
// src == dst, merge with out over src or dst at the packed pixel size).
SpanLayout blend_layout(const BlendSpan &s, std::int32_t channels);
SpanLayout merge_layout(const MergeSpan &s, std::int32_t channels);

// One instruction set's kernels: [func][layout - mono], nullptr for a layout it does not take.
struct KernelSet {
  Isa isa;                 // the lowest step of the ladder that runs it
  std::size_t block;       // pixels a block takes at once
  BlendKernel blend[2][kFastLayoutCount];
  MergeKernel merge[2][kFastLayoutCount];
};

// The kernel sets this build has, lowest step first.
struct KernelSets {
  const KernelSet *const *first;
  std::size_t count;
  const KernelSet *const *begin() const { return first; }
  const KernelSet *const *end() const { return first + count; }
};
KernelSets kernel_sets();

// The kernel of a set for an operation, function and fast layout, or nullptr.
BlendKernel set_blend_kernel(const KernelSet &set, std::int32_t func_index, SpanLayout layout);
MergeKernel set_merge_kernel(const KernelSet &set, std::int32_t func_index, SpanLayout layout);

// The kernel a layout gets on a CPU that runs up to `isa`: that of the best set it runs that has
// the layout, else the scalar one (always for SpanLayout::scalar and Isa::c). func_index and
// channels must be offered, and a fast layout must be of `channels`.
BlendKernel blend_kernel_for_layout(std::int32_t func_index, std::int32_t channels, SpanLayout layout, Isa isa);
MergeKernel merge_kernel_for_layout(std::int32_t func_index, std::int32_t channels, SpanLayout layout, Isa isa);

// The kernel a call's span gets on a CPU that runs up to `isa`, or nullptr when the pair is not
// offered (func_index other than 0 and 1, channels other than 1 and 3): such a call touches no
// memory.
BlendKernel blend_kernel_for_span(std::int32_t func_index, std::int32_t channels, const BlendSpan &s, Isa isa);
MergeKernel merge_kernel_for_span(std::int32_t func_index, std::int32_t channels, const MergeSpan &s, Isa isa);

// One whole compositing call, as the exports make it on a CPU that runs up to `isa`: the exports
// call these with dispatch_isa(), tests with each step and with Isa::c for the reference.
void call_blend(Isa isa, std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha,
                std::uint32_t step, std::int32_t alpha_step, std::int32_t channels, std::uint32_t count,
                std::int32_t func_index);
void call_merge(Isa isa, std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst,
                const std::uint8_t *src_alpha, const std::uint8_t *dst_alpha, std::uint32_t step,
                std::int32_t src_alpha_step, std::int32_t dst_alpha_step, std::int32_t channels,
                std::uint32_t count, std::int32_t func_index);

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_KERNELS_H
