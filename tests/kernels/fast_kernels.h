// The fast kernels by name, with what each was written for, for the kernel tests.
#ifndef PALLEMO_TESTS_FAST_KERNELS_H
#define PALLEMO_TESTS_FAST_KERNELS_H

#include <array>
#include <ostream>
#include <cstdint>
#include <vector>

#include "kernels.h"

namespace fasttest {

struct FastKernel {
  const char *name;
  pallemo::Tier tier;  // the lowest tier that runs it
  int func, channels;
  pallemo::Layout layout;
  pallemo::BlendKernel blend;  // one of the two is set
  pallemo::MergeKernel merge;
};

// Test output names a kernel by its name.
inline void PrintTo(const FastKernel &k, std::ostream *os) { *os << k.name; }

// Every fast kernel this build has (none off x86).
const std::vector<FastKernel> &all_kernels();

std::uint32_t step_of(pallemo::Layout layout);

// How a kernel's alpha stream is laid out: one sample, one a pixel, or inside the pixels.
enum class AlphaMode { fixed, packed, inside };
const char *mode_name(AlphaMode mode);

// Every alpha layout a kernel takes: [0] blend's alpha or merge's src_alpha, [1] dst_alpha
// (merge only; fixed for blend).
std::vector<std::array<AlphaMode, 2>> alpha_modes(const FastKernel &k);

}  // namespace fasttest

#endif  // PALLEMO_TESTS_FAST_KERNELS_H
