// The instruction sets this build has kernels for, and which of them this CPU runs.
//
// Each architecture has its own ladder, lowest first, each step running everything below it.
// Which one a build has is decided once, by the PALLEMO_ARCH_* definition CMake sets on the
// kernels library; without one the build has the plain C++ kernels only. The ladder is written
// once, as kIsaTable: the enum lists the same steps in the same order, which the static_asserts
// below hold it to.
#ifndef PALLEMO_COMPOSE_ISA_H
#define PALLEMO_COMPOSE_ISA_H

#include <cstddef>
#include <cstdint>

namespace pallemo {

#if defined(PALLEMO_ARCH_X86)
enum class Isa : int { c, sse2, ssse3, avx2, avx512, avx512vbmi };
#elif defined(PALLEMO_ARCH_AARCH64)
enum class Isa : int { c, neon };
#elif defined(PALLEMO_ARCH_WASM32)
enum class Isa : int { c, simd128 };
#else
enum class Isa : int { c };
#endif

// One step of the ladder: its name, and what a CPU must have to run it.
struct IsaInfo {
  Isa isa;
  const char *name;
  const char *needs;
};

constexpr IsaInfo kIsaTable[] = {
    {Isa::c, "c", "nothing: plain C++"},
#if defined(PALLEMO_ARCH_X86)
    {Isa::sse2, "sse2", "SSE2"},
    {Isa::ssse3, "ssse3", "SSSE3"},
    {Isa::avx2, "avx2", "AVX and AVX2, XMM and YMM state enabled by the OS"},
    {Isa::avx512, "avx512", "AVX-512 F, BW and VL, opmask and ZMM state enabled by the OS"},
    {Isa::avx512vbmi, "avx512vbmi", "the avx512 step and AVX-512 VBMI"},
#elif defined(PALLEMO_ARCH_AARCH64)
    {Isa::neon, "neon", "nothing more: NEON is part of the aarch64 baseline"},
#elif defined(PALLEMO_ARCH_WASM32)
    {Isa::simd128, "simd128", "fixed when the file is built: an engine without it refuses the file"},
#endif
};
constexpr std::size_t kIsaCount = sizeof kIsaTable / sizeof kIsaTable[0];

constexpr bool isa_table_in_order() {
  for (std::size_t i = 0; i < kIsaCount; ++i)
    if (kIsaTable[i].isa != Isa(int(i))) return false;
  return true;
}
static_assert(isa_table_in_order(), "kIsaTable lists every step of the enum, lowest first");

// Every step of this build's ladder, lowest first.
struct IsaList {
  Isa v[kIsaCount];
  constexpr const Isa *begin() const { return v; }
  constexpr const Isa *end() const { return v + kIsaCount; }
  constexpr Isa operator[](std::size_t i) const { return v[i]; }
};
constexpr IsaList make_isa_list() {
  IsaList l{};
  for (std::size_t i = 0; i < kIsaCount; ++i) l.v[i] = kIsaTable[i].isa;
  return l;
}
inline constexpr IsaList kIsas = make_isa_list();
constexpr Isa kTopIsa = kIsaTable[kIsaCount - 1].isa;

// The ladder's own name ("x86", "aarch64", "wasm32", "generic") and a step's ("c", "sse2", ...).
const char *arch_name();
constexpr const char *isa_name(Isa isa) {
  return int(isa) >= 0 && std::size_t(isa) < kIsaCount ? kIsaTable[int(isa)].name : "?";
}

#if defined(PALLEMO_ARCH_X86)
// What the x86 step rule reads: CPUID leaf 1 (ECX, EDX), leaf 7 subleaf 0 (EBX, ECX; 0 where
// the CPU has no leaf 7) and XCR0 (0 where the OS has not enabled XGETBV).
struct CpuidBits {
  std::uint32_t leaf1_ecx, leaf1_edx, leaf7_ebx, leaf7_ecx;
  std::uint64_t xcr0;
};
// The step a CPU with these bits reaches.
Isa isa_from_cpuid(const CpuidBits &bits);
#endif

// The highest step this CPU runs. On x86: CPUID for the instructions and XGETBV for the
// operating system saving the registers they use (YMM for AVX2; opmask and ZMM for AVX-512); a
// CPU with AVX but not AVX2 reaches ssse3.
Isa cpu_isa();

// The step whose kernels the compositing exports use: cpu_isa(), asked once.
Isa dispatch_isa();

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_ISA_H
