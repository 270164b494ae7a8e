// Scalar merge kernels: the span walk applied to each blend function's formulas of
// kBlendFuncTable, out packed at 2 bytes (grey, alpha) or 4 bytes (blue, green, red, alpha) a
// pixel.
#include "kernels.h"

namespace pallemo {

template <std::int32_t kFunc, int kSlot>
void merge_c(const MergeSpan &s) {
  walk_merge<kSlot == 0 ? 2 : 4>(s, kBlendFuncTable[kFunc].merge[kSlot]);
}

// Every row's kernels, in the table's order, which is the order the compiler lays explicit
// instantiations out in: where each kernel's loop falls in a cache line is then where the
// named kernels these replaced had it (merge "gray" mono ran at 0.85x moved 32 bytes on). A row
// missing here is a kernel the pick's table (dispatch.cpp) cannot link.
template void merge_c<kFuncNiti, 0>(const MergeSpan &);
template void merge_c<kFuncNiti, 1>(const MergeSpan &);
template void merge_c<kFuncGray, 0>(const MergeSpan &);
template void merge_c<kFuncGray, 1>(const MergeSpan &);

}  // namespace pallemo
