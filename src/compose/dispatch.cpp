// Kernel selection: the blend function and the layout first, then (as faster variants arrive)
// the best variant the CPU runs.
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

BlendKernel pick_blend_kernel(std::int32_t func_index, std::int32_t channels) {
  return offered(func_index, channels) ? kBlendC[func_index][layout_slot(channels)] : nullptr;
}

MergeKernel pick_merge_kernel(std::int32_t func_index, std::int32_t channels) {
  return offered(func_index, channels) ? kMergeC[func_index][layout_slot(channels)] : nullptr;
}

}  // namespace pallemo
