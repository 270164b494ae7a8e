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
#include "pallemo_kit_build.h"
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

// An opacity as the surface takes it, in a type wider than its byte so that a value beyond one
// is refused instead of wrapping round (256 would be 0).
bool in_byte_range(int32_t o) { return o >= 0 && o <= 255; }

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

PALLEMO_KIT_API int32_t pallemo_kit_merge_packed(const pallemo_kit *kit, int32_t func, int32_t channels,
                                                         uint8_t *lower, uint8_t *upper, uint32_t count,
                                                         int32_t lower_opacity, int32_t upper_opacity) {
  // Every argument is checked before the first alpha is scaled: a refusal leaves both rows as
  // they were.
  if (!entry(kit, func) || (channels != 1 && channels != 3) || !in_byte_range(lower_opacity) ||
      !in_byte_range(upper_opacity) || (count != 0 && (!lower || !upper)))
    return -1;
  if (count == 0) return 0;
  const std::ptrdiff_t step = channels + 1;
  pallemo_hostkit::apply_coverage(lower + channels, step, count, pallemo_hostkit::Coverage{std::uint8_t(lower_opacity)});
  pallemo_hostkit::apply_coverage(upper + channels, step, count, pallemo_hostkit::Coverage{std::uint8_t(upper_opacity)});
  const pallemo_hostkit::Exports &e = kit->module.exports();
  pallemo_hostkit::compose_packed({e.blend, e.merge, pallemo_hostkit::Op::kMerge, func}, channels, upper,
                                  upper + channels, int32_t(step), lower, count);
  return 0;
}

PALLEMO_KIT_API const char *pallemo_kit_version(void) { return PALLEMO_KIT_BUILD; }

namespace {

// The most pixels of a row converted at a time, on the stack: nothing is allocated.
constexpr std::uint32_t kPiece = 1024;

bool valid(const pallemo_kit_view &v) {
  return v.data && v.samples >= 1 && v.samples <= 4 && (v.order == PALLEMO_KIT_RGB || v.order == PALLEMO_KIT_BGR) &&
         in_byte_range(v.opacity);
}

bool colour(const pallemo_kit_view &v) { return v.samples >= 3; }
bool alpha(const pallemo_kit_view &v) { return v.samples % 2 == 0; }
bool whole(const pallemo_kit_view &v) { return v.opacity == 255 && !v.mask; }

// `count` upper pixels from `from` as the module takes them beside lower pixels of `step` bytes:
// blue, green, red (or grey) at `to`, `step` bytes apart, and the alpha with the view's coverage
// at `alpha`, one byte a pixel.
void upper_piece(const pallemo_kit_view &v, const std::uint8_t *from, const std::uint8_t *mask, std::uint32_t count,
                 std::uint8_t *to, std::uint32_t step, std::uint8_t *alpha_out) {
  const std::uint32_t n = std::uint32_t(v.samples);
  const bool c = colour(v), a = ::alpha(v), rgb = v.order == PALLEMO_KIT_RGB;
  for (std::uint32_t i = 0; i < count; ++i, from += n, to += step) {
    if (c) {
      to[0] = from[rgb ? 2 : 0];
      to[1] = from[1];
      to[2] = from[rgb ? 0 : 2];
    } else {
      to[0] = from[0];
    }
    const unsigned value = a ? from[n - 1] : 255u;
    alpha_out[i] = mask ? pallemo_hostkit::scale_exact(value, mask[i], unsigned(v.opacity))
                 : pallemo_hostkit::scale_exact(value, unsigned(v.opacity));
  }
}

}  // namespace

PALLEMO_KIT_API int32_t pallemo_kit_compose(const pallemo_kit *kit, int32_t func, int32_t op,
                                                const pallemo_kit_view *upper, const pallemo_kit_view *lower,
                                                uint32_t width, uint32_t height) {
  if (!lower || !valid(*lower) || !entry(kit, func) ||
      (op != PALLEMO_KIT_BLEND && op != PALLEMO_KIT_MERGE))
    return -1;
  if (upper && (!valid(*upper) || colour(*upper) != colour(*lower))) return -1;
  if ((op == PALLEMO_KIT_MERGE || !whole(*lower)) && !alpha(*lower)) return -1;
  const pallemo_hostkit::Exports &e = kit->module.exports();
  const std::int32_t channels = colour(*lower) ? 3 : 1;
  const std::uint32_t step = std::uint32_t(lower->samples);
  std::uint8_t scratch[kPiece * 4], alphas[kPiece];
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint8_t *low = lower->data + std::ptrdiff_t(row) * lower->row_step;
    if (!whole(*lower))
      pallemo_hostkit::apply_coverage(low + channels, std::ptrdiff_t(step), width,
                                      pallemo_hostkit::Coverage{std::uint8_t(lower->opacity)},
                                      lower->mask ? lower->mask + std::ptrdiff_t(row) * lower->mask_row_step : nullptr);
    if (!upper) continue;
    const std::uint8_t *up = upper->data + std::ptrdiff_t(row) * upper->row_step;
    const std::uint8_t *mask = upper->mask ? upper->mask + std::ptrdiff_t(row) * upper->mask_row_step : nullptr;
    for (std::uint32_t x = 0; x < width; x += kPiece) {
      const std::uint32_t count = width - x < kPiece ? width - x : kPiece;
      upper_piece(*upper, up + std::size_t(x) * std::size_t(upper->samples), mask ? mask + x : nullptr, count, scratch,
                  step, alphas);
      std::uint8_t *l = low + std::size_t(x) * step;
      // The lower pixels go as they lie, in either order: every formula treats the lower colour
      // samples alike, one by one, and only the upper pixel's luminance needs the module's order.
      if (op == PALLEMO_KIT_BLEND)
        e.blend(l, scratch, alphas, step, 1, channels, count, func);
      else
        e.merge(l, scratch, l, alphas, l + channels, step, 1, std::int32_t(step), channels, count, func);
    }
  }
  return 0;
}
