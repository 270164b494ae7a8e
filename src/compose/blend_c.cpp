// Scalar blend kernels: the span walk applied to each blend function's formulas of
// kBlendFuncTable.
#include "kernels.h"

namespace pallemo {

template <std::int32_t kFunc, int kSlot>
void blend_c(const BlendSpan &s) {
  walk_blend(s, kBlendFuncTable[kFunc].blend[kSlot]);
}

// Every row's kernels, in the table's order, which is the order the compiler lays explicit
// instantiations out in: where each kernel's loop falls in a cache line is then where the
// named kernels these replaced had it (merge "gray" mono ran at 0.85x moved 32 bytes on). A row
// missing here is a kernel the pick's table (dispatch.cpp) cannot link.
template void blend_c<kFuncNiti, 0>(const BlendSpan &);
template void blend_c<kFuncNiti, 1>(const BlendSpan &);
template void blend_c<kFuncGray, 0>(const BlendSpan &);
template void blend_c<kFuncGray, 1>(const BlendSpan &);

}  // namespace pallemo
