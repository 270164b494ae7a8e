// The kernel pick as the module makes it: which step of its ladder this CPU reaches, which
// kernels the exports then use, and every step the CPU runs checked against the scalar kernels
// byte for byte.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kernels.h"
#include "kernels.h"
#include "reference.h"
#include "spans.h"

namespace {

using pallemo::Isa;

// Prints the step the CPU reaches, the kernel sets built in and the step the exports use, then
// checks the last against the first: dispatch has to take the top step the CPU reaches, not a
// lower one. The printed line stays in the log even when the checks pass.
TEST(Dispatch, ReportsTheStepItTakes) {
  const Isa cpu = pallemo::cpu_isa(), used = pallemo::dispatch_isa();
  std::printf("%s: cpu reaches %s; kernel sets:", pallemo::arch_name(), pallemo::isa_name(cpu));
  for (const pallemo::KernelSet *set : pallemo::kernel_sets()) std::printf(" %s", pallemo::isa_name(set->isa));
  std::printf("; exports use: %s\n", pallemo::isa_name(used));
  RecordProperty("cpu_isa", pallemo::isa_name(cpu));
  EXPECT_EQ(used, cpu);
  // An empty option means that no particular CPU was asked for, so only the check above applies.
  // With a step name in it, a run on a CPU that reaches a higher or a lower step fails.
  const std::string &expected = fasttest::options().expected_isa;
  if (!expected.empty()) {
    EXPECT_EQ(pallemo::isa_name(cpu), expected) << "this run was meant for another CPU";
  }
}

// The kernels the exports take for a span of each fast layout on this CPU, by name; on an
// emulated CPU model this shows its step taking its own kernels.
TEST(Dispatch, EachLayoutTakesTheBestSetsKernel) {
  // Only kernel pointers are compared here and no kernel is called, so the loop may also go over
  // kernels of steps this CPU cannot run.
  const Isa isa = pallemo::dispatch_isa();
  // Room for two operands of 8 pixels at the widest step: 8 * 4 = 32 bytes each, the upper layer
  // in the first half and the lower layer or canvas in the second. The merge output needs its own
  // buffer, or the overlap could change the layout picked.
  std::uint8_t pixels[64] = {}, out[64] = {};
  for (const fasttest::FastKernel &k : fasttest::all_kernels()) {
    const std::uint32_t step = pallemo::layout_step(k.layout);
    const std::uint8_t *alpha = pixels + k.channels;
    // Where a pixel has room after its samples the alpha lies there and moves with the pixels: for
    // bgr4 the alphas are at bytes 3, 7, up to 31, and the lower layer's 32 further on, up to 63,
    // the last byte of the buffer. Without that room the alphas are packed at stride 1.
    const std::int32_t alpha_step = step > std::uint32_t(k.channels) ? std::int32_t(step) : 1;
    // A non-null merge pointer marks a merge kernel; otherwise the entry is a blend kernel. Each
    // is asked for with the kind of span it would be given, and the answer is compared by function
    // address.
    const bool picked =
        k.merge ? pallemo::merge_kernel_for_span(k.func, k.channels,
                                                 pallemo::make_merge_span(out, pixels, pixels + 32, alpha,
                                                                          alpha + 32, step, alpha_step, alpha_step, 8),
                                                 isa) == k.merge
                : pallemo::blend_kernel_for_span(k.func, k.channels,
                                                 pallemo::make_blend_span(pixels + 32, pixels, alpha, step, alpha_step, 8),
                                                 isa) == k.blend;
    if (picked) std::printf("%s: %s\n", pallemo::isa_name(isa), k.name.c_str());
    // Checks both ways: the expected kernel must be picked, and every other kernel in the list
    // must not be. The comparison is by the entry's address, so k has to stay a reference into the
    // list; a copy would never match.
    EXPECT_EQ(picked, fasttest::expected_kernel(k.merge != nullptr, k.func, k.layout, isa) == &k) << k.name;
  }
}

// Which spans the fast kernels get: the layouts they were written for, and nothing else. Buffers
// are offsets into one arena, so overlaps can be laid out on purpose.
TEST(Dispatch, SpanShapesThatGetFastKernels) {
  using pallemo::SpanLayout;
  // Four regions 1024 bytes apart. The longest span below is 100 pixels at step 5, or 500 bytes,
  // so spans starting in different regions cannot touch unless a case adds an offset to make them.
  static std::uint8_t arena[4096];
  std::uint8_t *const a = arena, *const b = arena + 1024, *const c = arena + 2048, *const d = arena + 3072;
  // For a blend, src is the layer, dst the canvas that is read and written, and alpha2 goes
  // unused. For a merge, src and dst are the upper and lower layers with alpha and alpha2 as their
  // alphas, and the result goes to out.
  struct Case {
    const char *what;
    bool merge;
    // Colour samples alone, without the alpha: the bgra cases say 3 and the mono-alpha ones 1,
    // while step says how many bytes a pixel takes.
    int channels;
    std::uint8_t *out, *src, *dst, *alpha, *alpha2;  // out: merge only
    std::uint32_t step;
    // Bytes from one pixel's alpha to the next: 0 uses a single alpha for the whole span, and a
    // negative stride walks backwards, so those cases point at the last alpha, as c + 99 does for
    // 100 pixels.
    std::int32_t alpha_step, alpha2_step;
    std::uint32_t count;
    SpanLayout want;
  };
  // The edge cases turn on one byte. At step 4, 100 pixels cover 400 bytes, so an output at c
  // fills c to c + 399: an upper layer at c + 400 just misses it and keeps bgr4, while one at c +
  // 399 shares a byte and must go to the scalar walk. In the blend with its layer at a + 1 and
  // canvas at a, each pixel's alpha is the same byte as the next pixel's canvas sample, and mono2
  // is still wanted.
  const Case cases[] = {
      {"mono, packed alpha", false, 1, nullptr, a, b, c, nullptr, 1, 1, 0, 100, SpanLayout::mono},
      {"mono, one alpha", false, 1, nullptr, a, b, c, nullptr, 1, 0, 0, 100, SpanLayout::mono},
      {"mono-alpha, alpha inside", false, 1, nullptr, a, b, a + 1, nullptr, 2, 2, 0, 100, SpanLayout::mono2},
      {"bgr, packed alpha", false, 3, nullptr, a, b, c, nullptr, 3, 1, 0, 100, SpanLayout::bgr},
      {"bgra, alpha inside", false, 3, nullptr, a, b, a + 3, nullptr, 4, 4, 0, 100, SpanLayout::bgr4},
      {"bgrx, packed alpha", false, 3, nullptr, a, b, c, nullptr, 4, 1, 0, 100, SpanLayout::bgr4},
      {"canvas is the layer", false, 3, nullptr, a, a, a + 3, nullptr, 4, 4, 0, 100, SpanLayout::bgr4},
      {"negative alpha stride", false, 1, nullptr, a, b, c + 99, nullptr, 1, -1, 0, 100, SpanLayout::scalar},
      {"alpha stride 2 apart from the pixels", false, 1, nullptr, a, b, c, nullptr, 1, 2, 0, 100, SpanLayout::scalar},
      {"alpha at stride 4 but not after the samples", false, 3, nullptr, a, b, a + 2, nullptr, 4, 4, 0, 100,
       SpanLayout::scalar},
      {"alpha inside the canvas, not the layer", false, 3, nullptr, a, b, b + 3, nullptr, 4, 4, 0, 100,
       SpanLayout::scalar},
      {"step 5", false, 3, nullptr, a, b, c, nullptr, 5, 1, 0, 100, SpanLayout::scalar},
      {"step 0", false, 1, nullptr, a, b, c, nullptr, 0, 1, 0, 100, SpanLayout::scalar},
      {"count 0", false, 1, nullptr, a, b, c, nullptr, 1, 1, 0, 0, SpanLayout::scalar},
      {"canvas one pixel behind the layer", false, 1, nullptr, a + 1, a, c, nullptr, 1, 1, 0, 100, SpanLayout::scalar},
      {"canvas one pixel ahead of the layer", false, 1, nullptr, a, a + 1, c, nullptr, 1, 1, 0, 100, SpanLayout::scalar},
      {"alpha over the canvas", false, 1, nullptr, a, b, b + 10, nullptr, 1, 1, 0, 100, SpanLayout::scalar},
      {"one alpha inside the canvas", false, 1, nullptr, a, b, b + 10, nullptr, 1, 0, 0, 100, SpanLayout::scalar},
      {"alpha over the layer (read only)", false, 1, nullptr, a, b, a + 10, nullptr, 1, 1, 0, 100, SpanLayout::mono},
      {"merge bgra, alphas inside", true, 3, d, a, b, a + 3, b + 3, 4, 4, 4, 100, SpanLayout::bgr4},
      {"merge bgr, alphas packed and fixed", true, 3, d, a, b, c, c + 200, 3, 1, 0, 100, SpanLayout::bgr},
      {"merge mono-alpha, out over the upper layer", true, 1, a, a, b, a + 1, b + 1, 2, 2, 2, 100, SpanLayout::mono2},
      {"merge bgra, out over the lower layer", true, 3, b, a, b, a + 3, b + 3, 4, 4, 4, 100, SpanLayout::bgr4},
      {"merge bgr, out over the upper layer", true, 3, a, a, b, c, c + 200, 3, 1, 1, 100, SpanLayout::scalar},
      {"merge, out over an alpha stream", true, 1, c, a, b, c, c + 200, 1, 1, 1, 100, SpanLayout::scalar},
      {"merge, lower alpha stride -1", true, 1, d, a, b, c, c + 299, 1, 1, -1, 100, SpanLayout::scalar},
      {"merge, upper alpha inside the lower layer", true, 3, d, a, b, b + 3, b + 3, 4, 4, 4, 100, SpanLayout::scalar},
      // Where the output meets the inputs, for the few tests a call of the usual span takes.
      {"merge bgra, out ends where the upper layer starts", true, 3, c, c + 400, b, c + 403, b + 3, 4, 4, 4, 100,
       SpanLayout::bgr4},
      {"merge bgra, out's last byte on the upper layer's first", true, 3, c, c + 399, b, c + 402, b + 3, 4, 4, 4, 100,
       SpanLayout::scalar},
      {"merge bgra, out's first byte on the lower layer's last", true, 3, c + 399, a, c, a + 3, c + 3, 4, 4, 4, 100,
       SpanLayout::scalar},
      {"merge bgra, out a byte into the upper layer", true, 3, a + 1, a, b, a + 3, b + 3, 4, 4, 4, 100,
       SpanLayout::scalar},
      {"merge mono-alpha, upper alpha packed over its own layer", true, 1, d, a, b, a + 1, b + 1, 2, 1, 2, 100,
       SpanLayout::mono2},
      {"merge mono-alpha, count 0", true, 1, d, a, b, a + 1, b + 1, 2, 2, 2, 0, SpanLayout::scalar},
      {"blend bgra, layer ends where the canvas starts", false, 3, nullptr, c, c + 400, c + 3, nullptr, 4, 4, 0, 100,
       SpanLayout::bgr4},
      {"blend bgra, layer's last byte on the canvas's first", false, 3, nullptr, c, c + 399, c + 3, nullptr, 4, 4, 0,
       100, SpanLayout::scalar},
      {"blend mono-alpha, layer a byte into the canvas's pixels", false, 1, nullptr, a + 1, a, a + 2, nullptr, 2, 2, 0,
       100, SpanLayout::mono2},
      {"blend mono-alpha, layer a byte behind the canvas", false, 1, nullptr, a, a + 1, a + 1, nullptr, 2, 2, 0, 100,
       SpanLayout::scalar},
      {"blend bgra, alpha after the samples at stride 1", false, 3, nullptr, a, b, a + 3, nullptr, 4, 1, 0, 100,
       SpanLayout::bgr4},
  };
  // The layout a call takes (the few tests of the usual span, then the walk) and the walk's own.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Two routes to the same answer: the full walk over the span's shape, and the shorter path a
    // call takes. Both are held to the same wanted layout, so a shortcut that accepts a span the
    // walk refuses shows up here.
    SpanLayout walk, call;
    if (k.merge) {
      const auto span = pallemo::make_merge_span(k.out, k.src, k.dst, k.alpha, k.alpha2, k.step, k.alpha_step,
                                                 k.alpha2_step, k.count);
      walk = pallemo::merge_layout(span, k.channels), call = pallemo::merge_call_layout(span, k.channels, k.count);
    } else {
      const auto span = pallemo::make_blend_span(k.dst, k.src, k.alpha, k.step, k.alpha_step, k.count);
      walk = pallemo::blend_layout(span, k.channels), call = pallemo::blend_call_layout(span, k.channels, k.count);
    }
    // Compared by name rather than by enum value, so that a failure prints the layouts in words.
    EXPECT_STREQ(pallemo::layout_name(walk), pallemo::layout_name(k.want));
    EXPECT_STREQ(pallemo::layout_name(call), pallemo::layout_name(k.want));
  }
  // A span whose end wraps around the address space takes the scalar walk (which processes no
  // pixel there), whether its alpha lies inside the pixels or not, and so does a call of one.
  const auto top = reinterpret_cast<std::uint8_t *>(~std::uintptr_t(0) - 8);
  // From top only 9 bytes are left before the address space ends: two pixels of step 4 fit, the
  // third has one byte left, and 100 pixels would need 400. The pointer is only used to work out a
  // layout; no kernel runs on it.
  EXPECT_STREQ(pallemo::layout_name(pallemo::blend_layout(pallemo::make_blend_span(a, top, c, 4, 1, 100), 3)),
               "scalar");
  const auto wrapping_blend = pallemo::make_blend_span(a, top, top + 3, 4, 4, 100);
  EXPECT_STREQ(pallemo::layout_name(pallemo::blend_call_layout(wrapping_blend, 3, 100)), "scalar");
  // Here the layer is an ordinary one and the canvas wraps, so checking the end of the layer alone
  // would not be enough.
  EXPECT_STREQ(pallemo::layout_name(pallemo::blend_call_layout(pallemo::make_blend_span(top, a, a + 3, 4, 4, 100), 3, 100)),
               "scalar");
  const auto wrapping_merge = pallemo::make_merge_span(top, a, b, a + 3, b + 3, 4, 4, 4, 100);
  EXPECT_STREQ(pallemo::layout_name(pallemo::merge_call_layout(wrapping_merge, 3, 100)), "scalar");
  // The wrapping operand is now the lower layer together with its alpha; the check before this one
  // had the output wrap.
  EXPECT_STREQ(pallemo::layout_name(pallemo::merge_call_layout(pallemo::make_merge_span(d, a, top, a + 3, top + 3, 4, 4, 4, 100), 3, 100)),
               "scalar");
}

