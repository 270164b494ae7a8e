// The compositing kernels, the kernel sets of the instruction sets, and the one step that picks
// a kernel for a call.
//
// The scalar kernels (blend_c<kFuncGray, 1>: "blend" with "gray" on blue-green-red
// pixels, in plain C++) take every span and are the reference every kernel set must match byte
// for byte. A kernel set holds one instruction set's kernels for the span layouts it was written
// for, a row for each blend function of kBlendFuncTable.
#ifndef PALLEMO_COMPOSE_KERNELS_H
#define PALLEMO_COMPOSE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "blend_funcs.h"
#include "isa.h"
#include "span.h"

namespace pallemo {

using BlendKernel = void (*)(const BlendSpan &);
using MergeKernel = void (*)(const MergeSpan &);

// The scalar kernels of blend function kFunc on channel slot kSlot (0 grey, 1 blue-green-red):
// the span walk over that row's formula of kBlendFuncTable (blend_c.cpp, merge_c.cpp, made there
// for every row).
template <std::int32_t kFunc, int kSlot>
void blend_c(const BlendSpan &s);
template <std::int32_t kFunc, int kSlot>
void merge_c(const MergeSpan &s);

// Span layouts that kernel sets are written for, by channels and step; scalar is every other
// span, which only the scalar kernels walk. Each layout is written once, in kLayoutTable; the
// enum lists the same layouts in the same order, which the static_asserts below hold it to.
//   mono  step 1, alpha stride 0 or 1
//   mono2 step 2 (mono-alpha, or mono with a padding byte): alpha stride 0 or 1, or 2 with the
//         alpha in each pixel's second byte
//   bgr   step 3, alpha stride 0 or 1
//   bgr4  step 4 (BGRA, or BGRX with a padding byte): alpha stride 0 or 1, or 4 with the alpha in
//         each pixel's fourth byte
// In merge each alpha stream has its own stride; out is never a layout, always packed.
enum class SpanLayout : int { scalar, mono, mono2, bgr, bgr4 };

struct LayoutInfo {
  SpanLayout layout;
  const char *name;
  int channels;        // 1 or 3; 0 for scalar
  std::uint32_t step;  // bytes a pixel; 0 for scalar
};
constexpr LayoutInfo kLayoutTable[] = {
    {SpanLayout::scalar, "scalar", 0, 0},
    {SpanLayout::mono, "mono", 1, 1},
    {SpanLayout::mono2, "mono2", 1, 2},
    {SpanLayout::bgr, "bgr", 3, 3},
    {SpanLayout::bgr4, "bgr4", 3, 4},
};
constexpr std::size_t kLayoutCount = sizeof kLayoutTable / sizeof kLayoutTable[0];
constexpr std::size_t kFastLayoutCount = kLayoutCount - 1;  // all but scalar, the first

constexpr bool layout_table_in_order() {
  for (std::size_t i = 0; i < kLayoutCount; ++i)
    if (kLayoutTable[i].layout != SpanLayout(int(i))) return false;
  return kLayoutTable[0].layout == SpanLayout::scalar && kLayoutTable[0].step == 0;
}
static_assert(layout_table_in_order(), "kLayoutTable lists every layout of the enum, scalar first");

constexpr const LayoutInfo &layout_info(SpanLayout layout) { return kLayoutTable[int(layout)]; }
constexpr const char *layout_name(SpanLayout layout) { return layout_info(layout).name; }
constexpr int layout_channels(SpanLayout layout) { return layout_info(layout).channels; }
constexpr std::uint32_t layout_step(SpanLayout layout) { return layout_info(layout).step; }
// A fast layout's index in a kernel set's arrays: 0 for the first after scalar.
constexpr std::size_t layout_slot(SpanLayout layout) { return std::size_t(layout) - 1; }
// The fast layout of channels and step, or scalar.
constexpr SpanLayout layout_of(int channels, std::uint32_t step) {
  for (std::size_t i = 1; i < kLayoutCount; ++i)
    if (kLayoutTable[i].channels == channels && kLayoutTable[i].step == step) return kLayoutTable[i].layout;
  return SpanLayout::scalar;
}

// Every fast layout, in the table's order.
struct FastLayoutList {
  SpanLayout v[kFastLayoutCount];
  constexpr const SpanLayout *begin() const { return v; }
  constexpr const SpanLayout *end() const { return v + kFastLayoutCount; }
};
constexpr FastLayoutList make_fast_layouts() {
  FastLayoutList l{};
  for (std::size_t i = 0; i < kFastLayoutCount; ++i) l.v[i] = kLayoutTable[i + 1].layout;
  return l;
}
inline constexpr FastLayoutList kFastLayouts = make_fast_layouts();

constexpr bool fast_layouts_distinct() {
  for (std::size_t i = 1; i < kLayoutCount; ++i) {
    const LayoutInfo &a = kLayoutTable[i];
    // What dispatch and the kernel sets assume of a fast layout: 1 or 3 samples, packed or with
    // one byte after them.
    if ((a.channels != 1 && a.channels != 3) || (a.step != std::uint32_t(a.channels) && a.step != std::uint32_t(a.channels) + 1))
      return false;
    if (layout_of(a.channels, a.step) != a.layout) return false;
  }
  return true;
}
static_assert(fast_layouts_distinct(), "each fast layout has its own channels and step, 1 or 3 samples, step samples or samples + 1");

// The layout of a call's span, from its channels, step and alpha streams; scalar unless the walk
// takes exactly `count` pixels, at least one, in address ranges that do not wrap, and the bytes
// written overlap no bytes read, but for reads within the very pixel being written (blend with
// src == dst, merge with out over src or dst at the packed pixel size).
SpanLayout blend_layout(const BlendSpan &s, std::int32_t channels);
SpanLayout merge_layout(const MergeSpan &s, std::int32_t channels);

// The same for a call of `count` pixels (the span made from it): the hosts' usual span, every
// alpha inside its stream's pixels and the output apart from the inputs, in a few tests, any
// other through blend_layout / merge_layout.
SpanLayout blend_call_layout(const BlendSpan &s, std::int32_t channels, std::uint32_t count);
SpanLayout merge_call_layout(const MergeSpan &s, std::int32_t channels, std::uint32_t count);

// One instruction set's kernels: [func][layout_slot(layout)], nullptr for a layout it does not take.
struct KernelSet {
  Isa isa;                 // the lowest step of the ladder that runs it
  std::size_t block;       // pixels a block takes at once
  BlendKernel blend[kBlendFuncCount][kFastLayoutCount];
  MergeKernel merge[kBlendFuncCount][kFastLayoutCount];
  // q[i] = n[i] / d[i] for `count` 32-bit lanes (a multiple of block / 4), n[i] < numerators
  // and d[i] in 1..255, the way the set's merge "gray" divides by the union alpha (its reciprocal
  // and its truncated product, or its 16-bit quotient): the kernel tests check it against
  // integer division on every input.
  void (*quotients)(const std::uint32_t *n, const std::uint32_t *d, std::uint32_t *q, std::size_t count);
  std::uint32_t numerators;  // 2^17, or 2^16 where the set divides in 16-bit lanes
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
// offered (func_index outside kBlendFuncTable, channels other than 1 and 3): such a call touches
// no memory.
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
