#include "host_api.h"

namespace testsupport {
namespace {

template <class Fn>
bool resolve(const LoadedModule &module, const char *name, Fn &fn, std::string &error) {
  fn = reinterpret_cast<Fn>(module.symbol(name));
  if (!fn) error = std::string("export not found: ") + name;
  return fn != nullptr;
}

}  // namespace

bool resolve_exports(const LoadedModule &module, HostApi &api, std::string &error) {
  return resolve(module, "get_blend_func_count", api.get_blend_func_count, error) &&
         resolve(module, "get_blend_func_key", api.get_blend_func_key, error) &&
         resolve(module, "get_blend_func_name", api.get_blend_func_name, error) &&
         resolve(module, "blend", api.blend, error) && resolve(module, "merge", api.merge, error);
}

}  // namespace testsupport
