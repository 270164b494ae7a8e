// SSE2 kernels for the mono formats, which need no byte shuffle: every x86-64 CPU runs them.
#include "../fast_body.h"
#include "sse_ops.h"

namespace pallemo {

extern const KernelSet kSse2Kernels = fast::SetKernels<sse_ops, fast::Mono, fast::Mono2>::make(Isa::sse2);

}  // namespace pallemo
