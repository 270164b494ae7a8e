#include "compose.h"

#include <algorithm>
#include <cstring>

namespace pallemo_hostkit {
namespace {

bool packed_at(const PixelRun &r, int samples) {
  return r.sample_step == 1 && r.pixel_step == samples && r.samples == samples;
}

// Whether compose_image folds a coverage into the upper alpha itself (it takes the opacity byte;
// Krita's float rule is folded here).
bool folded_by_rows(const Coverage &c) { return c.rounding != MaskRounding::kKritaFloat || c.whole(); }

// Whether a composite's rows go to compose_image as they are: alphas among the samples, every
// sample written, no mask, and a coverage compose_image folds itself.
bool plain(const Composite &k) {
  const std::uint32_t all = (1u << k.out.samples()) - 1;
  return !k.upper.alpha.data && !k.lower.alpha.data && !k.out.alpha.data && !k.mask.data &&
         (k.samples & all) == all && folded_by_rows(k.coverage);
}

// One row of an image as an image of its own: pixels `x` to `x + n - 1` of row `y`.
ImageView row_of(const ImageView &v, std::int64_t x, std::int64_t y, std::int64_t n) {
  return ImageView{v.at(x, y), n, 1, 0};
}

// Rows `row0` to `row1 - 1` of `k`, which is plain, in place, and whose images are packed 4-byte
// colour-alpha pixels, all covered: rows grey on both sides through the grey layout, a piece at a
// time; every run of other rows as compose_image makes it (its conversions span rows).
void compose_rgba_in_place(const Composite &k, const Placement &p, std::int64_t row0, std::int64_t row1,
                       CompositeScratch &s) {
  const ImageView &u = k.upper.view, &l = k.lower.view;
  const auto grey_row = [&](std::int64_t y) {
    const std::int64_t uy = p.upper_y + (y - p.y0);
    for (std::int64_t x = p.x0; x < p.x1;) {
      const auto n = std::uint32_t(std::min<std::int64_t>(p.x1 - x, ComposeScratch::kPiece));
      if (!grey_pixels(u.at(p.upper_x + (x - p.x0), uy).data, n) || !grey_pixels(l.at(x, y).data, n)) return false;
      x += n;
    }
    return true;
  };
  std::int64_t colour_from = row0;  // the first row of the run of other rows not yet composited
  for (std::int64_t y = row0; y < row1; ++y) {
    if (!grey_row(y)) continue;
    if (colour_from < y) compose_image(k.c, u, l, k.out.view, p, k.coverage, colour_from, y, s);
    colour_from = y + 1;
    const std::int64_t uy = p.upper_y + (y - p.y0);
    for (std::int64_t x = p.x0; x < p.x1;) {
      const auto n = std::uint32_t(std::min<std::int64_t>(p.x1 - x, ComposeScratch::kPiece));
      const PixelRun up = u.at(p.upper_x + (x - p.x0), uy);
      // The upper pixels as the module takes them, their coverage folded in: where they are
      // already, else in scratch.
      const std::uint8_t *bgra = up.data;
      if (up.order != Order::kBgra || !k.coverage.whole()) {
        std::uint8_t *to = s.colour(std::size_t(n) * 4);
        to_module_bgra(to, up.data, up.order, n, k.coverage);
        bgra = to;
      }
      compose_grey_row(k.c, l.at(x, y).data, bgra, n, s.layer(std::size_t(n) * 2));
      x += n;
    }
  }
  if (colour_from < row1) compose_image(k.c, u, l, k.out.view, p, k.coverage, colour_from, row1, s);
}

// Rows that follow one another with nothing between them in every image, each covered from its
// first pixel to its last, and narrow (an eighth of a piece at most: a tile): one run of
// width × rows pixels, so that they go to the module in a few long calls. Wider rows gain
// nothing, and compose_image's conversions work across rows.
bool one_run(const Composite &k, const Placement &p, std::int64_t row0, std::int64_t row1) {
  const ImageView &u = k.upper.view, &l = k.lower.view, &o = k.out.view;
  const auto rows_follow = [](const ImageView &v) {
    return v.row_step == std::ptrdiff_t(v.width) * v.pixels.pixel_step && v.pixels.pixel_step != 0;
  };
  return row1 - row0 > 1 && l.width * 8 <= ComposeScratch::kPiece && p.x0 == 0 && p.x1 == l.width && u.width == l.width && p.upper_x == 0 && row0 >= p.y0 &&
         row1 <= p.y1 && rows_follow(u) && rows_follow(l) && rows_follow(o) &&
         l.width * (row1 - row0) <= kMaxImageSide;
}

// `n` pixels of the upper image from (ux, uy) in the module's packed layout (`mc` colour samples
// and the alpha) into `to`, its alpha from its own plane where it has one and scaled by the
// coverage and the mask.
void fold_upper(const Composite &k, std::int64_t ux, std::int64_t uy, std::uint32_t n, int mc, std::uint8_t *to) {
  const int pack = mc + 1;
  const PixelRun from = k.upper.view.at(ux, uy);
  if (pack == 4 && !k.upper.alpha.data && packed_at(from, 4)) {
    // Packed 4-byte pixels: in the module's order as compose_image puts them; the alpha as it
    // is, scaled below.
    to_module_bgra_fast(to, from.data, from.order, n, Coverage{});
  } else {
    convert_pixels(from, PixelRun{to, pack, 1, pack, Order::kBgra}, n);
  }
  if (k.upper.alpha.data) {
    const std::uint8_t *a = k.upper.alpha.at(ux, uy);
    for (std::uint32_t i = 0; i < n; ++i) to[std::size_t(i) * pack + std::size_t(mc)] = a[std::ptrdiff_t(i) * k.upper.alpha.step];
  }
  std::uint8_t *alpha = to + mc;
  const Coverage &c = k.coverage;
  if (k.mask.data) {
    const std::uint8_t *m = k.mask.at(ux, uy);
    const std::ptrdiff_t ms = k.mask.step;
    if (ms == 1) {
      apply_coverage(alpha, pack, n, c, m);
    } else {
      for (std::uint32_t i = 0; i < n; ++i, alpha += pack) *alpha = c.apply(*alpha, m[std::ptrdiff_t(i) * ms]);
    }
  } else if (!c.whole()) {
    for (std::uint32_t i = 0; i < n; ++i, alpha += pack) *alpha = c.apply(*alpha);
  }
}

// Whether the pixels of a piece from lower (x, y) and upper (ux, uy) are packed pixels of `mc`
// colour samples (or grey) and an alpha on both sides, the alphas among the samples. Composited
// in place, the lower ones go to the module as they lie in either colour order: every formula
// treats the lower colour samples alike, one by one.
bool packed_pieces(const Composite &k, std::int64_t x, std::int64_t y, std::int64_t ux, std::int64_t uy, int mc) {
  const int pack = mc + 1;
  return !k.upper.alpha.data && !k.lower.alpha.data && packed_at(k.upper.view.at(ux, uy), pack) &&
         packed_at(k.lower.view.at(x, y), pack);
}

// The alphas of `n` packed pixels of `mc` colour samples at `pixels` (those of the upper image
// from (ux, uy), or the same in another order), scaled by the coverage and the mask, into the
// stream `to`. A function of its own, kept hot: inlined into compose(), the compiler took its
// loops for rarely run ones and divided pixel by pixel.
__attribute__((noinline, hot)) void fold_alpha(const Composite &k, const std::uint8_t *pixels, std::int64_t ux, std::int64_t uy, std::uint32_t n,
                int mc, std::uint8_t *to) {
  gather(to, pixels + mc, mc + 1, n);
  const Coverage &c = k.coverage;
  if (!k.mask.data) return apply_coverage(to, 1, n, c);
  const std::uint8_t *m = k.mask.at(ux, uy);
  if (k.mask.step == 1) return apply_coverage(to, 1, n, c, m);
  for (std::uint32_t i = 0; i < n; ++i) to[i] = c.apply(to[i], m[std::ptrdiff_t(i) * k.mask.step]);
}

// `n` pixels of an image from (x, y) as `to` lays them out, its alpha from its plane where it
// has one; and back.
void image_to_run(const Image &from, std::int64_t x, std::int64_t y, const PixelRun &to, std::uint32_t n) {
  convert_pixels(from.view.at(x, y), to, n);
  if (from.alpha.data && has_alpha(to.samples)) {
    const std::uint8_t *a = from.alpha.at(x, y);
    std::uint8_t *t = to.data + (to.samples - 1) * to.sample_step;
    for (std::uint32_t i = 0; i < n; ++i, t += to.pixel_step) *t = a[std::ptrdiff_t(i) * from.alpha.step];
  }
}

// Pixels `x0` to `x1 - 1` of row `y` of the lower image into the out image, as its layout has them.
void copy_lower(const Composite &k, std::int64_t y, std::int64_t x0, std::int64_t x1) {
  for (std::int64_t x = x0; x < x1;) {
    const auto n = std::uint32_t(std::min<std::int64_t>(x1 - x, std::int64_t(1) << 30));
    const PixelRun o = k.out.view.at(x, y);
    convert_pixels(k.lower.view.at(x, y), o, n);
    if (k.out.alpha.data) {
      std::uint8_t *to = k.out.alpha.at(x, y);
      if (k.lower.alpha.data) {
        const std::uint8_t *a = k.lower.alpha.at(x, y);
        for (std::uint32_t i = 0; i < n; ++i) to[std::ptrdiff_t(i) * k.out.alpha.step] = a[std::ptrdiff_t(i) * k.lower.alpha.step];
      } else {
        const PixelRun l = k.lower.view.at(x, y);
        const bool la = has_alpha(l.samples);
        for (std::uint32_t i = 0; i < n; ++i)
          to[std::ptrdiff_t(i) * k.out.alpha.step] =
              la ? l.data[std::ptrdiff_t(i) * l.pixel_step + (l.samples - 1) * l.sample_step] : 255;
      }
    } else if (k.lower.alpha.data && has_alpha(o.samples)) {
      const std::uint8_t *a = k.lower.alpha.at(x, y);
      std::uint8_t *t = o.data + (o.samples - 1) * o.sample_step;
      for (std::uint32_t i = 0; i < n; ++i, t += o.pixel_step) *t = a[std::ptrdiff_t(i) * k.lower.alpha.step];
    }
    x += n;
  }
}

// One piece of a covered row that is not plain: `n` pixels from lower column `x` of row `y`,
// the upper ones from (ux, uy).
void compose_piece(const Composite &k, std::int64_t x, std::int64_t y, std::int64_t ux, std::int64_t uy,
                   std::uint32_t n, bool in_place, CompositeScratch &s) {
  const int rs = k.out.samples(), mc = has_colour(rs) ? 3 : 1;
  const std::uint32_t all = (1u << rs) - 1, written = k.samples & all;
  if (in_place && written == all && packed_pieces(k, x, y, ux, uy, mc)) {
    // Packed pixels on both sides, composited in place: the upper ones as they lie where they are
    // in the module's order, else put in it (in vectors), and their alphas with the coverage
    // folded in a stream of their own.
    const std::uint8_t *upper = k.upper.view.at(ux, uy).data;
    if (mc == 3 && k.upper.view.pixels.order != Order::kBgra) {
      std::uint8_t *to = s.layer(std::size_t(n) * 4);
      to_module_bgra_fast(to, upper, k.upper.view.pixels.order, n, Coverage{});
      upper = to;
    }
    std::uint8_t *alpha = s.alpha(n);
    fold_alpha(k, upper, ux, uy, n, mc, alpha);
    packed_through_module(k.c, mc, upper, alpha, 1, k.lower.view.at(x, y).data, n);
    return;
  }
  // The upper pixels: as they lie where only the layer's opacity is to be folded in, else in the
  // module's layout with their coverage.
  ImageView up = row_of(k.upper.view, ux, uy, n);
  Coverage cov = k.coverage;
  if (k.upper.alpha.data || k.mask.data || !folded_by_rows(k.coverage)) {
    std::uint8_t *folded = s.layer(std::size_t(n) * std::size_t(mc + 1));
    fold_upper(k, ux, uy, n, mc, folded);
    up = ImageView{PixelRun{folded, mc + 1, 1, mc + 1, Order::kBgra}, n, 1, 0};
    cov = Coverage{};
  }
  const bool through_canvas = written != all || k.lower.alpha.data || k.out.alpha.data;
  if (!through_canvas) {
    const ImageView low = row_of(k.lower.view, x, y, n), out = in_place ? low : row_of(k.out.view, x, y, n);
    compose_image(k.c, up, low, out, place(n, 1, n, 1, 0, 0), cov, 0, 1, s);
    return;
  }
  // Through a packed canvas of the out image's samples: the lower pixels, the composite over
  // them in place, then the samples written into the out image.
  const PixelRun cr{s.canvas(std::size_t(n) * std::size_t(rs)), rs, 1, rs, k.out.view.pixels.order};
  image_to_run(k.lower, x, y, cr, n);
  if (!in_place) copy_lower(k, y, x, x + n);
  const PixelRun o = k.out.view.at(x, y);
  Compositor c = k.c;
  if (written != all && has_alpha(rs)) {
    // A lower pixel of alpha 0 is all 0, in the canvas and in the out image.
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t *px = cr.data + std::size_t(i) * std::size_t(rs);
      if (px[rs - 1] != 0) continue;
      std::memset(px, 0, std::size_t(rs));
      std::uint8_t *to = o.data + std::ptrdiff_t(i) * o.pixel_step;
      for (int j = 0; j < o.samples; ++j) to[std::ptrdiff_t(j) * o.sample_step] = 0;
      if (k.out.alpha.data) *k.out.alpha.at(x + i, y) = 0;
    }
    if (!(written & (1u << (rs - 1)))) c.op = Op::kBlend;
  }
  const ImageView canvas{cr, n, 1, 0};
  compose_image(c, up, canvas, canvas, place(n, 1, n, 1, 0, 0), cov, 0, 1, s);
  const int os = o.samples;  // the samples among the out pixels, its alpha apart or not
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t *from = cr.data + std::size_t(i) * std::size_t(rs);
    std::uint8_t *to = o.data + std::ptrdiff_t(i) * o.pixel_step;
    for (int j = 0; j < os; ++j)
      if (written & (1u << j)) to[std::ptrdiff_t(j) * o.sample_step] = from[j];
  }
  if (k.out.alpha.data && (written & (1u << (rs - 1)))) {
    std::uint8_t *to = k.out.alpha.at(x, y);
    for (std::uint32_t i = 0; i < n; ++i) to[std::ptrdiff_t(i) * k.out.alpha.step] = cr.data[std::size_t(i) * std::size_t(rs) + std::size_t(rs - 1)];
  }
}

