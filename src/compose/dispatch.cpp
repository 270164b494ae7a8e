// Kernel selection: the blend function and the layout first, then the variant for the tier.
#include "kernels.h"

namespace pallemo {
namespace {

// Layout slot of a channel count: 0 grey, 1 blue-green-red, -1 not offered.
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

}  // namespace

// Every tier runs the scalar kernels until faster ones are written for it.
BlendKernel pick_blend_kernel(std::int32_t func_index, std::int32_t channels, Tier) {
  return offered(func_index, channels) ? kBlendC[func_index][layout_slot(channels)] : nullptr;
}

MergeKernel pick_merge_kernel(std::int32_t func_index, std::int32_t channels, Tier) {
  return offered(func_index, channels) ? kMergeC[func_index][layout_slot(channels)] : nullptr;
}

void run_blend(Tier tier, std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha,
               std::uint32_t step, std::int32_t alpha_step, std::int32_t channels,
               std::uint32_t count, std::int32_t func_index) {
  if (const BlendKernel kernel = pick_blend_kernel(func_index, channels, tier))
    kernel(make_blend_span(dst, src, alpha, step, alpha_step, count));
}

void run_merge(Tier tier, std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst,
               const std::uint8_t *src_alpha, const std::uint8_t *dst_alpha, std::uint32_t step,
               std::int32_t src_alpha_step, std::int32_t dst_alpha_step, std::int32_t channels,
               std::uint32_t count, std::int32_t func_index) {
  if (const MergeKernel kernel = pick_merge_kernel(func_index, channels, tier))
    kernel(make_merge_span(out, src, dst, src_alpha, dst_alpha, step, src_alpha_step,
                           dst_alpha_step, count));
}

}  // namespace pallemo
