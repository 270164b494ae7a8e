// The module under test as a host sees it, loaded once by the test program's main().
#ifndef PALLEMO_TESTS_HOST_API_H
#define PALLEMO_TESTS_HOST_API_H

#include <string>

#include "module_loader.h"

namespace testsupport {

const pallemo_hostkit::Exports &host();
const std::string &module_path();

}  // namespace testsupport

#endif  // PALLEMO_TESTS_HOST_API_H
