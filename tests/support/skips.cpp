#include "skips.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// What a skipped case said, on one line.
std::string skip_reason(const testing::TestResult &result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult &part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string why = part.message();
    for (char &c : why)
      if (c == '\n') c = ' ';
    if (why.rfind("skipped: ", 0) == 0) why.erase(0, 9);  // said once, by the line printed below
    if (!why.empty()) return why;
  }
  return "no reason given";
}

}  // namespace

int run_all_tests() {
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
  if (GTEST_FLAG_GET(list_tests)) return status;
  if (status != 0 || unit.failed_test_count() > 0) return 1;
  const int passed = unit.successful_test_count(), skipped = unit.skipped_test_count();
  if (passed + skipped == 0) {
    std::printf("no test case matches --gtest_filter=%s\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  if (skipped == 0) return 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite &suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo &info = *suite.GetTestInfo(t);
      if (info.should_run() && info.result()->Skipped())
        std::printf("skipped: %s.%s: %s\n", suite.name(), info.name(), skip_reason(*info.result()).c_str());
    }
  }
  if (passed == 0) return 77;
  std::printf("%d cases passed and %d were skipped in one run: a ctest entry runs all its cases or "
              "skips them all, so the skipped ones need an entry of their own\n",
              passed, skipped);
  std::fflush(stdout);
  return 1;
}

}  // namespace testsupport
