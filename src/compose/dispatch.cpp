// Kernel selection, the one place that makes it: the blend function and the channel count first,
// then the span's layout, then the variant for the CPU's tier.
#include "kernels.h"

namespace pallemo {
namespace {

// Layout slot of a channel count: 0 mono, 1 blue-green-red, -1 not offered.
int layout_slot(std::int32_t channels) {
  return channels == 1 ? 0 : channels == 3 ? 1 : -1;
}

bool offered(std::int32_t func_index, std::int32_t channels) {
  return (func_index == kFuncNiti || func_index == kFuncGray) && layout_slot(channels) >= 0;
}

constexpr BlendKernel kBlendC[2][2] = {{blend_niti_mono_c, blend_niti_bgr_c},
                                       {blend_gray_mono_c, blend_gray_bgr_c}};
constexpr MergeKernel kMergeC[2][2] = {{merge_niti_mono_c, merge_niti_bgr_c},
                                       {merge_gray_mono_c, merge_gray_bgr_c}};

#ifdef PALLEMO_X86_KERNELS
// [func][layout - 1]: mono, monox, bgr, bgrx. The 128-bit row takes SSE2 for mono, SSSE3 for colour.
constexpr BlendKernel kBlend128[2][4] = {
    {blend_niti_mono_sse2, blend_niti_monox_sse2, blend_niti_bgr_ssse3, blend_niti_bgrx_ssse3},
    {blend_gray_mono_sse2, blend_gray_monox_sse2, blend_gray_bgr_ssse3, blend_gray_bgrx_ssse3}};
constexpr MergeKernel kMerge128[2][4] = {
    {merge_niti_mono_sse2, merge_niti_monox_sse2, merge_niti_bgr_ssse3, merge_niti_bgrx_ssse3},
    {merge_gray_mono_sse2, merge_gray_monox_sse2, merge_gray_bgr_ssse3, merge_gray_bgrx_ssse3}};
constexpr BlendKernel kBlendAvx2[2][4] = {
    {blend_niti_mono_avx2, blend_niti_monox_avx2, blend_niti_bgr_avx2, blend_niti_bgrx_avx2},
    {blend_gray_mono_avx2, blend_gray_monox_avx2, blend_gray_bgr_avx2, blend_gray_bgrx_avx2}};
constexpr MergeKernel kMergeAvx2[2][4] = {
    {merge_niti_mono_avx2, merge_niti_monox_avx2, merge_niti_bgr_avx2, merge_niti_bgrx_avx2},
    {merge_gray_mono_avx2, merge_gray_monox_avx2, merge_gray_bgr_avx2, merge_gray_bgrx_avx2}};

// Which row of kernels a tier runs for a layout: 2 AVX2, 1 the 128-bit one, 0 none.
int fast_row(Layout layout, Tier tier) {
  if (layout == Layout::scalar) return 0;
  if (tier >= Tier::avx2) return 2;
  const bool colour = layout == Layout::bgr || layout == Layout::bgrx;
  return tier >= (colour ? Tier::ssse3 : Tier::sse2) ? 1 : 0;
}
#endif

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

// The pixels a span of `channels` at `step` from src to end holds when it is a fast shape: the
// walk takes exactly (end - src) / step of them, at least one.
addr_t fast_pixels(addr_t src, addr_t end, addr_t step, std::int32_t channels) {
  const addr_t samples = addr_t(channels);
  if (step != samples && step != samples + 1) return 0;
  if (end <= src || (end - src) % step != 0) return 0;
  return (end - src) / step;
}

Layout layout_of(std::int32_t channels, addr_t step) {
  if (channels == 1) return step == 1 ? Layout::mono : Layout::monox;
  return step == 3 ? Layout::bgr : Layout::bgrx;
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

const char *layout_name(Layout layout) {
  switch (layout) {
    case Layout::scalar: return "scalar";
    case Layout::mono: return "mono";
    case Layout::monox: return "monox";
    case Layout::bgr: return "bgr";
    case Layout::bgrx: return "bgrx";
  }
  return "?";
}

Layout blend_layout(const BlendSpan &s, std::int32_t channels) {
  if (layout_slot(channels) < 0) return Layout::scalar;
  const addr_t n = fast_pixels(s.src, s.end, s.step, channels);
  Range written, reads[2];
  int count = 0;
  if (n == 0 || !stream_range(s.dst, s.step, n, s.step, &written) ||
      !stream_range(s.src, s.step, n, s.step, &reads[count++]) ||
      !fast_alpha(s.alpha, s.alpha_step, s.src, s.step, addr_t(channels), n, reads, &count))
    return Layout::scalar;
  for (int k = 0; k < count; ++k)
    if (!safe_read(reads[k], written)) return Layout::scalar;
  return layout_of(channels, s.step);
}

Layout merge_layout(const MergeSpan &s, std::int32_t channels) {
  if (layout_slot(channels) < 0) return Layout::scalar;
  const addr_t n = fast_pixels(s.src, s.end, s.step, channels), samples = addr_t(channels);
  Range written, reads[4];
  int count = 0;
  if (n == 0 || !stream_range(s.out, samples + 1, n, samples + 1, &written) ||
      !stream_range(s.src, s.step, n, s.step, &reads[count++]) ||
      !stream_range(s.dst, s.step, n, s.step, &reads[count++]) ||
      !fast_alpha(s.src_alpha, s.src_alpha_step, s.src, s.step, samples, n, reads, &count) ||
      !fast_alpha(s.dst_alpha, s.dst_alpha_step, s.dst, s.step, samples, n, reads, &count))
    return Layout::scalar;
  for (int k = 0; k < count; ++k)
    if (!safe_read(reads[k], written)) return Layout::scalar;
  return layout_of(channels, s.step);
}

namespace {

// The kernel of a function for a layout and tier from the tables of one operation.
template <class Kernel, class Fast>
Kernel kernel_for(const Kernel (&scalar)[2][2], const Fast &row128, const Fast &avx2, std::int32_t func_index,
                  std::int32_t channels, Layout layout, Tier tier) {
#ifdef PALLEMO_X86_KERNELS
  switch (fast_row(layout, tier)) {
    case 2: return avx2[func_index][int(layout) - 1];
    case 1: return row128[func_index][int(layout) - 1];
    default: break;
  }
#else
  (void)row128, (void)avx2, (void)layout, (void)tier;
#endif
  return scalar[func_index][layout_slot(channels)];
}

#ifndef PALLEMO_X86_KERNELS
constexpr std::nullptr_t kBlend128 = nullptr, kBlendAvx2 = nullptr, kMerge128 = nullptr, kMergeAvx2 = nullptr;
#endif

}  // namespace

BlendKernel blend_kernel_for(std::int32_t func_index, std::int32_t channels, Layout layout,
                             Tier tier) {
  return kernel_for(kBlendC, kBlend128, kBlendAvx2, func_index, channels, layout, tier);
}

MergeKernel merge_kernel_for(std::int32_t func_index, std::int32_t channels, Layout layout,
                             Tier tier) {
  return kernel_for(kMergeC, kMerge128, kMergeAvx2, func_index, channels, layout, tier);
}

BlendKernel pick_blend_kernel(std::int32_t func_index, std::int32_t channels, const BlendSpan &s,
                              Tier tier) {
  if (!offered(func_index, channels)) return nullptr;
  const Layout layout = tier == Tier::c ? Layout::scalar : blend_layout(s, channels);
  return blend_kernel_for(func_index, channels, layout, tier);
}

MergeKernel pick_merge_kernel(std::int32_t func_index, std::int32_t channels, const MergeSpan &s,
                              Tier tier) {
  if (!offered(func_index, channels)) return nullptr;
  const Layout layout = tier == Tier::c ? Layout::scalar : merge_layout(s, channels);
  return merge_kernel_for(func_index, channels, layout, tier);
}

void run_blend(Tier tier, std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha,
               std::uint32_t step, std::int32_t alpha_step, std::int32_t channels,
               std::uint32_t count, std::int32_t func_index) {
  if (!offered(func_index, channels)) return;
  const BlendSpan s = make_blend_span(dst, src, alpha, step, alpha_step, count);
  pick_blend_kernel(func_index, channels, s, tier)(s);
}

void run_merge(Tier tier, std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst,
               const std::uint8_t *src_alpha, const std::uint8_t *dst_alpha, std::uint32_t step,
               std::int32_t src_alpha_step, std::int32_t dst_alpha_step, std::int32_t channels,
               std::uint32_t count, std::int32_t func_index) {
  if (!offered(func_index, channels)) return;
  const MergeSpan s = make_merge_span(out, src, dst, src_alpha, dst_alpha, step, src_alpha_step,
                                      dst_alpha_step, count);
  pick_merge_kernel(func_index, channels, s, tier)(s);
}

}  // namespace pallemo
