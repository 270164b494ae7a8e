// The kit's C surface over its C++: one loaded module and the strings it hands out.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "catalogue.h"
#include "coverage.h"
#include "locate.h"
#include "module_loader.h"
#include "pallemo_kit.h"
#include "printable.h"
#include "rows.h"

#ifdef _WIN32
#define PALLEMO_KIT_API extern "C" __declspec(dllexport)
#else
#define PALLEMO_KIT_API extern "C" __attribute__((visibility("default")))
#endif

struct pallemo_kit {
  pallemo_hostkit::Module module;
  std::string path;
  std::vector<std::string> shown_keys, shown_names;
};

namespace {

void say(char *error, size_t size, const std::string &text) {
  if (!error || size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

const pallemo_hostkit::CatalogueEntry *entry(const pallemo_kit *kit, int32_t i) {
  if (!kit || i < 0 || std::size_t(i) >= kit->module.catalogue().size()) return nullptr;
  return &kit->module.catalogue()[std::size_t(i)];
}

}  // namespace

PALLEMO_KIT_API pallemo_kit *pallemo_kit_open(const char *given, const char *folder, char *error, size_t error_size) {
  // Nothing is thrown across the C surface: a failure of any kind is a null kit and its reason.
  try {
    std::unique_ptr<pallemo_kit> kit(new pallemo_kit);
    kit->path = pallemo_hostkit::locate_module(given ? given : "", folder ? folder : "");
    std::string why;
    if (!kit->module.load(kit->path, why)) {
      say(error, error_size, pallemo_hostkit::printable(kit->path + ": " + why));
      return nullptr;
    }
    for (const pallemo_hostkit::CatalogueEntry &e : kit->module.catalogue()) {
      kit->shown_keys.push_back(pallemo_hostkit::printable(e.key));
      kit->shown_names.push_back(pallemo_hostkit::printable(e.name));
    }
    return kit.release();
  } catch (const std::bad_alloc &) {
    say(error, error_size, "out of memory");
  } catch (...) {
    say(error, error_size, "the module could not be loaded");
  }
  return nullptr;
}

PALLEMO_KIT_API void pallemo_kit_close(pallemo_kit *kit) { delete kit; }

PALLEMO_KIT_API const char *pallemo_kit_path(const pallemo_kit *kit) {
  return kit ? kit->path.c_str() : nullptr;
}

PALLEMO_KIT_API int32_t pallemo_kit_count(const pallemo_kit *kit) {
  return kit ? int32_t(kit->module.catalogue().size()) : 0;
}

PALLEMO_KIT_API const char *pallemo_kit_key(const pallemo_kit *kit, int32_t i) {
  const pallemo_hostkit::CatalogueEntry *e = entry(kit, i);
  return e ? e->key.c_str() : nullptr;
}

PALLEMO_KIT_API const char *pallemo_kit_shown_key(const pallemo_kit *kit, int32_t i) {
  return entry(kit, i) ? kit->shown_keys[std::size_t(i)].c_str() : nullptr;
}

PALLEMO_KIT_API const char *pallemo_kit_shown_name(const pallemo_kit *kit, int32_t i) {
  return entry(kit, i) ? kit->shown_names[std::size_t(i)].c_str() : nullptr;
}

PALLEMO_KIT_API int32_t pallemo_kit_find(const pallemo_kit *kit, const char *f) {
  return kit && f ? pallemo_hostkit::find_blend_func(kit->module.catalogue(), f) : -1;
}

PALLEMO_KIT_API uint8_t pallemo_kit_opacity_byte(double percent) {
  return pallemo_hostkit::opacity_from_percent(percent);
}

PALLEMO_KIT_API void pallemo_kit_merge_packed(const pallemo_kit *kit, int32_t func, int32_t channels,
                                                      uint8_t *lower, uint8_t *upper, uint32_t count,
                                                      uint8_t lower_opacity, uint8_t upper_opacity) {
  if (!kit || (channels != 1 && channels != 3) || count == 0) return;
  const std::ptrdiff_t step = channels + 1;
  pallemo_hostkit::apply_coverage(lower + channels, step, count, pallemo_hostkit::Coverage{lower_opacity});
  pallemo_hostkit::apply_coverage(upper + channels, step, count, pallemo_hostkit::Coverage{upper_opacity});
  const pallemo_hostkit::Exports &e = kit->module.exports();
  pallemo_hostkit::compose_packed({e.blend, e.merge, pallemo_hostkit::Op::kMerge, func}, channels, upper,
                                  upper + channels, int32_t(step), lower, count);
}
