// The kit's C surface over its C++: one loaded module and the strings it hands out.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "catalogue.h"
#include "compose.h"
#include "coverage.h"
#include "locate.h"
#include "module_loader.h"
#include "pallemo_kit.h"
#include "pallemo_kit_build.h"
#include "printable.h"
#include "surface.h"

#ifdef _WIN32
// extern "C" gives each function its unmangled name, and the attribute exports it from the shared
// library even where the build hides symbols by default.
#define PALLEMO_KIT_API extern "C" __declspec(dllexport)
#else
#define PALLEMO_KIT_API extern "C" __attribute__((visibility("default")))
#endif

// What a caller holds between open and close. The two shown lists run parallel to the module's
// catalogue, so one index check against the catalogue serves all three.
struct pallemo_kit {
  pallemo_hostkit::Module module;
  std::string path;
  std::vector<std::string> shown_keys, shown_names;
};

namespace {

// Copies `text` into the caller's buffer, cut to fit and always terminated: a 20-byte text in a
// buffer of 8 gives 7 bytes and the NUL. A null or zero-sized buffer means the caller wants no
// reason.
void say(char *error, size_t size, const std::string &text) {
  if (!error || size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

// The bounds check behind every per-entry getter: null for a null kit or an index outside the
// catalogue. Negative indexes are refused before the cast to an unsigned type.
const pallemo_hostkit::CatalogueEntry *entry(const pallemo_kit *kit, int32_t i) {
  if (!kit || i < 0 || std::size_t(i) >= kit->module.catalogue().size()) return nullptr;
  return &kit->module.catalogue()[std::size_t(i)];
}

}  // namespace

PALLEMO_KIT_API pallemo_kit *pallemo_kit_open(const char *given, const char *folder, char *error, size_t error_size) {
  // Nothing is thrown across the C surface: a failure of any kind is a null kit and its reason.
  try {
    // Owned here until release(), so that a failed load or an exception part-way frees the kit.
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

// Ends the life of every string the getters returned, since they point into the kit. A null kit is
// allowed.
PALLEMO_KIT_API void pallemo_kit_close(pallemo_kit *kit) { delete kit; }

PALLEMO_KIT_API const char *pallemo_kit_path(const pallemo_kit *kit) {
  return kit ? kit->path.c_str() : nullptr;
}

PALLEMO_KIT_API int32_t pallemo_kit_count(const pallemo_kit *kit) {
  return kit ? int32_t(kit->module.catalogue().size()) : 0;
}

// The key as the module spells it, which is the form pallemo_kit_find compares; the shown key has
// been through printable() and may differ.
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

// Digits are taken as an index before any key is tried: "1" gives 1 if the catalogue has at least
// two entries, else -1, while "01" is looked up as a key.
PALLEMO_KIT_API int32_t pallemo_kit_find(const pallemo_kit *kit, const char *f) {
  return kit && f ? pallemo_hostkit::find_blend_func(kit->module.catalogue(), f) : -1;
}

PALLEMO_KIT_API uint8_t pallemo_kit_opacity_byte(double percent) {
  return pallemo_hostkit::opacity_from_percent(percent);
}

PALLEMO_KIT_API const char *pallemo_kit_version(void) { return PALLEMO_KIT_BUILD; }

namespace kit = pallemo_hostkit;

PALLEMO_KIT_API int32_t pallemo_kit_composite(const pallemo_kit *kit, int32_t func, int32_t op,
                                              const pallemo_kit_image *upper, const pallemo_kit_image *lower,
                                              const pallemo_kit_image *out, int64_t x, int64_t y, int32_t opacity,
                                              const pallemo_kit_plane *mask, uint32_t samples, int64_t row0,
                                              int64_t row1) {
  // Everything is checked before the first byte is written: a refusal leaves every image as it was.
  if (!kit) return -1;
  // Before `::` only namespaces and types are looked up, so `kit::` is the alias above even though
  // the parameter `kit` hides it elsewhere.
  const kit::Exports &e = kit->module.exports();
  kit::Composite k;
  if (!kit::surface_composite(e.blend, e.merge, int32_t(kit->module.catalogue().size()), func, op, upper, lower, out,
                              x, y, opacity, mask, samples, row0, row1, k))
    return -1;
  // Nothing is thrown across the C surface: the scratch is taken whole before anything is
  // written, so that a lack of memory is a refusal too.
  try {
    kit::CompositeScratch scratch;
    scratch.reserve();
    // The scratch belongs to this call alone, so calls for different bands of rows share none of
    // it.
    kit::compose(k, row0, row1, scratch);
  } catch (...) {
    return -1;
  }
  return 0;
}

// Scales the image's own alpha in place by the opacity and the optional mask, leaving colour
// samples untouched. Returns 0, or -1 with nothing written.
PALLEMO_KIT_API int32_t pallemo_kit_cover(const pallemo_kit_image *image, int32_t opacity, const pallemo_kit_plane *mask) {
  // There must be an alpha to scale: a separate plane, or the last of 2 or 4 samples.
  if (!kit::surface_image_fine(image) || !kit::in_byte_range(opacity) || (mask && !mask->data) ||
      !(image->alpha.data || image->samples == 2 || image->samples == 4))
    return -1;
  const kit::Image m = kit::image_of(*image);
  const kit::Coverage c{std::uint8_t(opacity)};
  // Full opacity without a mask would change no alpha; with a mask the loop still has to run.
  if (c.whole() && !mask) return 0;
  const std::ptrdiff_t step = m.alpha.data ? m.alpha.step : m.view.pixels.pixel_step;
  for (std::int64_t row = 0; row < m.view.height; ++row) {
    // Without a plane the alpha is the pixel's last sample: for 4 samples, 3 sample steps past the
    // first.
    std::uint8_t *a = m.alpha.data ? m.alpha.at(0, row)
                                   : m.view.at(0, row).data + std::ptrdiff_t(m.view.pixels.samples - 1) * m.view.pixels.sample_step;
    // The mask is read at the image's own coordinates, one byte per pixel, so it must span the
    // image's full width and height.
    const std::uint8_t *mk = mask ? mask->data + std::ptrdiff_t(row) * mask->row_step : nullptr;
    for (std::int64_t i = 0; i < m.view.width; ++i, a += step)
      *a = mk ? c.apply(*a, mk[std::ptrdiff_t(i) * mask->step]) : c.apply(*a);
  }
  return 0;
}
