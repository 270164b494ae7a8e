// The kernel sets of this build's architecture, lowest step first: each is defined in its own
// instruction set's file, built with that instruction set's flag.
#include "kernels.h"

namespace pallemo {

#if defined(PALLEMO_ARCH_X86)
extern const KernelSet kSse2Kernels, kSsse3Kernels, kAvx2Kernels, kAvx512Kernels, kAvx512VbmiKernels;
static const KernelSet *const kSets[] = {&kSse2Kernels, &kSsse3Kernels, &kAvx2Kernels, &kAvx512Kernels,
                                         &kAvx512VbmiKernels};
#elif defined(PALLEMO_ARCH_AARCH64) && defined(PALLEMO_NEON_PARTS)
// The NEON set in two halves, one built by GCC and one by clang (src/CMakeLists.txt).
extern const KernelSet kNeonMonoKernels, kNeonBgrKernels;
static const KernelSet *const kSets[] = {&kNeonMonoKernels, &kNeonBgrKernels};
#elif defined(PALLEMO_ARCH_AARCH64)
extern const KernelSet kNeonKernels;
static const KernelSet *const kSets[] = {&kNeonKernels};
#elif defined(PALLEMO_ARCH_WASM32)
extern const KernelSet kSimd128Kernels;
static const KernelSet *const kSets[] = {&kSimd128Kernels};
#else
static const KernelSet *const kSets[] = {nullptr};
#define PALLEMO_NO_KERNEL_SETS 1
#endif

KernelSets kernel_sets() {
#ifdef PALLEMO_NO_KERNEL_SETS
  return {kSets, 0};
#else
  return {kSets, sizeof kSets / sizeof kSets[0]};
#endif
}

}  // namespace pallemo
