#include "fast_kernels.h"

namespace fasttest {

using pallemo::SpanLayout;

void FastKernel::run_scalar_blend(const pallemo::BlendSpan &s) const {
  pallemo::blend_kernel_for_layout(func, channels, SpanLayout::scalar, pallemo::Isa::c)(s);
}

void FastKernel::run_scalar_merge(const pallemo::MergeSpan &s) const {
  pallemo::merge_kernel_for_layout(func, channels, SpanLayout::scalar, pallemo::Isa::c)(s);
}

const std::vector<FastKernel> &all_kernels() {
  static const std::vector<FastKernel> kernels = [] {
    std::vector<FastKernel> v;
    const char *const funcs[] = {"niti", "gray"};
    for (const pallemo::KernelSet *set : pallemo::kernel_sets())
      for (int merge = 0; merge < 2; ++merge)
        for (int func = 0; func < 2; ++func)
          for (SpanLayout layout : pallemo::kFastLayouts) {
            FastKernel k{std::string(merge ? "merge_" : "blend_") + funcs[func] + "_" + pallemo::layout_name(layout) +
                             "_" + pallemo::isa_name(set->isa),
                         set->isa,
                         set->block,
                         func,
                         pallemo::layout_channels(layout),
                         layout,
                         merge ? nullptr : pallemo::set_blend_kernel(*set, func, layout),
                         merge ? pallemo::set_merge_kernel(*set, func, layout) : nullptr};
            if (k.blend || k.merge) v.push_back(k);
          }
    return v;
  }();
  return kernels;
}

std::vector<FastKernel> runnable(bool merge, int func, SpanLayout layout) {
  std::vector<FastKernel> v;
  for (const FastKernel &k : all_kernels())
    if ((k.merge != nullptr) == merge && k.func == func && k.layout == layout && k.isa <= pallemo::cpu_isa())
      v.push_back(k);
  return v;
}

const FastKernel *best_kernel(bool merge, int func, SpanLayout layout, pallemo::Isa isa) {
  const FastKernel *best = nullptr;
  for (const FastKernel &k : all_kernels())
    if ((k.merge != nullptr) == merge && k.func == func && k.layout == layout && k.isa <= isa &&
        (!best || k.isa > best->isa))
      best = &k;
  return best;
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
  if (pallemo::layout_step(k.layout) > std::uint32_t(k.channels)) each.push_back(AlphaMode::inside);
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
