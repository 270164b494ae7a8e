// How a GoogleTest program tells ctest what it did. Every ctest entry either runs all its cases
// or skips them all: a case that cannot run here (not root, a tool missing, a CPU without the
// instructions) calls GTEST_SKIP() << "why", and run_all_tests() turns the results into the exit
// status that tests/CMakeLists.txt gives every entry:
//   0   every selected case ran and passed;
//   77  every selected case was skipped ("skipped: Suite.Case: why" printed for each), which
//       ctest reports as skipped;
//   1   a case failed, no case matched the filter, or cases that ran and cases that were skipped
//       share one entry: the skipped ones then need an entry of their own
//       (pallemo_gtest_entries in tests/CMakeLists.txt), so that no skip hides behind a pass.
#ifndef PALLEMO_TESTS_SKIPS_H
#define PALLEMO_TESTS_SKIPS_H

namespace testsupport {

// RUN_ALL_TESTS() and the exit status above; call after testing::InitGoogleTest.
int run_all_tests();

}  // namespace testsupport

#endif  // PALLEMO_TESTS_SKIPS_H
