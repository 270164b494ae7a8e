// The kernels of every kernel set this build has, by name, with what each was written for, for
// the kernel tests: read from the sets themselves, so a new set is tested without a word here.
#ifndef PALLEMO_TESTS_FAST_KERNELS_H
#define PALLEMO_TESTS_FAST_KERNELS_H

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kernels.h"

namespace fasttest {

struct FastKernel {
  std::string name;  // operation, function, layout, ISA: blend_gray_bgr_ssse3
  pallemo::Isa isa;  // the lowest step that runs it
  std::size_t block;  // pixels its blocks take
  int func, channels;
  pallemo::SpanLayout layout;
  pallemo::BlendKernel blend;  // one of the two is set
  pallemo::MergeKernel merge;
  // The scalar kernel of the same operation and function: the reference.
  void run_scalar_blend(const pallemo::BlendSpan &s) const;
  void run_scalar_merge(const pallemo::MergeSpan &s) const;
};

// What the kernel test program was asked on its command line:
//   --expect-cpu-isa=NAME   fail unless the CPU reaches exactly that step (runs on emulated CPUs)
//   --exhaustive-sample=N   the merge over every input takes 1 in N alpha pairs, and every pair
//                           with an alpha near 0, 128 or 255 (runs under emulation)
struct Options {
  std::string expected_isa;
  unsigned exhaustive_sample = 1;
};
const Options &options();

// Test output names a kernel by its name.
inline void PrintTo(const FastKernel &k, std::ostream *os) { *os << k.name; }

// Every kernel of every set this build has (none in a generic build).
const std::vector<FastKernel> &all_kernels();

// The kernels of one operation, function and layout that this CPU runs (of one group of sets).
std::vector<FastKernel> runnable(bool merge, int func, pallemo::SpanLayout layout);
std::vector<FastKernel> runnable(bool merge, int func, pallemo::SpanLayout layout, const std::string &group);

// The step of the set whose kernel a layout should get on a CPU that runs up to `isa`, or
// Isa::c where the scalar kernel should run: the pick rule ("the best set the CPU runs that has
// the layout") written out as a table of this build's sets and layouts, not computed.
pallemo::Isa expected_pick(pallemo::SpanLayout layout, pallemo::Isa isa);

// The kernel that pick names, or nullptr for the scalar kernel.
const FastKernel *expected_kernel(bool merge, int func, pallemo::SpanLayout layout, pallemo::Isa isa);

// Why this CPU cannot run a step's kernels ("this CPU lacks AVX-512BW", ...), or "" where it can.
std::string lacks(pallemo::Isa isa);

// Skips the running test, saying why, unless this CPU runs `isa` (the caller then returns where
// IsSkipped()); the program prints "skipped: Suite.Case: why" for each (skips.h).
void skip_unless_runs(pallemo::Isa isa);

// The group of kernel sets whose tests run in a test entry of their own: "avx512" for the
// AVX-512 steps (which many CPUs lack, so that a run on one reports them skipped), "sets" for
// the others.
const char *set_group(pallemo::Isa isa);
// The groups this build has sets of, for tests instantiated once a group ("sets" where none).
std::vector<std::string> set_groups();
// Skips the running test, saying why, unless the CPU runs a set of the group.
void skip_unless_runs_group(const std::string &group);

// How a kernel's alpha stream is laid out: one sample, one a pixel, or inside the pixels.
enum class AlphaMode { fixed, packed, inside };
const char *mode_name(AlphaMode mode);

// Every alpha layout a kernel takes: [0] blend's alpha or merge's src_alpha, [1] dst_alpha
// (merge only; fixed for blend).
std::vector<std::array<AlphaMode, 2>> alpha_modes(const FastKernel &k);

}  // namespace fasttest

#endif  // PALLEMO_TESTS_FAST_KERNELS_H
