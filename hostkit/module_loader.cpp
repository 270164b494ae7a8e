/*
 * Takes a Module from path to usable state: the path is made explicit, the file checked, the
 * library opened, five exports resolved and the catalogue read through them, and a failure after
 * opening is undone by unload().
 */
#include "module_loader.h"

#include "module_file.h"

namespace pallemo_hostkit {
namespace {

template <class Fn>
bool resolve(const Module &module, const char *name, Fn &fn, std::string &error) {
  fn = reinterpret_cast<Fn>(module.symbol(name));
  if (!fn) error = std::string("no export named ") + name;
  return fn != nullptr;
}

}  // namespace

Module::~Module() { unload(); }

bool Module::load(const std::string &path, std::string &error) {
  unload();
  const std::string file = module_path_of(path);
  if (!check_module_file(file, error) || !open(file, error)) return false;
  Exports e;
  if (resolve(*this, "get_blend_func_count", e.get_blend_func_count, error) &&
      resolve(*this, "get_blend_func_key", e.get_blend_func_key, error) &&
      resolve(*this, "get_blend_func_name", e.get_blend_func_name, error) &&
      resolve(*this, "blend", e.blend, error) && resolve(*this, "merge", e.merge, error) &&
      read_catalogue(e, catalogue_, error)) {
    // Stored only once every step has succeeded, so a failed load leaves exports_ at its default.
    exports_ = e;
    return true;
  }
  unload();
  return false;
}

void Module::unload() {
  // With no handle, close() is skipped, so repeated calls are harmless.
  if (handle_) close();
  handle_ = nullptr;
  exports_ = Exports();
  catalogue_.clear();
}

}  // namespace pallemo_hostkit
