// Test program entry: loads the module as a host does (the one beside this program, or the one
// named with --module=PATH), then runs the tests against it.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "host_api.h"
#include "platform.h"
#include "skips.h"

namespace testsupport {
namespace {

pallemo_hostkit::Module g_module;
std::string g_path;

}  // namespace

const pallemo_hostkit::Exports &host() { return g_module.exports(); }
const std::string &module_path() { return g_path; }

}  // namespace testsupport

int main(int argc, char **argv) {
  testsupport::end_process_on_crash();
  // Death tests re-run this program rather than fork it, which works the same on every platform
  // (--gtest_death_test_style=fast still chooses fork, for runs under an emulator).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  testsupport::g_path = pallemo_hostkit::executable_dir() + pallemo_hostkit::kModuleFileName;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--module=", 9) == 0) testsupport::g_path = argv[i] + 9;

  std::string error;
  if (!testsupport::g_module.load(testsupport::g_path, error)) {
    std::fprintf(stderr, "cannot use module %s: %s\n", testsupport::g_path.c_str(), error.c_str());
    return 1;
  }
  return testsupport::run_all_tests();
}