// Asks for kernels without calling them, so steps above this CPU's can be covered too. Of the 24
// pairs tried on each step, four are offered: functions 0 and 1, each with 1 or 3 channels.
TEST(Dispatch, PairsNotOfferedHaveNoKernelOnAnyStep) {
  for (Isa isa : pallemo::kIsas) {
    SCOPED_TRACE(pallemo::isa_name(isa));
    for (int func : {-1, 0, 1, 2}) {
      for (int channels : {-1, 0, 1, 2, 3, 4}) {
        const bool offered = (func == 0 || func == 1) && (channels == 1 || channels == 3);
        // Blank spans fit no fast layout on purpose: an offered pair must still give a kernel for
        // them, so null means that the pair is not offered and never that the span is unusual.
        const pallemo::BlendSpan b{};
        const pallemo::MergeSpan m{};
        EXPECT_EQ(pallemo::blend_kernel_for_span(func, channels, b, isa) != nullptr, offered);
        EXPECT_EQ(pallemo::merge_kernel_for_span(func, channels, m, isa) != nullptr, offered);
      }
    }
  }
}

// Each step of the ladder, on random spans, against the scalar kernels and the reference; skipped
// where the CPU does not run it.
class EveryStep : public testing::TestWithParam<Isa> {};

// Runs each random span three ways, with the step's kernels, the scalar ones and the reference,
// for both functions and both channel counts: 4 * 300 = 1200 shapes a step, each blended and
// merged.
TEST_P(EveryStep, MatchesTheScalarKernels) {
  {
    const Isa isa = GetParam();
    fasttest::skip_unless_runs(isa);
    // A skip raised inside a helper only returns from that helper, so the body has to leave by
    // itself; going on would run instructions this CPU may not have.
    if (IsSkipped()) return;
    // The seed depends on the step alone, not on the time or the run, and differs from one step to
    // the next.
    testsupport::Rng rng(std::uint32_t(isa) + 7);
    for (int func : {0, 1}) {
      for (int channels : {1, 3}) {
        for (int i = 0; i < 300; ++i) {
          const testsupport::SpanShape s = testsupport::random_shape(rng, func, channels, 200);
          SCOPED_TRACE(testsupport::describe(s));
          const testsupport::SpanData d = testsupport::random_data(rng, s);
          // Index 0 is the upper layer's alpha and 1 the lower layer's, matching alpha_step[0] and
          // alpha_step[1]. The blend uses only the first.
          const std::uint8_t *sa = d.alpha_first(0), *da = d.alpha_first(1);

          // A blend writes over its canvas, so each of the three gets its own copy of the same
          // start. d.dst itself stays as it was, because the merges below read it as their lower
          // layer.
          auto fast = d.dst, scalar = d.dst, reference = d.dst;
          pallemo::call_blend(isa, fast.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          pallemo::call_blend(Isa::c, scalar.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          ref::blend(reference.data(), d.src.data(), sa, s.step, s.alpha_step[0], channels, s.count, func);
          // Whole buffers are compared, so a stray store between the pixels fails as well as a
          // wrong sample. This check tells a fast kernel that strays from the scalar one, the next
          // a scalar kernel that strays from the reference.
          ASSERT_EQ(fast, scalar);
          ASSERT_EQ(scalar, reference);

          // All three outputs start from the same bytes, so whatever a merge leaves alone compares
          // equal and whatever it should not have written stands out.
          auto out_fast = d.out, out_scalar = d.out, out_reference = d.out;
          pallemo::call_merge(isa, out_fast.data(), d.src.data(), d.dst.data(), sa, da, s.step,
                             s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
          pallemo::call_merge(Isa::c, out_scalar.data(), d.src.data(), d.dst.data(), sa, da, s.step,
                             s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
          ref::merge(out_reference.data(), d.src.data(), d.dst.data(), sa, da, s.step,
                     s.alpha_step[0], s.alpha_step[1], channels, s.count, func);
          ASSERT_EQ(out_fast, out_scalar);
          ASSERT_EQ(out_scalar, out_reference);
        }
      }
    }
  }
}

// One instance for each step, named after it. GoogleTest accepts only unique names of letters,
// digits and underscores here, which isa_name has to keep to.
INSTANTIATE_TEST_SUITE_P(Dispatch, EveryStep, testing::ValuesIn(pallemo::kIsas.begin(), pallemo::kIsas.end()),
                         [](const testing::TestParamInfo<Isa> &p) { return std::string(pallemo::isa_name(p.param)); });

#if defined(PALLEMO_ARCH_X86)
// The x86 step rule on CPUID and XCR0 bits, case by case, from what the bits mean: every
// instruction set a step needs, and the register states the OS must save for it.
TEST(CpuStep, FromCpuidAndXcr0) {
  constexpr std::uint32_t sse2 = 1u << 26;                                              // leaf 1 EDX
  // OSXSAVE says that the OS has turned XSAVE on, without which XCR0 cannot be read. The case
  // without it still passes a full YMM mask and has to stop at SSSE3.
  constexpr std::uint32_t ssse3 = 1u << 9, osxsave = 1u << 27, avx = 1u << 28;           // leaf 1 ECX
  constexpr std::uint32_t avx2 = 1u << 5, f = 1u << 16, bw = 1u << 30, vl = 1u << 31;   // leaf 7 EBX
  constexpr std::uint32_t vbmi = 1u << 1;                                               // leaf 7 ECX
  // 0x7 is bits 0 to 2; 0xe7 adds bits 5, 6 and 7, which are 0x20 for the opmask, 0x40 for the
  // upper halves of ZMM 0-15 and 0x80 for ZMM 16-31. The cases below clear these one at a time.
  constexpr std::uint64_t ymm = 0x7, zmm = 0xe7;  // XCR0: x87, XMM, YMM; and opmask, ZMM 0-15 upper, ZMM 16-31
  constexpr std::uint32_t avx_ecx = ssse3 | osxsave | avx;
  struct Case {
    const char *what;
    // Filled by position: leaf 1 ECX, leaf 1 EDX, leaf 7 EBX, leaf 7 ECX, then XCR0. Reordering
    // the fields of CpuidBits would change what every row means.
    pallemo::CpuidBits bits;
    Isa want;
  };
  // Each step needs all those below it, so a gap stops the climb whatever is set above: AVX-512
  // without AVX2 ends at ssse3, and VBMI without the AVX-512 sets at avx2. An XCR0 of 0x3 saves
  // only x87 and XMM, too little for AVX2.
  const Case cases[] = {
      {"nothing", {0, 0, 0, 0, 0}, Isa::c},
      {"SSE2", {0, sse2, 0, 0, 0}, Isa::sse2},
      {"SSSE3 without SSE2", {ssse3, 0, 0, 0, 0}, Isa::c},
      {"SSSE3", {ssse3, sse2, 0, 0, 0}, Isa::ssse3},
      {"AVX2, YMM saved", {avx_ecx, sse2, avx2, 0, ymm}, Isa::avx2},
      {"AVX2 without AVX", {ssse3 | osxsave, sse2, avx2, 0, ymm}, Isa::ssse3},
      {"AVX2, OS without XSAVE", {ssse3 | avx, sse2, avx2, 0, ymm}, Isa::ssse3},
      {"AVX2, YMM not saved", {avx_ecx, sse2, avx2, 0, 0x3}, Isa::ssse3},
      {"AVX, no AVX2", {avx_ecx, sse2, 0, 0, ymm}, Isa::ssse3},
      {"AVX-512 F BW VL, ZMM saved", {avx_ecx, sse2, avx2 | f | bw | vl, 0, zmm}, Isa::avx512},
      {"AVX-512 with VBMI", {avx_ecx, sse2, avx2 | f | bw | vl, vbmi, zmm}, Isa::avx512vbmi},
      {"AVX-512, opmask and ZMM not saved", {avx_ecx, sse2, avx2 | f | bw | vl, vbmi, ymm}, Isa::avx2},
      {"AVX-512, opmask not saved", {avx_ecx, sse2, avx2 | f | bw | vl, vbmi, zmm & ~0x20u}, Isa::avx2},
      {"AVX-512, ZMM 16-31 not saved", {avx_ecx, sse2, avx2 | f | bw | vl, vbmi, zmm & ~0x80u}, Isa::avx2},
      {"AVX-512, upper ZMM not saved", {avx_ecx, sse2, avx2 | f | bw | vl, vbmi, zmm & ~0x40u}, Isa::avx2},
      {"AVX-512 F only (Knights Landing)", {avx_ecx, sse2, avx2 | f, vbmi, zmm}, Isa::avx2},
      {"AVX-512 without BW", {avx_ecx, sse2, avx2 | f | vl, vbmi, zmm}, Isa::avx2},
      {"AVX-512 without VL", {avx_ecx, sse2, avx2 | f | bw, vbmi, zmm}, Isa::avx2},
      {"AVX-512 without AVX2", {avx_ecx, sse2, f | bw | vl, vbmi, zmm}, Isa::ssse3},
      {"VBMI without AVX-512", {avx_ecx, sse2, avx2, vbmi, zmm}, Isa::avx2},
  };
  for (const Case &c : cases) EXPECT_STREQ(pallemo::isa_name(pallemo::isa_from_cpuid(c.bits)), pallemo::isa_name(c.want)) << c.what;
}

#if defined(__linux__)
// The step against what Linux tells of the CPU in /proc/cpuinfo, whose flags it clears for
// register states it does not save: on an AVX-512 CPU the exports must take the avx512 sets.
// (Not under an emulator, which passes the host's /proc/cpuinfo on: those runs say the step
// they expect.)
TEST(CpuStep, AgreesWithProcCpuinfo) {
  if (!fasttest::options().expected_isa.empty()) GTEST_SKIP() << "an emulated CPU, checked by its expected step";
  std::FILE *f = std::fopen("/proc/cpuinfo", "r");
  if (!f) GTEST_SKIP() << "no /proc/cpuinfo";
  std::string flags;
  // fgets hands a longer line over in pieces and the loop stops at the first piece that starts
  // with "flags", so the buffer has to hold the whole line. Only the first processor listed is
  // read.
  char line[8192];
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "flags", 5) == 0) {
      flags = std::string(line) + " ";
      break;
    }
  std::fclose(f);
  // Comes after fclose, since a failed ASSERT returns from the test at once and would leave the
  // file open.
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  // The spaces on both sides make it match whole words: "avx" must not be found in "avx2" or
  // "avx512f".
  const auto has = [&](const char *flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  // Climbs one step at a time, and each test requires the step before it, as the CPUID rule does:
  // a CPU with avx2 but no ssse3 would stay at sse2.
  Isa want = Isa::c;
  if (has("sse2")) want = Isa::sse2;
  if (want == Isa::sse2 && has("ssse3")) want = Isa::ssse3;
  if (want == Isa::ssse3 && has("avx") && has("avx2")) want = Isa::avx2;
  if (want == Isa::avx2 && has("avx512f") && has("avx512bw") && has("avx512vl")) want = Isa::avx512;
  if (want == Isa::avx512 && has("avx512vbmi")) want = Isa::avx512vbmi;
  std::printf("/proc/cpuinfo: %s\n", pallemo::isa_name(want));
  // The detected step and the one the exports use are checked separately, so a failure shows
  // whether detection or dispatch disagrees with Linux.
  EXPECT_STREQ(pallemo::isa_name(pallemo::cpu_isa()), pallemo::isa_name(want));
  EXPECT_STREQ(pallemo::isa_name(pallemo::dispatch_isa()), pallemo::isa_name(want));
}
#endif
#endif

}  // namespace
