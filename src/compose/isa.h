// The instruction sets this build has kernels for, and which of them this CPU runs.
//
// Each architecture has its own ladder, lowest first, each step running everything below it.
// Which one a build has is decided once, by the PALLEMO_ARCH_* definition CMake sets on the
// kernels library; without one the build has the plain C++ kernels only.
#ifndef PALLEMO_COMPOSE_ISA_H
#define PALLEMO_COMPOSE_ISA_H

namespace pallemo {

#if defined(PALLEMO_ARCH_X86)
enum class Isa : int { c, sse2, ssse3, avx2 };
#elif defined(PALLEMO_ARCH_AARCH64)
enum class Isa : int { c, neon };  // part of the aarch64 baseline: every CPU runs it
#elif defined(PALLEMO_ARCH_WASM32)
enum class Isa : int { c, simd128 };  // fixed when the file is built: an engine without it refuses the file
#else
enum class Isa : int { c };
#endif

// Every step of this build's ladder, lowest first.
constexpr Isa kIsas[] = {
#if defined(PALLEMO_ARCH_X86)
    Isa::c, Isa::sse2, Isa::ssse3, Isa::avx2,
#elif defined(PALLEMO_ARCH_AARCH64)
    Isa::c, Isa::neon,
#elif defined(PALLEMO_ARCH_WASM32)
    Isa::c, Isa::simd128,
#else
    Isa::c,
#endif
};

// The ladder's own name ("x86", "aarch64", "wasm32", "generic") and a step's ("c", "sse2", ...).
const char *arch_name();
const char *isa_name(Isa isa);

// The highest step this CPU runs. On x86: CPUID for the instructions and, for AVX2, XGETBV for
// the operating system saving the YMM registers; a CPU with AVX but not AVX2 reaches ssse3.
Isa cpu_isa();

// The step whose kernels the compositing exports use: cpu_isa(), asked once.
Isa dispatch_isa();

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_ISA_H
