/*
 * Asks each kernel set for its blend and merge pointers, function by function and layout by
 * layout, and keeps what it gets in one list that the rest filters. The filters narrow that list
 * by operation, function, layout, the CPU's step and a group name. A table written by hand states
 * separately which set a layout should get on a step, and expected_kernel turns that answer into
 * an entry of the same list. The skip helpers compare a step with the CPU's and mark the running
 * test skipped with the reason.
 */
#include "fast_kernels.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace fasttest {

using pallemo::SpanLayout;

void FastKernel::run_scalar_blend(const pallemo::BlendSpan &s) const {
  pallemo::blend_kernel_for_layout(func, channels, SpanLayout::scalar, pallemo::Isa::c)(s);
}

void FastKernel::run_scalar_merge(const pallemo::MergeSpan &s) const {
  pallemo::merge_kernel_for_layout(func, channels, SpanLayout::scalar, pallemo::Isa::c)(s);
}

// Built once, on the first call, and unchanged afterwards, so the pointers expected_kernel hands
// out into it stay valid.
const std::vector<FastKernel> &all_kernels() {
  static const std::vector<FastKernel> kernels = [] {
    std::vector<FastKernel> v;
    const char *const funcs[] = {"niti", "gray"};
    for (const pallemo::KernelSet *set : pallemo::kernel_sets())
      for (int merge = 0; merge < 2; ++merge)
        for (int func = 0; func < 2; ++func)
          for (SpanLayout layout : pallemo::kFastLayouts) {
            // func serves as the index into funcs and as the value given to the set, so the order
            // of the names must match the function numbers.
            FastKernel k{std::string(merge ? "merge_" : "blend_") + funcs[func] + "_" + pallemo::layout_name(layout) +
                             "_" + pallemo::isa_name(set->isa),
                         set->isa,
                         set->block,
                         func,
                         pallemo::layout_channels(layout),
                         layout,
                         merge ? nullptr : pallemo::set_blend_kernel(*set, func, layout),
                         merge ? pallemo::set_merge_kernel(*set, func, layout) : nullptr};
            // A set without this layout leaves both pointers null and adds no entry. Each entry
            // therefore has exactly one pointer, which lets the filters tell a merge from a blend
            // by merge alone.
            if (k.blend || k.merge) v.push_back(k);
          }
    return v;
  }();
  return kernels;
}

std::vector<FastKernel> runnable(bool merge, int func, SpanLayout layout) {
  std::vector<FastKernel> v;
  // Relies on Isa values rising along the ladder: an AVX2 CPU keeps the sse2, ssse3 and avx2
  // entries.
  for (const FastKernel &k : all_kernels())
    if ((k.merge != nullptr) == merge && k.func == func && k.layout == layout && k.isa <= pallemo::cpu_isa())
      v.push_back(k);
  return v;
}

namespace {

using pallemo::Isa;

// Which set each fast layout (mono, mono2, bgr, bgr4) takes on each step of the ladder; c is
// the scalar kernel. A new set or step changes this table by hand.
struct Pick {
  Isa step;
  Isa layout[4];
};
// The layouts of a row may name different sets: at avx512 the mono layouts take avx512 while bgr
// and bgr4 stay on avx2 until avx512vbmi.
constexpr Pick kPicks[] = {
#if defined(PALLEMO_ARCH_X86)
    {Isa::c, {Isa::c, Isa::c, Isa::c, Isa::c}},
    {Isa::sse2, {Isa::sse2, Isa::sse2, Isa::c, Isa::c}},
    {Isa::ssse3, {Isa::sse2, Isa::sse2, Isa::ssse3, Isa::ssse3}},
    {Isa::avx2, {Isa::avx2, Isa::avx2, Isa::avx2, Isa::avx2}},
    {Isa::avx512, {Isa::avx512, Isa::avx512, Isa::avx2, Isa::avx2}},
    {Isa::avx512vbmi, {Isa::avx512, Isa::avx512, Isa::avx512vbmi, Isa::avx512vbmi}},
#elif defined(PALLEMO_ARCH_AARCH64)
    {Isa::c, {Isa::c, Isa::c, Isa::c, Isa::c}},
    {Isa::neon, {Isa::neon, Isa::neon, Isa::neon, Isa::neon}},
#elif defined(PALLEMO_ARCH_WASM32)
    {Isa::c, {Isa::c, Isa::c, Isa::c, Isa::c}},
    {Isa::simd128, {Isa::simd128, Isa::simd128, Isa::simd128, Isa::simd128}},
#else
    {Isa::c, {Isa::c, Isa::c, Isa::c, Isa::c}},
#endif
};
// Counts rows only; a step without its own row shows up at run time, as the failure in
// expected_pick.
static_assert(sizeof kPicks / sizeof kPicks[0] == pallemo::kIsaCount, "a row for every step of the ladder");

int layout_column(SpanLayout layout) {
  switch (layout) {
    case SpanLayout::mono: return 0;
    case SpanLayout::mono2: return 1;
    case SpanLayout::bgr: return 2;
    case SpanLayout::bgr4: return 3;
    case SpanLayout::scalar: break;
  }
  // The scalar layout has no column, and expected_pick answers Isa::c for it.
  return -1;
}

}  // namespace

