#include <atomic>

#include "isa.h"

#if defined(PALLEMO_ARCH_X86)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace pallemo {

const char *isa_name(Isa isa) {
  switch (isa) {
    case Isa::c: return "c";
#if defined(PALLEMO_ARCH_X86)
    case Isa::sse2: return "sse2";
    case Isa::ssse3: return "ssse3";
    case Isa::avx2: return "avx2";
#elif defined(PALLEMO_ARCH_AARCH64)
    case Isa::neon: return "neon";
#elif defined(PALLEMO_ARCH_WASM32)
    case Isa::simd128: return "simd128";
#endif
  }
  return "?";
}

#if defined(PALLEMO_ARCH_X86)
const char *arch_name() { return "x86"; }

namespace {

// XCR0: which register states the operating system saves on a context switch.
__attribute__((target("xsave"))) unsigned long long xcr0() { return _xgetbv(0); }

}  // namespace

Isa cpu_isa() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Isa::c;
  const bool sse2 = d & (1u << 26);
  const bool ssse3 = c & (1u << 9);
  // AVX needs the instructions, XSAVE enabled by the OS (OSXSAVE), and XMM and YMM state saved.
  const bool avx = (c & (1u << 28)) && (c & (1u << 27)) && (xcr0() & 6) == 6;
  unsigned b7 = 0;  // stays 0 where the CPU has no leaf 7
  if (avx) __get_cpuid_count(7, 0, &a, &b7, &c, &d);
  const bool avx2 = b7 & (1u << 5);
  if (!sse2) return Isa::c;
  if (!ssse3) return Isa::sse2;
  return avx2 ? Isa::avx2 : Isa::ssse3;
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
