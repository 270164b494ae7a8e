#include "cpu.h"

#include <atomic>

#include "kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PALLEMO_X86 1
#endif

namespace pallemo {

const char *tier_name(Tier tier) {
  switch (tier) {
    case Tier::c: return "c";
    case Tier::sse2: return "sse2";
    case Tier::ssse3: return "ssse3";
    case Tier::avx: return "avx";
    case Tier::avx2: return "avx2";
  }
  return "?";
}

#ifdef PALLEMO_X86
namespace {

// XCR0: which register states the operating system saves on a context switch.
__attribute__((target("xsave"))) unsigned long long xcr0() { return _xgetbv(0); }

}  // namespace

Tier cpu_tier() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Tier::c;
  const bool sse2 = d & (1u << 26);
  const bool ssse3 = c & (1u << 9);
  // AVX needs the instructions, XSAVE enabled by the OS (OSXSAVE), and XMM and YMM state saved.
  const bool avx = (c & (1u << 28)) && (c & (1u << 27)) && (xcr0() & 6) == 6;
  unsigned b7 = 0;  // stays 0 where the CPU has no leaf 7
  if (avx) __get_cpuid_count(7, 0, &a, &b7, &c, &d);
  const bool avx2 = b7 & (1u << 5);
  if (!sse2) return Tier::c;
  if (!ssse3) return Tier::sse2;
  if (!avx) return Tier::ssse3;
  return avx2 ? Tier::avx2 : Tier::avx;
}
#else
Tier cpu_tier() { return Tier::c; }
#endif

#ifdef PALLEMO_X86_KERNELS
Tier fastest_kernel_tier() { return Tier::avx2; }
#else
Tier fastest_kernel_tier() { return Tier::c; }
#endif

namespace {

// The tier the exports use, found on the first call. One word, read and filled in relaxed: any
// thread that finds it empty computes the same value and stores it, so a race only repeats the
// CPUID. Constant-initialised, so loading the module runs no constructor.
std::atomic<int> g_dispatch_tier{-1};

}  // namespace

Tier dispatch_tier() {
  int tier = g_dispatch_tier.load(std::memory_order_relaxed);
  if (tier < 0) {
    const Tier cpu = cpu_tier(), fastest = fastest_kernel_tier();
    tier = int(cpu < fastest ? cpu : fastest);
    g_dispatch_tier.store(tier, std::memory_order_relaxed);
  }
  return Tier(tier);
}

}  // namespace pallemo
