// Kernel test program entry: GoogleTest's own flags, then the program's (see fast_kernels.h);
// the exit status says whether the cases passed, failed or were all skipped (skips.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "fast_kernels.h"
#include "skips.h"

namespace fasttest {
namespace {

Options g_options;

}  // namespace

const Options &options() { return g_options; }

}  // namespace fasttest

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--expect-cpu-isa=", 17) == 0) fasttest::g_options.expected_isa = argv[i] + 17;
    if (std::strncmp(argv[i], "--exhaustive-sample=", 20) == 0)
      fasttest::g_options.exhaustive_sample = unsigned(std::max(1l, std::strtol(argv[i] + 20, nullptr, 10)));
  }
  return testsupport::run_all_tests();
}
