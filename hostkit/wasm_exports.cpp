// The host kit for JavaScript hosts: pallemo-kit.wasm (SIMD128) and pallemo-kit-scalar.wasm, the
// kit's opacity, placement and one composite beside the module's own wasm file. Instantiated with
// { env: { memory, blend, merge, get_blend_func_count } }, taken from the pallemo.wasm (or
// pallemo-scalar.wasm) instance's exports, it works in that module's memory, on offsets a host
// passes, and keeps nothing of its own there: it has no data, and its stack and scratch are a
// region the host hands each composite (its tests check both), so every byte from pallemo.wasm's
// __heap_base up stays the host's.
//
// Exports:
//   opacity_byte(percent: f64) -> i32       round(percent × 255 / 100), percent from 0 to 100
//   place(upper_w, upper_h, lower_w, lower_h, x, y: f64, out: i32) -> i32
//       1 where the upper image at (x, y) covers part of the lower one, else 0; writes six f64 at
//       `out` (8-byte aligned): x0, y0, x1, y1, the covered rectangle in lower coordinates
//       (half-open), and ux, uy, its top left corner in upper coordinates. Sizes and places are
//       whole numbers within ±2^53.
//   composite_region_bytes() -> i32          the bytes of the region `composite` takes
//   composite(region, region_bytes, func, op, upper, lower, out: i32, x, y: i64, opacity, mask,
//             samples: i32, row0, row1: i64) -> i32
//       pallemo_kit_composite (pallemo_kit.h) with the module's blend function `func`: `upper`,
//       `lower` and `out` the addresses of pallemo_kit_image structs, `mask` of a
//       pallemo_kit_plane or 0 (wasm32's layout: 56 and 12 bytes), the catalogue the module's
//       own. `region` is 16-byte aligned, `region_bytes` long, shares no memory with the images
//       and is written as the composite's stack and scratch; nothing of it is kept from one call
//       to the next. Returns 0, or -1 with nothing written where pallemo_kit_composite refuses
//       its arguments or the region is smaller than composite_region_bytes() or not aligned.
#include <cstddef>
#include <cstdint>

#include "compose.h"
#include "placement.h"
#include "surface.h"

extern "C" {

__attribute__((import_module("env"), import_name("blend"))) void kit_blend(std::uint8_t *, const std::uint8_t *,
                                                                           const std::uint8_t *, std::uint32_t,
                                                                           std::int32_t, std::int32_t, std::uint32_t,
                                                                           std::int32_t);
__attribute__((import_module("env"), import_name("merge"))) void kit_merge(std::uint8_t *, const std::uint8_t *,
                                                                           const std::uint8_t *, const std::uint8_t *,
                                                                           const std::uint8_t *, std::uint32_t,
                                                                           std::int32_t, std::int32_t, std::int32_t,
                                                                           std::uint32_t, std::int32_t);

__attribute__((export_name("opacity_byte"))) std::int32_t opacity_byte(double percent) {
  return pallemo_hostkit::opacity_from_percent(percent);
}

__attribute__((export_name("place"))) std::int32_t place(double upper_w, double upper_h, double lower_w,
                                                         double lower_h, double x, double y, double *out) {
  const pallemo_hostkit::Placement p =
      pallemo_hostkit::place(std::int64_t(upper_w), std::int64_t(upper_h), std::int64_t(lower_w),
                             std::int64_t(lower_h), std::int64_t(x), std::int64_t(y));
  out[0] = double(p.x0), out[1] = double(p.y0), out[2] = double(p.x1), out[3] = double(p.y1);
  out[4] = double(p.upper_x), out[5] = double(p.upper_y);
  return p.empty() ? 0 : 1;
}

__attribute__((import_module("env"), import_name("get_blend_func_count"))) std::int32_t kit_function_count();

// The two C library functions the composite's copies and fills call, the kit having no C library:
// plain loops, which the compiler is told not to turn back into calls of themselves.
__attribute__((no_builtin("memcpy"))) void *memcpy(void *to, const void *from, std::size_t n) {
  auto *t = static_cast<unsigned char *>(to);
  const auto *f = static_cast<const unsigned char *>(from);
  for (std::size_t i = 0; i < n; ++i) t[i] = f[i];
  return to;
}
__attribute__((no_builtin("memset"))) void *memset(void *to, int value, std::size_t n) {
  auto *t = static_cast<unsigned char *>(to);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<unsigned char>(value);
  return to;
}

}  // extern "C"

namespace {

namespace kit = pallemo_hostkit;

// The layout the host writes the images and planes in, wasm32's.
static_assert(sizeof(pallemo_kit_image) == 56 && offsetof(pallemo_kit_image, width) == 8 &&
              offsetof(pallemo_kit_image, row_step) == 24 && offsetof(pallemo_kit_image, samples) == 36 &&
              offsetof(pallemo_kit_image, alpha) == 44 && sizeof(pallemo_kit_plane) == 12);

// The region a composite is handed: its stack, growing down from the scratch, then the scratch.
constexpr std::uint32_t kStackBytes = 16 * 1024;
constexpr std::uint32_t kRegionBytes = kStackBytes + std::uint32_t(kit::ComposeScratch::kBytes);

// The stack pointer, the kit's one global, read and set around a composite: every frame below
// the export lies in the host's region.
std::uint8_t *stack_pointer() {
  std::uint8_t *sp;
  asm volatile(".globaltype __stack_pointer, i32\n\tglobal.get __stack_pointer\n\tlocal.set %0" : "=r"(sp));
  return sp;
}
void set_stack_pointer(std::uint8_t *sp) {
  asm volatile(".globaltype __stack_pointer, i32\n\tlocal.get %0\n\tglobal.set __stack_pointer" : : "r"(sp));
}

// The composite on the region's stack, its scratch the rest of the region.
__attribute__((noinline)) std::int32_t composite_on(std::uint8_t *scratch, std::int32_t func, std::int32_t op,
                                                    const pallemo_kit_image *upper, const pallemo_kit_image *lower,
                                                    const pallemo_kit_image *out, std::int64_t x, std::int64_t y,
                                                    std::int32_t opacity, const pallemo_kit_plane *mask,
                                                    std::uint32_t samples, std::int64_t row0, std::int64_t row1) {
  kit::Composite k;
  if (!kit::surface_composite(kit_blend, kit_merge, kit_function_count(), func, op, upper, lower, out, x, y, opacity,
                              mask, samples, row0, row1, k))
    return -1;
  kit::ComposeScratch s(scratch);
  kit::compose(k, row0, row1, s);
  return 0;
}

}  // namespace

extern "C" {

__attribute__((export_name("composite_region_bytes"))) std::uint32_t composite_region_bytes() { return kRegionBytes; }

__attribute__((export_name("composite"))) std::int32_t composite(
    std::uint8_t *region, std::uint32_t region_bytes, std::int32_t func, std::int32_t op, const pallemo_kit_image *upper,
    const pallemo_kit_image *lower, const pallemo_kit_image *out, std::int64_t x, std::int64_t y, std::int32_t opacity,
    const pallemo_kit_plane *mask, std::uint32_t samples, std::int64_t row0, std::int64_t row1) {
  const auto at = std::uintptr_t(region);
  if ((at & 15) != 0 || region_bytes < kRegionBytes || at + region_bytes < at) return -1;
  std::uint8_t *const was = stack_pointer();
  set_stack_pointer(region + kStackBytes);
  const std::int32_t r = composite_on(region + kStackBytes, func, op, upper, lower, out, x, y, opacity, mask, samples,
                                      row0, row1);
  set_stack_pointer(was);
  return r;
}

}  // extern "C"
