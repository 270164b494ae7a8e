// Loading the pallemo module at run time, the way a host does: by path, with every export
// resolved by name through the function-pointer types of pallemo.h.
#ifndef PALLEMO_HOSTKIT_MODULE_LOADER_H
#define PALLEMO_HOSTKIT_MODULE_LOADER_H

#include <string>
#include <vector>

#include "catalogue.h"
#include "exports.h"

namespace pallemo_hostkit {

// File name of the module on this platform: "pallemo.so" or "pallemo.dll".
extern const char kModuleFileName[];

// Folder of the running executable, with a trailing separator.
std::string executable_dir();

// A module loaded by path, unloaded on destruction.
class Module {
 public:
  Module() = default;
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  // Loads the module at `path` (a bare file name is the file in the current folder) once its
  // file is known to hold what its headers claim, resolves every export and reads the catalogue.
  // On failure returns false and says in `error` what failed: a file cut short, a module of
  // another machine, the loader's own message, the export that is missing, or a catalogue
  // beyond its bounds.
  bool load(const std::string &path, std::string &error);
  void unload();
  bool loaded() const { return handle_ != nullptr; }

  // Address of any symbol the module exports, or nullptr.
  void *symbol(const char *name) const;
  const Exports &exports() const { return exports_; }
  const std::vector<CatalogueEntry> &catalogue() const { return catalogue_; }

 private:
  bool open(const std::string &path, std::string &error);
  void close();

  void *handle_ = nullptr;
  Exports exports_;
  std::vector<CatalogueEntry> catalogue_;
};

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_MODULE_LOADER_H