bool image_fine(const Image &m) {
  const int s = m.view.pixels.samples;
  return m.view.pixels.data && s >= 1 && s <= 4 && (!m.alpha.data || !has_alpha(s)) && m.view.width >= 0 &&
         m.view.height >= 0 && m.view.width <= kMaxImageSide && m.view.height <= kMaxImageSide;
}

}  // namespace

const char *refusal(const Composite &k) {
  if (k.c.op != Op::kBlend && k.c.op != Op::kMerge) return "the export is neither blend nor merge";
  if (!k.c.blend || !k.c.merge || k.c.func < 0) return "no module function to composite with";
  if (!image_fine(k.upper) || !image_fine(k.lower) || !image_fine(k.out))
    return "an image is null, of samples outside 1 to 4, with an alpha both among its samples and apart, or "
           "larger than the kit takes";
  if (k.out.view.width != k.lower.view.width || k.out.view.height != k.lower.view.height)
    return "the out image is not of the lower image's size";
  if (k.out.samples() != result_samples(k.c.op, k.upper.samples(), k.lower.samples()))
    return "the out image's pixels do not hold the result's samples";
  return nullptr;
}

void compose(const Composite &k, std::int64_t row0, std::int64_t row1, CompositeScratch &s) {
  const ImageView &u = k.upper.view, &l = k.lower.view, &o = k.out.view;
  const Placement p = place(u.width, u.height, l.width, l.height, k.x, k.y);
  const bool in_place = o.same_as(l) && k.out.alpha.data == k.lower.alpha.data &&
                        k.out.alpha.step == k.lower.alpha.step && k.out.alpha.row_step == k.lower.alpha.row_step;
  if (plain(k)) {
    const std::int64_t c0 = std::max(row0, p.y0), c1 = std::min(row1, p.y1);
    const bool rgba_in_place = in_place && packed_at(u.pixels, 4) && packed_at(l.pixels, 4);
    const bool runs = one_run(k, p, c0, c1);
    if (p.empty() || c0 >= c1 || (!runs && !rgba_in_place)) {
      compose_image(k.c, u, l, o, p, k.coverage, row0, row1, s);
      return;
    }
    // The rows above and below the covered ones, then the covered ones: as one long row where
    // their rows follow one another in every image, else 4-byte colour-alpha pixels composited
    // in place with the rows grey on both sides the grey way.
    if (row0 < c0) compose_image(k.c, u, l, o, p, k.coverage, row0, c0, s);
    if (runs) {
      const std::int64_t n = l.width * (c1 - c0), uy = p.upper_y + (c0 - p.y0);
      Composite run = k;
      run.upper.view = row_of(u, 0, uy, n);
      run.lower.view = row_of(l, 0, c0, n);
      run.out.view = in_place ? run.lower.view : row_of(o, 0, c0, n);
      run.x = run.y = 0;
      compose(run, 0, 1, s);
    } else {
      compose_rgba_in_place(k, p, c0, c1, s);
    }
    if (c1 < row1) compose_image(k.c, u, l, o, p, k.coverage, c1, row1, s);
    return;
  }
  for (std::int64_t y = row0; y < row1; ++y) {
    const bool covered = !p.empty() && y >= p.y0 && y < p.y1;
    if (!in_place) {
      copy_lower(k, y, 0, covered ? p.x0 : l.width);
      if (covered) copy_lower(k, y, p.x1, l.width);
    }
    if (!covered) continue;
    const std::int64_t uy = p.upper_y + (y - p.y0);
    for (std::int64_t x = p.x0; x < p.x1;) {
      const auto n = std::uint32_t(std::min<std::int64_t>(p.x1 - x, ComposeScratch::kPiece));
      compose_piece(k, x, y, p.upper_x + (x - p.x0), uy, n, in_place, s);
      x += n;
    }
  }
}

}  // namespace pallemo_hostkit
