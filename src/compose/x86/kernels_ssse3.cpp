// SSSE3 kernels for the blue-green-red formats: pshufb takes 3-byte pixels apart and back.
#include "../fast_body.h"
#include "sse_ops.h"

namespace pallemo {

extern const KernelSet kSsse3Kernels = fast::SetKernels<sse_ops, fast::Bgr, fast::Bgr4>::make(Isa::ssse3);

}  // namespace pallemo
