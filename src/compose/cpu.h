// What the CPU can run, told once in one place, and the kernel tier a call uses.
#ifndef PALLEMO_COMPOSE_CPU_H
#define PALLEMO_COMPOSE_CPU_H

namespace pallemo {

// Instruction-set levels a set of kernels can be written for, lowest first. c is plain C++ and
// runs everywhere; each x86 level includes the ones below it.
enum class Tier : int { c = 0, sse2, ssse3, avx, avx2 };

const char *tier_name(Tier tier);

// The highest tier this CPU runs: CPUID for the instructions and, for AVX and AVX2, XGETBV for
// the operating system saving the YMM registers. Always c on other architectures.
Tier cpu_tier();

// The highest tier that kernels have been written for.
Tier fastest_kernel_tier();

// The tier whose kernels the compositing exports use here: the lower of the two above.
Tier dispatch_tier();

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_CPU_H
