// The module as a host sees it: loaded by path, its five exports resolved by name.
#ifndef PALLEMO_TESTS_HOST_API_H
#define PALLEMO_TESTS_HOST_API_H

#include <string>

#include "pallemo.h"
#include "platform.h"

namespace testsupport {

struct HostApi {
  pallemo_get_blend_func_count_fn get_blend_func_count = nullptr;
  pallemo_get_blend_func_key_fn get_blend_func_key = nullptr;
  pallemo_get_blend_func_name_fn get_blend_func_name = nullptr;
  pallemo_blend_fn blend = nullptr;
  pallemo_merge_fn merge = nullptr;
};

// Resolves every export of `module`; on a missing one returns false and names it in `error`.
bool resolve_exports(const LoadedModule &module, HostApi &api, std::string &error);

// The module under test, loaded once by the test program's main().
const HostApi &host();
const std::string &module_path();

}  // namespace testsupport

#endif  // PALLEMO_TESTS_HOST_API_H
