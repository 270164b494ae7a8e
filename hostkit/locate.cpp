/*
 * Picks the module's path from the first source that names one, touching the disk only to choose
 * between two folders.
 */
#include "locate.h"

#include <cstdlib>
#include <filesystem>

#include "module_loader.h"

namespace pallemo_hostkit {

const char kModuleVariable[] = "PALLEMO_MODULE";

std::string locate_module(const std::string &given, const std::string &folder, const std::string &installed) {
  if (!given.empty()) return given;
  const char *chosen = std::getenv(kModuleVariable);
  if (chosen && *chosen) return chosen;
  const std::string beside = folder + kModuleFileName;
  std::error_code ec;
  // With no installed folder, the path is returned unchecked; a lookup error counts as absent
  // instead of throwing.
  if (installed.empty() || std::filesystem::exists(beside, ec)) return beside;
  return installed + kModuleFileName;
}

}  // namespace pallemo_hostkit
