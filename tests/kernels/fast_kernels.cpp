#include "fast_kernels.h"

namespace fasttest {

using pallemo::Layout;
using pallemo::Tier;

const std::vector<FastKernel> &all_kernels() {
  static const std::vector<FastKernel> kernels = {
#ifdef PALLEMO_X86_KERNELS
      {"blend_niti_mono_sse2", Tier::sse2, 0, 1, Layout::mono, pallemo::blend_niti_mono_sse2, nullptr},
      {"blend_niti_monox_sse2", Tier::sse2, 0, 1, Layout::monox, pallemo::blend_niti_monox_sse2, nullptr},
      {"blend_gray_mono_sse2", Tier::sse2, 1, 1, Layout::mono, pallemo::blend_gray_mono_sse2, nullptr},
      {"blend_gray_monox_sse2", Tier::sse2, 1, 1, Layout::monox, pallemo::blend_gray_monox_sse2, nullptr},
      {"merge_niti_mono_sse2", Tier::sse2, 0, 1, Layout::mono, nullptr, pallemo::merge_niti_mono_sse2},
      {"merge_niti_monox_sse2", Tier::sse2, 0, 1, Layout::monox, nullptr, pallemo::merge_niti_monox_sse2},
      {"merge_gray_mono_sse2", Tier::sse2, 1, 1, Layout::mono, nullptr, pallemo::merge_gray_mono_sse2},
      {"merge_gray_monox_sse2", Tier::sse2, 1, 1, Layout::monox, nullptr, pallemo::merge_gray_monox_sse2},
      {"blend_niti_bgr_ssse3", Tier::ssse3, 0, 3, Layout::bgr, pallemo::blend_niti_bgr_ssse3, nullptr},
      {"blend_niti_bgrx_ssse3", Tier::ssse3, 0, 3, Layout::bgrx, pallemo::blend_niti_bgrx_ssse3, nullptr},
      {"blend_gray_bgr_ssse3", Tier::ssse3, 1, 3, Layout::bgr, pallemo::blend_gray_bgr_ssse3, nullptr},
      {"blend_gray_bgrx_ssse3", Tier::ssse3, 1, 3, Layout::bgrx, pallemo::blend_gray_bgrx_ssse3, nullptr},
      {"merge_niti_bgr_ssse3", Tier::ssse3, 0, 3, Layout::bgr, nullptr, pallemo::merge_niti_bgr_ssse3},
      {"merge_niti_bgrx_ssse3", Tier::ssse3, 0, 3, Layout::bgrx, nullptr, pallemo::merge_niti_bgrx_ssse3},
      {"merge_gray_bgr_ssse3", Tier::ssse3, 1, 3, Layout::bgr, nullptr, pallemo::merge_gray_bgr_ssse3},
      {"merge_gray_bgrx_ssse3", Tier::ssse3, 1, 3, Layout::bgrx, nullptr, pallemo::merge_gray_bgrx_ssse3},
      {"blend_niti_mono_avx2", Tier::avx2, 0, 1, Layout::mono, pallemo::blend_niti_mono_avx2, nullptr},
      {"blend_niti_monox_avx2", Tier::avx2, 0, 1, Layout::monox, pallemo::blend_niti_monox_avx2, nullptr},
      {"blend_niti_bgr_avx2", Tier::avx2, 0, 3, Layout::bgr, pallemo::blend_niti_bgr_avx2, nullptr},
      {"blend_niti_bgrx_avx2", Tier::avx2, 0, 3, Layout::bgrx, pallemo::blend_niti_bgrx_avx2, nullptr},
      {"blend_gray_mono_avx2", Tier::avx2, 1, 1, Layout::mono, pallemo::blend_gray_mono_avx2, nullptr},
      {"blend_gray_monox_avx2", Tier::avx2, 1, 1, Layout::monox, pallemo::blend_gray_monox_avx2, nullptr},
      {"blend_gray_bgr_avx2", Tier::avx2, 1, 3, Layout::bgr, pallemo::blend_gray_bgr_avx2, nullptr},
      {"blend_gray_bgrx_avx2", Tier::avx2, 1, 3, Layout::bgrx, pallemo::blend_gray_bgrx_avx2, nullptr},
      {"merge_niti_mono_avx2", Tier::avx2, 0, 1, Layout::mono, nullptr, pallemo::merge_niti_mono_avx2},
      {"merge_niti_monox_avx2", Tier::avx2, 0, 1, Layout::monox, nullptr, pallemo::merge_niti_monox_avx2},
      {"merge_niti_bgr_avx2", Tier::avx2, 0, 3, Layout::bgr, nullptr, pallemo::merge_niti_bgr_avx2},
      {"merge_niti_bgrx_avx2", Tier::avx2, 0, 3, Layout::bgrx, nullptr, pallemo::merge_niti_bgrx_avx2},
      {"merge_gray_mono_avx2", Tier::avx2, 1, 1, Layout::mono, nullptr, pallemo::merge_gray_mono_avx2},
      {"merge_gray_monox_avx2", Tier::avx2, 1, 1, Layout::monox, nullptr, pallemo::merge_gray_monox_avx2},
      {"merge_gray_bgr_avx2", Tier::avx2, 1, 3, Layout::bgr, nullptr, pallemo::merge_gray_bgr_avx2},
      {"merge_gray_bgrx_avx2", Tier::avx2, 1, 3, Layout::bgrx, nullptr, pallemo::merge_gray_bgrx_avx2},
#endif
  };
  return kernels;
}

std::uint32_t step_of(Layout layout) {
  switch (layout) {
    case Layout::mono: return 1;
    case Layout::monox: return 2;
    case Layout::bgr: return 3;
    case Layout::bgrx: return 4;
    case Layout::scalar: break;
  }
  return 0;
}

const char *mode_name(AlphaMode mode) {
  switch (mode) {
    case AlphaMode::fixed: return "fixed";
    case AlphaMode::packed: return "packed";
    case AlphaMode::inside: return "inside";
  }
  return "?";
}

std::vector<std::array<AlphaMode, 2>> alpha_modes(const FastKernel &k) {
  std::vector<AlphaMode> each = {AlphaMode::packed, AlphaMode::fixed};
  if (step_of(k.layout) > std::uint32_t(k.channels)) each.push_back(AlphaMode::inside);
  std::vector<std::array<AlphaMode, 2>> modes;
  for (AlphaMode a : each) {
    if (!k.merge) {
      modes.push_back({a, AlphaMode::fixed});
      continue;
    }
    for (AlphaMode b : each) modes.push_back({a, b});
  }
  return modes;
}

}  // namespace fasttest
