// Kernel selection, the one place that makes it: the blend function and the channel count first,
// then the span's layout, then the best kernel set the CPU runs that has that layout.
#include <utility>

#include "kernels.h"

namespace pallemo {

// The kernel sets of this build's architecture, lowest step first: each is defined in its own
// instruction set's file, built with that instruction set's flag. Listed here, beside the walk
// over them, so that the walk takes their addresses as constants (a call of 64 pixels spent about
// 5 ns on the walk through a function of another file).
#if defined(PALLEMO_ARCH_X86)
extern const KernelSet kSse2Kernels, kSsse3Kernels, kAvx2Kernels, kAvx512Kernels, kAvx512VbmiKernels;
static const KernelSet *const kSets[] = {&kSse2Kernels, &kSsse3Kernels, &kAvx2Kernels, &kAvx512Kernels,
                                         &kAvx512VbmiKernels};
#elif defined(PALLEMO_ARCH_AARCH64) && defined(PALLEMO_NEON_PARTS)
// The NEON set in two halves, one built by GCC and one by clang (src/CMakeLists.txt).
extern const KernelSet kNeonMonoKernels, kNeonBgrKernels;
static const KernelSet *const kSets[] = {&kNeonMonoKernels, &kNeonBgrKernels};
#elif defined(PALLEMO_ARCH_AARCH64)
extern const KernelSet kNeonKernels;
static const KernelSet *const kSets[] = {&kNeonKernels};
#elif defined(PALLEMO_ARCH_WASM32)
extern const KernelSet kSimd128Kernels;
static const KernelSet *const kSets[] = {&kSimd128Kernels};
#else
static const KernelSet *const kSets[] = {nullptr};
#define PALLEMO_NO_KERNEL_SETS 1
#endif

KernelSets kernel_sets() {
#ifdef PALLEMO_NO_KERNEL_SETS
  return {kSets, 0};
#else
  return {kSets, sizeof kSets / sizeof kSets[0]};
#endif
}

namespace {

// Scalar kernel slot of a channel count: 0 mono, 1 blue-green-red, -1 not offered.
int channel_slot(std::int32_t channels) {
  return channels == 1 ? 0 : channels == 3 ? 1 : -1;
}

bool offered(std::int32_t func_index, std::int32_t channels) {
  return offered_func(func_index) && channel_slot(channels) >= 0;
}

// The scalar kernels of every row of kBlendFuncTable, [func][channel slot].
struct ScalarKernels {
  BlendKernel blend[kBlendFuncCount][kChannelSlots];
  MergeKernel merge[kBlendFuncCount][kChannelSlots];
};

template <std::int32_t... kFuncs>
constexpr ScalarKernels make_scalar_kernels(std::integer_sequence<std::int32_t, kFuncs...>) {
  static_assert(kChannelSlots == 2, "a grey and a blue-green-red kernel a function");
  return ScalarKernels{{{blend_c<kFuncs, 0>, blend_c<kFuncs, 1>}...}, {{merge_c<kFuncs, 0>, merge_c<kFuncs, 1>}...}};
}

constexpr ScalarKernels kScalar = make_scalar_kernels(std::make_integer_sequence<std::int32_t, kBlendFuncCount>());

// Bytes [lo, hi) a stream covers, walked at `stride` from `base`.
struct Range {
  addr_t lo, hi, base, stride;
};

// `pixels` pixels of `bytes` bytes at `stride` (0 or more); false when the range would wrap.
bool stream_range(addr_t base, addr_t stride, addr_t pixels, addr_t bytes, Range *r) {
  const addr_t extent = stride == 0 ? bytes : pixels * stride;
  if (extent > ~addr_t(0) - base) return false;
  *r = Range{base, base + extent, base, stride};
  return true;
}

bool overlap(const Range &a, const Range &b) { return a.lo < b.hi && b.lo < a.hi; }

// A read that overlaps what is written is harmless only when, pixel by pixel, it reads within
// the pixel being written or the one after, at the same stride: then no pixel reads a byte an
// earlier pixel wrote, and a block that reads all its pixels before storing gives the same bytes.
bool safe_read(const Range &read, const Range &written) {
  if (!overlap(read, written)) return true;
  return read.stride == written.stride && read.base >= written.base &&
         read.base - written.base < written.stride;
}

// The pixels a span of `channels` at `step` from src to end holds when it is of a fast layout:
// the walk takes exactly (end - src) / step of them, at least one. (step came in as 32 bits.)
addr_t fast_pixels(addr_t src, addr_t end, addr_t step, std::int32_t channels) {
  if (layout_of(channels, std::uint32_t(step)) == SpanLayout::scalar) return 0;
  if (end <= src || (end - src) % step != 0) return 0;
  return (end - src) / step;
}

// An alpha stream a fast kernel reads: stride 0, stride 1, or inside the pixels of `pixels`
// right after their samples. Adds its range to `reads` unless it lies inside.
bool fast_alpha(addr_t alpha, addr_t stride, addr_t pixels_base, addr_t step, addr_t samples,
                addr_t n, Range *reads, int *count) {
  if (stride == step && step == samples + 1 && alpha == pixels_base + samples) return true;
  if (stride != 0 && stride != 1) return false;
  return stream_range(alpha, stride, n, 1, &reads[(*count)++]);
}

}  // namespace

namespace {

// The layout of the hosts' usual span in a few tests, or scalar where it is not that span (the
// caller then takes the general walk): 2- or 4-byte pixels of `count` at `step`, an alpha inside
// every stream's pixels right after the samples, each written range apart from every range read
// (or, for blend, the canvas its own layer) and none wrapping. What the walk finds for such a span
// is this layout, without the walk's division and ranges.
SpanLayout inside_layout(std::int32_t channels, addr_t step, std::uint32_t count) {
  return count == 0 || step != addr_t(channels) + 1 ? SpanLayout::scalar
         : channels == 1                            ? SpanLayout::mono2
         : channels == 3                            ? SpanLayout::bgr4
                                                    : SpanLayout::scalar;
}

bool alpha_inside(addr_t alpha, addr_t stride, addr_t pixels, addr_t step, std::int32_t channels) {
  return stride == step && alpha == pixels + addr_t(channels);
}

// [a, a + extent) and [b, b + extent) share no byte; neither wraps (checked before).
bool apart(addr_t a, addr_t b, addr_t extent) { return a >= b ? a - b >= extent : b - a >= extent; }

// Bytes `count` pixels at `step` cover, and whether ranges of that size from each base wrap.
bool extent_of(std::uint32_t count, addr_t step, addr_t *extent) {
  return !__builtin_mul_overflow(addr_t(count), step, extent);
}
bool fits(addr_t base, addr_t extent) { return extent <= ~addr_t(0) - base; }

// blend_call_layout and merge_call_layout, inlined into the calls.
inline SpanLayout blend_layout_of_call(const BlendSpan &s, std::int32_t channels, std::uint32_t count) {
  const SpanLayout layout = inside_layout(channels, s.step, count);
  addr_t extent = 0;
  if (layout != SpanLayout::scalar && alpha_inside(s.alpha, s.alpha_step, s.src, s.step, channels) &&
      extent_of(count, s.step, &extent) && fits(s.dst, extent) && fits(s.src, extent) &&
      (s.src == s.dst || apart(s.src, s.dst, extent)))
    return layout;
  return blend_layout(s, channels);
}

inline SpanLayout merge_layout_of_call(const MergeSpan &s, std::int32_t channels, std::uint32_t count) {
  // Out is packed at channels + 1 bytes a pixel, which is step here: its range is as long.
  const SpanLayout layout = inside_layout(channels, s.step, count);
  addr_t extent = 0;
  if (layout != SpanLayout::scalar && alpha_inside(s.src_alpha, s.src_alpha_step, s.src, s.step, channels) &&
      alpha_inside(s.dst_alpha, s.dst_alpha_step, s.dst, s.step, channels) && extent_of(count, s.step, &extent) &&
      fits(s.out, extent) && fits(s.src, extent) && fits(s.dst, extent) && apart(s.out, s.src, extent) &&
      apart(s.out, s.dst, extent))
    return layout;
  return merge_layout(s, channels);
}

}  // namespace

SpanLayout blend_call_layout(const BlendSpan &s, std::int32_t channels, std::uint32_t count) {
  return blend_layout_of_call(s, channels, count);
}

SpanLayout merge_call_layout(const MergeSpan &s, std::int32_t channels, std::uint32_t count) {
  return merge_layout_of_call(s, channels, count);
}

SpanLayout blend_layout(const BlendSpan &s, std::int32_t channels) {
  if (channel_slot(channels) < 0) return SpanLayout::scalar;
  const addr_t n = fast_pixels(s.src, s.end, s.step, channels);
  Range written, reads[2];
  int count = 0;
  if (n == 0 || !stream_range(s.dst, s.step, n, s.step, &written) ||
      !stream_range(s.src, s.step, n, s.step, &reads[count++]) ||
      !fast_alpha(s.alpha, s.alpha_step, s.src, s.step, addr_t(channels), n, reads, &count))
    return SpanLayout::scalar;
  for (int k = 0; k < count; ++k)
    if (!safe_read(reads[k], written)) return SpanLayout::scalar;
  return layout_of(channels, std::uint32_t(s.step));
}

SpanLayout merge_layout(const MergeSpan &s, std::int32_t channels) {
  if (channel_slot(channels) < 0) return SpanLayout::scalar;
  const addr_t n = fast_pixels(s.src, s.end, s.step, channels), samples = addr_t(channels);
  Range written, reads[4];
  int count = 0;
  if (n == 0 || !stream_range(s.out, samples + 1, n, samples + 1, &written) ||
      !stream_range(s.src, s.step, n, s.step, &reads[count++]) ||
      !stream_range(s.dst, s.step, n, s.step, &reads[count++]) ||
      !fast_alpha(s.src_alpha, s.src_alpha_step, s.src, s.step, samples, n, reads, &count) ||
      !fast_alpha(s.dst_alpha, s.dst_alpha_step, s.dst, s.step, samples, n, reads, &count))
    return SpanLayout::scalar;
  for (int k = 0; k < count; ++k)
    if (!safe_read(reads[k], written)) return SpanLayout::scalar;
  return layout_of(channels, std::uint32_t(s.step));
}

BlendKernel set_blend_kernel(const KernelSet &set, std::int32_t func_index, SpanLayout layout) {
  return layout == SpanLayout::scalar ? nullptr : set.blend[func_index][layout_slot(layout)];
}

MergeKernel set_merge_kernel(const KernelSet &set, std::int32_t func_index, SpanLayout layout) {
  return layout == SpanLayout::scalar ? nullptr : set.merge[func_index][layout_slot(layout)];
}

namespace {

// The kernel of the best set up to `isa` that has one for the layout, else `scalar`.
template <class Kernel, class SetKernel>
Kernel best_kernel(Kernel scalar, SetKernel set_kernel, std::int32_t func_index, SpanLayout layout, Isa isa) {
  const KernelSets sets = kernel_sets();
  for (std::size_t i = sets.count; i-- > 0;)
    if (sets.first[i]->isa <= isa)
      if (const Kernel k = set_kernel(*sets.first[i], func_index, layout)) return k;
  return scalar;
}

}  // namespace

BlendKernel blend_kernel_for_layout(std::int32_t func_index, std::int32_t channels, SpanLayout layout, Isa isa) {
  return best_kernel(kScalar.blend[func_index][channel_slot(channels)], set_blend_kernel, func_index, layout,
                     isa);
}

MergeKernel merge_kernel_for_layout(std::int32_t func_index, std::int32_t channels, SpanLayout layout, Isa isa) {
  return best_kernel(kScalar.merge[func_index][channel_slot(channels)], set_merge_kernel, func_index, layout,
                     isa);
}

BlendKernel blend_kernel_for_span(std::int32_t func_index, std::int32_t channels, const BlendSpan &s, Isa isa) {
  if (!offered(func_index, channels)) return nullptr;
  const SpanLayout layout = isa == Isa::c ? SpanLayout::scalar : blend_layout(s, channels);
  return blend_kernel_for_layout(func_index, channels, layout, isa);
}

MergeKernel merge_kernel_for_span(std::int32_t func_index, std::int32_t channels, const MergeSpan &s, Isa isa) {
  if (!offered(func_index, channels)) return nullptr;
  const SpanLayout layout = isa == Isa::c ? SpanLayout::scalar : merge_layout(s, channels);
  return merge_kernel_for_layout(func_index, channels, layout, isa);
}

void call_blend(Isa isa, std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha,
                std::uint32_t step, std::int32_t alpha_step, std::int32_t channels, std::uint32_t count,
                std::int32_t func_index) {
  if (!offered(func_index, channels)) return;
  const BlendSpan s = make_blend_span(dst, src, alpha, step, alpha_step, count);
  const SpanLayout layout = isa == Isa::c ? SpanLayout::scalar : blend_layout_of_call(s, channels, count);
  blend_kernel_for_layout(func_index, channels, layout, isa)(s);
}

void call_merge(Isa isa, std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst,
                const std::uint8_t *src_alpha, const std::uint8_t *dst_alpha, std::uint32_t step,
                std::int32_t src_alpha_step, std::int32_t dst_alpha_step, std::int32_t channels,
                std::uint32_t count, std::int32_t func_index) {
  if (!offered(func_index, channels)) return;
  const MergeSpan s = make_merge_span(out, src, dst, src_alpha, dst_alpha, step, src_alpha_step,
                                      dst_alpha_step, count);
  const SpanLayout layout = isa == Isa::c ? SpanLayout::scalar : merge_layout_of_call(s, channels, count);
  merge_kernel_for_layout(func_index, channels, layout, isa)(s);
}

}  // namespace pallemo
