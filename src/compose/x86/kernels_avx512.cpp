// AVX-512 (F, BW, VL) kernels for the mono formats, which need no byte permutes: 64 pixels a
// block, and 2-byte canvases written with byte-masked stores.
#include "../fast_body.h"
#include "avx512_ops.h"

namespace pallemo {

extern const KernelSet kAvx512Kernels = fast::SetKernels<avx512_ops, fast::Mono, fast::Mono2>::make(Isa::avx512);

}  // namespace pallemo
