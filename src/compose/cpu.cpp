#include <atomic>

#include "isa.h"

#if defined(PALLEMO_ARCH_X86)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace pallemo {

#if defined(PALLEMO_ARCH_X86)
const char *arch_name() { return "x86"; }

namespace {

// XCR0: which register states the operating system saves on a context switch.
__attribute__((target("xsave"))) unsigned long long xcr0() { return _xgetbv(0); }

}  // namespace

Isa isa_from_cpuid(const CpuidBits &bits) {
  const bool sse2 = bits.leaf1_edx & (1u << 26);
  const bool ssse3 = bits.leaf1_ecx & (1u << 9);
  // AVX needs the instructions, XSAVE enabled by the OS (OSXSAVE), and XMM and YMM state saved.
  const bool osxsave = bits.leaf1_ecx & (1u << 27);
  const bool avx = (bits.leaf1_ecx & (1u << 28)) && osxsave && (bits.xcr0 & 0x6) == 0x6;
  const bool avx2 = avx && (bits.leaf7_ebx & (1u << 5));
  // AVX-512 also needs the opmask, upper ZMM and high ZMM states saved (XCR0 bits 5, 6, 7).
  const bool avx512 = avx2 && (bits.xcr0 & 0xe6) == 0xe6 && (bits.leaf7_ebx & (1u << 16)) &&  // F
                      (bits.leaf7_ebx & (1u << 30)) && (bits.leaf7_ebx & (1u << 31));          // BW, VL
  const bool vbmi = avx512 && (bits.leaf7_ecx & (1u << 1));
  if (!sse2) return Isa::c;
  if (!ssse3) return Isa::sse2;
  if (!avx2) return Isa::ssse3;
  if (!avx512) return Isa::avx2;
  return vbmi ? Isa::avx512vbmi : Isa::avx512;
}

Isa cpu_isa() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Isa::c;
  CpuidBits bits{c, d, 0, 0, 0};
  if (c & (1u << 27)) bits.xcr0 = xcr0();  // XGETBV only where the OS enabled it
  unsigned b7 = 0, c7 = 0;
  if (__get_cpuid_count(7, 0, &a, &b7, &c7, &d)) bits.leaf7_ebx = b7, bits.leaf7_ecx = c7;
  return isa_from_cpuid(bits);
}
#elif defined(PALLEMO_ARCH_AARCH64)
const char *arch_name() { return "aarch64"; }
Isa cpu_isa() { return Isa::neon; }
#elif defined(PALLEMO_ARCH_WASM32)
const char *arch_name() { return "wasm32"; }
Isa cpu_isa() { return Isa::simd128; }
#else
const char *arch_name() { return "generic"; }
Isa cpu_isa() { return Isa::c; }
#endif

namespace {

// The step the exports use, found on the first call. One word, read and filled in relaxed: any
// thread that finds it empty computes the same value and stores it, so a race only repeats the
// question. Constant-initialised, so loading the module runs no constructor.
std::atomic<int> g_dispatch_isa{-1};

}  // namespace

Isa dispatch_isa() {
  int isa = g_dispatch_isa.load(std::memory_order_relaxed);
  if (isa < 0) {
    isa = int(cpu_isa());
    g_dispatch_isa.store(isa, std::memory_order_relaxed);
  }
  return Isa(isa);
}

}  // namespace pallemo
