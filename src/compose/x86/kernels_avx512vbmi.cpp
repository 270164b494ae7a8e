// AVX-512 kernels for the blue-green-red formats, with VBMI: vpermb and vpermt2b take 3- and
// 4-byte pixels apart into planes and put them back, two instructions a vector; 4-byte canvases
// are written with byte-masked stores that leave the fourth byte alone.
#include "../fast_body.h"
#include "avx512_ops.h"

namespace pallemo {

extern const KernelSet kAvx512VbmiKernels =
    fast::SetKernels<avx512_ops, fast::Bgr, fast::Bgr4>::make(Isa::avx512vbmi);

}  // namespace pallemo
