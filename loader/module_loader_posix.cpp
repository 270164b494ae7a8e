// dlopen side of the module loader.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "module_file.h"
#include "module_loader.h"

namespace pallemo_loader {

const char kModuleFileName[] = "pallemo.so";

std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  const std::string s(path, static_cast<std::size_t>(n));
  return s.substr(0, s.rfind('/') + 1);
}

std::string module_path_of(const std::string &argument) {
  // dlopen searches the library path for a name without a slash.
  return argument.find('/') == std::string::npos ? "./" + argument : argument;
}

bool Module::open(const std::string &path, std::string &error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char *why = dlerror();
    error = why ? why : "dlopen failed";
  }
  return handle_ != nullptr;
}

void Module::close() { dlclose(handle_); }

void *Module::symbol(const char *name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace pallemo_loader
