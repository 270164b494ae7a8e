// The host kit for JavaScript hosts: pallemo-kit.wasm (SIMD128) and pallemo-kit-scalar.wasm, the
// kit's opacity, placement and row rules beside the module's own wasm file. Instantiated with
// { env: { memory, blend, merge } }, taken from the pallemo.wasm (or pallemo-scalar.wasm)
// instance's exports, it works in that module's memory, on offsets a host passes, and keeps
// nothing of its own there: it has no data and uses no stack (its tests check both), so every
// byte from pallemo.wasm's __heap_base up stays the host's.
//
// Exports:
//   opacity_byte(percent: f64) -> i32       round(percent × 255 / 100), percent from 0 to 100
//   place(upper_w, upper_h, lower_w, lower_h, x, y: f64, out: i32) -> i32
//       1 where the upper image at (x, y) covers part of the lower one, else 0; writes six f64 at
//       `out` (8-byte aligned): x0, y0, x1, y1, the covered rectangle in lower coordinates
//       (half-open), and ux, uy, its top left corner in upper coordinates. Sizes and places are
//       whole numbers within ±2^53.
//   compose_rgba_rows(op, func, lower, lower_stride, upper, upper_stride, width, rows, opacity: i32)
//       op 0 blend, 1 merge: `rows` rows of `width` RGBA pixels, the upper ones at `upper` over the
//       lower ones at `lower`, `*_stride` bytes apart (unsigned), into the lower rows; blend keeps
//       the lower alpha byte. The upper rows are scratch: each is turned into the module's order
//       with its alpha scaled by `opacity` (0 to 255), in place.
#include <cstdint>

#include "placement.h"
#include "rows.h"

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

__attribute__((export_name("compose_rgba_rows"))) void compose_rgba_rows(
    std::int32_t op, std::int32_t func, std::uint8_t *lower, std::uint32_t lower_stride, std::uint8_t *upper,
    std::uint32_t upper_stride, std::uint32_t width, std::uint32_t rows, std::int32_t opacity) {
  const pallemo_hostkit::Compositor c{kit_blend, kit_merge, op == 0 ? pallemo_hostkit::Op::kBlend : pallemo_hostkit::Op::kMerge,
                                      func};
  const pallemo_hostkit::Coverage cov{std::uint8_t(opacity)};
  // Row by row, each row's place reached in unsigned address arithmetic: a band's rows may lie
  // anywhere in a memory of up to 4 GiB.
  for (std::uint32_t row = 0; row < rows; ++row)
    pallemo_hostkit::compose_rows(c, lower + std::uintptr_t(row) * lower_stride, 0,
                                  upper + std::uintptr_t(row) * upper_stride, 0, width, 1,
                                  pallemo_hostkit::Order::kRgba, cov);
}

}  // extern "C"
