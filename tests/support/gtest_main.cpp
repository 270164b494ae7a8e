// Entry of the GoogleTest programs that need nothing before their tests: the exit status says
// whether the cases passed, failed or were all skipped (see skips.h).
#include <gtest/gtest.h>

#include "skips.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return testsupport::run_all_tests();
}