Isa expected_pick(SpanLayout layout, Isa isa) {
  const int column = layout_column(layout);
  for (const Pick &p : kPicks)
    if (p.step == isa) return column < 0 ? Isa::c : p.layout[column];
  ADD_FAILURE() << "no row for step " << pallemo::isa_name(isa);
  return Isa::c;
}

// A null result alone can mean the scalar kernel or a set lacking the expected entry; only the
// second also records a test failure.
const FastKernel *expected_kernel(bool merge, int func, SpanLayout layout, Isa isa) {
  const Isa set = expected_pick(layout, isa);
  if (set == Isa::c) return nullptr;
  for (const FastKernel &k : all_kernels())
    if ((k.merge != nullptr) == merge && k.func == func && k.layout == layout && k.isa == set) return &k;
  ADD_FAILURE() << "the " << pallemo::isa_name(set) << " set has no kernel for " << pallemo::layout_name(layout);
  return nullptr;
}

std::string lacks(Isa isa) {
  const Isa cpu = pallemo::cpu_isa();
  if (isa <= cpu) return "";
#if defined(PALLEMO_ARCH_X86)
  // Must come before the VBMI line: avx512vbmi on an AVX2 CPU reports AVX-512BW, and only a CPU
  // already at avx512 reports VBMI.
  if (isa >= Isa::avx512 && cpu < Isa::avx512) return "this CPU lacks AVX-512BW";
  if (isa == Isa::avx512vbmi) return "this CPU lacks AVX-512 VBMI";
#endif
  return std::string("this CPU does not run ") + pallemo::isa_name(isa);
}

void skip_unless_runs(Isa isa) {
  const std::string why = lacks(isa);
  if (why.empty()) return;
  // GTEST_SKIP returns from this helper alone, so the calling test has to check IsSkipped()
  // itself.
  GTEST_SKIP() << why;
}

const char *set_group(Isa isa) {
#if defined(PALLEMO_ARCH_X86)
  if (isa >= Isa::avx512) return "avx512";
#endif
  (void)isa;
  return "sets";
}

std::vector<FastKernel> runnable(bool merge, int func, SpanLayout layout, const std::string &group) {
  std::vector<FastKernel> v;
  for (const FastKernel &k : runnable(merge, func, layout))
    if (group == set_group(k.isa)) v.push_back(k);
  return v;
}

std::vector<std::string> set_groups() {
  std::vector<std::string> g;
  for (const FastKernel &k : all_kernels())
    if (std::find(g.begin(), g.end(), set_group(k.isa)) == g.end()) g.push_back(set_group(k.isa));
  // Keeps suites instantiated over the groups from getting an empty parameter list.
  if (g.empty()) g.push_back("sets");
  return g;
}

// The group's lowest step decides, so a CPU with avx512 but not avx512vbmi still runs the group,
// and runnable leaves out the kernels above it.
void skip_unless_runs_group(const std::string &group) {
  const FastKernel *lowest = nullptr;
  for (const FastKernel &k : all_kernels())
    if (group == set_group(k.isa) && (!lowest || k.isa < lowest->isa)) lowest = &k;
  if (!lowest) GTEST_SKIP() << "this build has no kernel sets";
  skip_unless_runs(lowest->isa);
}

const char *mode_name(AlphaMode mode) {
  switch (mode) {
    case AlphaMode::fixed: return "fixed";
    case AlphaMode::packed: return "packed";
    case AlphaMode::inside: return "inside";
  }
  return "?";
}

// The inside mode needs a spare byte in the pixel, as in bgr4 with step 4 and 3 channels. A merge
// pairs the modes freely, 9 pairs with inside and 4 without; a blend gets 3 or 2.
std::vector<std::array<AlphaMode, 2>> alpha_modes(const FastKernel &k) {
  std::vector<AlphaMode> each = {AlphaMode::packed, AlphaMode::fixed};
  if (pallemo::layout_step(k.layout) > std::uint32_t(k.channels)) each.push_back(AlphaMode::inside);
  std::vector<std::array<AlphaMode, 2>> modes;
  for (AlphaMode a : each) {
    if (!k.merge) {
      modes.push_back({a, AlphaMode::fixed});
      continue;
    }
    for (AlphaMode b : each) modes.push_back({a, b});
  }
  return modes;
}

}  // namespace fasttest
