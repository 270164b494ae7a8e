// The scalar kernels: the span walk applied to each blend function's formulas of
// kBlendFuncTable, out packed at 2 bytes (grey, alpha) or 4 bytes (blue, green, red, alpha) a
// pixel in merge.
#include <utility>

#include "kernels.h"

namespace pallemo {
namespace {

template <std::size_t kFunc, int kSlot>
void blend_c(const BlendSpan &s) {
  constexpr BlendPx px = kBlendFuncTable[kFunc].blend[kSlot];
  walk_blend(s, [](std::uint8_t *d, const std::uint8_t *p, std::uint32_t a) { px(d, p, a); });
}

template <std::size_t kFunc, int kSlot>
void merge_c(const MergeSpan &s) {
  constexpr MergePx px = kBlendFuncTable[kFunc].merge[kSlot];
  constexpr unsigned out_bytes = kSlot == 0 ? 2 : 4;
  walk_merge<out_bytes>(s, [](std::uint8_t *o, const std::uint8_t *p, const std::uint8_t *q, std::uint32_t as,
                              std::uint32_t ad) { px(o, p, q, as, ad); });
}

template <std::size_t... kFuncs>
constexpr ScalarKernels make_scalar_kernels(std::index_sequence<kFuncs...>) {
  static_assert(kChannelSlots == 2, "a grey and a blue-green-red kernel a function");
  return ScalarKernels{{{blend_c<kFuncs, 0>, blend_c<kFuncs, 1>}...}, {{merge_c<kFuncs, 0>, merge_c<kFuncs, 1>}...}};
}

}  // namespace

extern const ScalarKernels kScalarKernels = make_scalar_kernels(std::make_index_sequence<kBlendFuncCount>());

}  // namespace pallemo
