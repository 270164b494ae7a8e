#include "images.h"

#include <algorithm>
#include <cstring>

namespace pallemo_hostkit {

#if defined(PALLEMO_HOSTKIT_SSSE3)
std::uint32_t deinterleave_ssse3(std::uint8_t *bgr, std::uint8_t *alpha, const std::uint8_t *from, bool swap,
                                 std::uint32_t count);
std::uint32_t rgba_to_module_bgra_ssse3(std::uint8_t *to, const std::uint8_t *from, const std::uint8_t *ahead,
                                        std::uint8_t opacity, std::uint32_t count);
std::uint32_t swap_rgb_ssse3(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count);
#endif
#if defined(PALLEMO_HOSTKIT_AVX2)
std::uint32_t rgba_to_module_bgra_avx2(std::uint8_t *to, const std::uint8_t *from, const std::uint8_t *ahead,
                                       std::uint8_t opacity, std::uint32_t count);
std::uint32_t swap_rgb_avx2(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count);
#endif

namespace {

using Conversions = FastConversions;

#if defined(PALLEMO_HOSTKIT_SSSE3)
// The one place that picks the conversions for this processor, plainest first: SSSE3's where it
// has it (x86), and where it has AVX2 too, its 32-byte steps of red-first pixels into the
// module's order beside SSSE3's split into samples and alphas.
FastConversionSets conversions_for_this_processor() {
  static Conversions sets[2];
  std::size_t count = 0;
  if (__builtin_cpu_supports("ssse3")) {
    sets[count++] = {"ssse3", deinterleave_ssse3, rgba_to_module_bgra_ssse3, swap_rgb_ssse3};
#if defined(PALLEMO_HOSTKIT_AVX2)
    if (__builtin_cpu_supports("avx2"))
      sets[count++] = {"avx2", deinterleave_ssse3, rgba_to_module_bgra_avx2, swap_rgb_avx2};
#endif
  }
  return {sets, count};
}
#endif

// The most red-first upper pixels merge converts for one call of the module: few enough that
// the next row's pixels, fetched as they are converted, are still arriving while the module
// works (4096 leaves the fetch nearly all before the call, 256 costs more in calls than it saves).
constexpr std::int64_t kFetchedPiece = 512;

// The fastest set, or none (null functions: the plain conversion does all).
Conversions conversions() {
  const FastConversionSets sets = fast_conversions();
  return sets.count ? sets.first[sets.count - 1] : Conversions{};
}

bool packed(const PixelRun &r) { return r.sample_step == 1 && r.pixel_step == r.samples; }

// One pixel of FS samples at `f` written as TS samples at `t`, samples `fs` and `ts` bytes apart:
// every sample is read before the first is written.
template <int FS, int TS, bool kSwap>
inline void convert_one(const std::uint8_t *f, std::ptrdiff_t fs, std::uint8_t *t, std::ptrdiff_t ts) {
  std::uint8_t a = 255;
  if constexpr (has_alpha(FS) && has_alpha(TS)) a = f[(FS - 1) * fs];
  if constexpr (has_colour(TS)) {
    if constexpr (has_colour(FS)) {
      const std::uint8_t c0 = f[0], c1 = f[fs], c2 = f[2 * fs];
      t[0] = kSwap ? c2 : c0;
      t[ts] = c1;
      t[2 * ts] = kSwap ? c0 : c2;
    } else {
      const std::uint8_t g = f[0];
      t[0] = t[ts] = t[2 * ts] = g;
    }
  } else {
    t[0] = f[0];
  }
  if constexpr (has_alpha(TS)) t[(TS - 1) * ts] = a;
}

// The samples of a pixel one byte apart on both sides (what nearly every image has) with their
// steps known to the compiler; any steps otherwise.
template <int FS, int TS, bool kSwap>
void convert_loop(const PixelRun &from, const PixelRun &to, std::uint32_t count) {
  const std::uint8_t *f = from.data;
  std::uint8_t *t = to.data;
  const std::ptrdiff_t fp = from.pixel_step, tp = to.pixel_step;
  if (from.sample_step == 1 && to.sample_step == 1) {
    for (std::uint32_t i = 0; i < count; ++i, f += fp, t += tp) convert_one<FS, TS, kSwap>(f, 1, t, 1);
  } else {
    const std::ptrdiff_t fs = from.sample_step, ts = to.sample_step;
    for (std::uint32_t i = 0; i < count; ++i, f += fp, t += tp) convert_one<FS, TS, kSwap>(f, fs, t, ts);
  }
}

template <int FS, int TS>
void convert_to(const PixelRun &from, const PixelRun &to, std::uint32_t count) {
  if constexpr (FS == 3 && TS == 3) {
    // Packed 3-byte pixels in vectors where the processor has them, the plain loop finishing.
    const auto fast = from.order != to.order && packed(from) && packed(to) ? conversions().swap_rgb : nullptr;
    if (fast) {
      const std::uint32_t done = fast(to.data, from.data, count);
      PixelRun f = from, t = to;
      f.data += std::size_t(done) * 3, t.data += std::size_t(done) * 3;
      return convert_loop<3, 3, true>(f, t, count - done);
    }
  }
  if constexpr (has_colour(FS) && has_colour(TS)) {
    if (from.order != to.order) return convert_loop<FS, TS, true>(from, to, count);
  }
  convert_loop<FS, TS, false>(from, to, count);
}

template <int FS>
void convert_from(const PixelRun &from, const PixelRun &to, std::uint32_t count) {
  switch (to.samples) {
    case 1: if constexpr (!has_colour(FS)) convert_to<FS, 1>(from, to, count); break;
    case 2: if constexpr (!has_colour(FS)) convert_to<FS, 2>(from, to, count); break;
    case 3: convert_to<FS, 3>(from, to, count); break;
    case 4: convert_to<FS, 4>(from, to, count); break;
    default: break;
  }
}

// Whether the module can take a run's pixels where they lie at a step of their own: samples one
// byte apart, and a step it takes (unsigned) within the width scratch is made for.
bool takes_step(const PixelRun &r) {
  return r.sample_step == 1 && r.pixel_step > 0 && r.pixel_step <= ComposeScratch::kMaxStep;
}

// Pixels of `from` from column `x0` to `x1 - 1` of row `y` as `to` lays them out, in the counts
// the conversion takes.
void convert_columns(const ImageView &from, const ImageView &to, std::int64_t y, std::int64_t x0, std::int64_t x1) {
  for (std::int64_t x = x0; x < x1;) {
    const auto n = std::uint32_t(std::min<std::int64_t>(x1 - x, std::int64_t(1) << 30));
    convert_pixels(from.at(x, y), to.at(x, y), n);
    x += n;
  }
}

// One piece of a covered row: `n` pixels of the upper run `u` over the lower run `l` into the
// out run `o` (the lower run itself where `in_place`); `mc` is the module's channels; `ahead`
// the upper pixels of the next piece's row to fetch meanwhile (upper_span), or null.
void compose_piece(const Compositor &c, const PixelRun &u, const PixelRun &l, const PixelRun &o, bool in_place,
                   int mc, std::uint32_t n, const Coverage &cov, ComposeScratch &s, const std::uint8_t *ahead) {
  const int rs = o.samples;
  const std::ptrdiff_t pack = mc + 1;
  // Where the module writes: out's own pixels where it takes them (merge writes packed pixels),
  // else a packed scratch row, converted into out's pixels after.
  const bool direct = takes_step(o) && (c.op == Op::kBlend || o.pixel_step == pack);
  const PixelRun w = direct ? o : PixelRun{s.work(std::size_t(n) * std::size_t(rs)), rs, 1, rs, o.order};
  if (c.op == Op::kBlend) {
    // blend works in place: the canvas pixels first go where the result is written.
    if (!(in_place && direct)) convert_pixels(l, w, n);
    const auto step = std::uint32_t(w.pixel_step);
    const UpperSpan up = upper_span(u, mc, step, n, cov, s);
    c.blend(w.data, up.src, up.alpha, step, up.alpha_step, mc, n, c.func);
  } else {
    // merge reads the lower pixels where they lie, where the module takes them as they are and
    // they keep out's colour order; else from the work row, converted there.
    const bool lower_direct = takes_step(l) && has_colour(l.samples) == (mc == 3) && (mc == 1 || l.order == o.order);
    const std::uint8_t *dst = w.data, *dst_alpha = w.data + mc;
    std::ptrdiff_t step = pack, dst_alpha_step = pack;
    if (lower_direct) {
      dst = l.data;
      step = dst_alpha_step = l.pixel_step;
      dst_alpha = l.data + mc;
      if (!has_alpha(l.samples)) dst_alpha = &s.opaque, dst_alpha_step = 0;
    } else {
      convert_pixels(l, w, n);
    }
    const UpperSpan up = upper_span(u, mc, std::uint32_t(step), n, cov, s, ahead);
    c.merge(w.data, up.src, dst, up.alpha, dst_alpha, std::uint32_t(step), up.alpha_step,
            std::int32_t(dst_alpha_step), mc, n, c.func);
  }
  if (!direct) convert_pixels(w, o, n);
}

// `count` packed 4-byte colour-alpha pixels (red first where `swap`) as 3-byte blue-green-red
// pixels into `bgr` and their alphas into `alpha`.
void deinterleave(std::uint8_t *bgr, std::uint8_t *alpha, std::uint8_t *from, Order order, std::uint32_t count) {
  const auto fast = conversions().deinterleave;
  const std::uint32_t done = fast ? fast(bgr, alpha, from, order == Order::kRgba, count) : 0;
  convert_pixels(PixelRun{from + std::size_t(done) * 4, 4, 1, 4, order},
                 PixelRun{bgr + std::size_t(done) * 3, 3, 1, 3, Order::kBgra}, count - done);
  for (std::uint32_t i = done; i < count; ++i) alpha[i] = from[std::size_t(i) * 4 + 3];
}

}  // namespace

void gather(std::uint8_t *to, const std::uint8_t *from, std::ptrdiff_t step, std::uint32_t count) {
  if (step == 4) {
    for (std::uint32_t i = 0; i < count; ++i) to[i] = from[std::size_t(i) * 4];
  } else if (step == 2) {
    for (std::uint32_t i = 0; i < count; ++i) to[i] = from[std::size_t(i) * 2];
  } else {
    for (std::uint32_t i = 0; i < count; ++i, from += step) to[i] = *from;
  }
}


void to_module_bgra_fast(std::uint8_t *to, const std::uint8_t *from, Order order, std::uint32_t count,
                         const Coverage &c, const std::uint8_t *ahead) {
  const auto fast = order == Order::kRgba ? conversions().rgba_to_module_bgra : nullptr;
  const std::uint32_t done = fast ? fast(to, from, ahead, c.opacity, count) : 0;
  to_module_bgra(to + std::size_t(done) * 4, from + std::size_t(done) * 4, order, count - done, c);
}

FastConversionSets fast_conversions() {
#if defined(PALLEMO_HOSTKIT_SSSE3)
  static const FastConversionSets sets = conversions_for_this_processor();
  return sets;
#else
  return {};
#endif
}

void convert_pixels(const PixelRun &from, const PixelRun &to, std::uint32_t count) {
  if (count == 0) return;
  if (from.samples == to.samples && (from.order == to.order || !has_colour(from.samples)) && packed(from) &&
      packed(to)) {
    if (from.data != to.data) std::memcpy(to.data, from.data, std::size_t(count) * std::size_t(from.samples));
    return;
  }
  switch (from.samples) {
    case 1: convert_from<1>(from, to, count); break;
    case 2: convert_from<2>(from, to, count); break;
    case 3: convert_from<3>(from, to, count); break;
    case 4: convert_from<4>(from, to, count); break;
    default: break;
  }
}

UpperSpan upper_span(const PixelRun &upper, int channels, std::uint32_t step, std::uint32_t count, const Coverage &c,
                     ComposeScratch &s, const std::uint8_t *ahead) {
  const bool colour = channels == 3;
  const bool in_module_order = colour ? has_colour(upper.samples) && upper.order == Order::kBgra
                                      : !has_colour(upper.samples);
  const bool as_it_lies = in_module_order && upper.sample_step == 1 && upper.pixel_step == std::ptrdiff_t(step);
  UpperSpan span;
  if (as_it_lies) {
    span.src = upper.data;
  } else if (colour && upper.samples == 4 && packed(upper) && step == 4) {
    // Packed 4-byte pixels: the order and the alpha's coverage in one pass.
    std::uint8_t *bgra = s.colour(std::size_t(count) * 4);
    to_module_bgra_fast(bgra, upper.data, upper.order, count, c, ahead);
    return {bgra, bgra + 3, 4};
  } else if (colour && upper.samples == 4 && packed(upper) && step == 3) {
    // Packed 4-byte pixels over 3-byte ones: samples and alphas apart, in one pass.
    std::uint8_t *samples = s.colour(std::size_t(count) * 3), *alpha = s.alpha(count);
    deinterleave(samples, alpha, upper.data, upper.order, count);
    apply_coverage(alpha, 1, count, c);
    return {samples, alpha, 1};
  } else {
    std::uint8_t *samples = s.colour(std::size_t(count) * step);
    convert_pixels(upper, PixelRun{samples, std::ptrdiff_t(step), 1, channels, Order::kBgra}, count);
    span.src = samples;
  }
  if (!has_alpha(upper.samples)) {
    // An image without alpha is opaque: one alpha, the coverage of 255, for every pixel.
    s.constant_alpha = c.apply(255);
    span.alpha = &s.constant_alpha;
    span.alpha_step = 0;
  } else if (as_it_lies && c.whole()) {
    span.alpha = upper.data + channels;
    span.alpha_step = std::int32_t(step);
  } else {
    std::uint8_t *alpha = s.alpha(count);
    gather(alpha, upper.data + (upper.samples - 1) * upper.sample_step, upper.pixel_step, count);
    apply_coverage(alpha, 1, count, c);
    span.alpha = alpha;
    span.alpha_step = 1;
  }
  return span;
}

void compose_image(const Compositor &c, const ImageView &upper, const ImageView &lower, const ImageView &out,
                   const Placement &p, const Coverage &cov, std::int64_t row0, std::int64_t row1, ComposeScratch &s) {
  const bool in_place = out.same_as(lower);
  const int mc = has_colour(out.pixels.samples) ? 3 : 1;
  // Red-first upper pixels that merge converts into the module's order: in short pieces, each
  // conversion fetching the next row's pixels into the cache, which goes on while the module
  // works on the piece (from memory, the conversion alone costs a quarter of merge's time).
  // Where no vector conversion fetches (wasm), short pieces would only cost calls.
  const bool fetch_ahead = c.op == Op::kMerge && has_colour(upper.pixels.samples) &&
                           upper.pixels.order != Order::kBgra && conversions().rgba_to_module_bgra != nullptr;
  const std::int64_t piece = fetch_ahead ? kFetchedPiece : ComposeScratch::kPiece;
  for (std::int64_t y = row0; y < row1; ++y) {
    const bool covered = !p.empty() && y >= p.y0 && y < p.y1;
    if (!covered) {
      if (!in_place) convert_columns(lower, out, y, 0, lower.width);
      continue;
    }
    if (!in_place) {
      convert_columns(lower, out, y, 0, p.x0);
      convert_columns(lower, out, y, p.x1, lower.width);
    }
    const std::int64_t uy = p.upper_y + (y - p.y0);
    for (std::int64_t x = p.x0; x < p.x1;) {
      const auto n = std::uint32_t(std::min<std::int64_t>(p.x1 - x, piece));
      const std::uint8_t *ahead = fetch_ahead && y + 1 < p.y1 ? upper.at(p.upper_x + (x - p.x0), uy + 1).data : nullptr;
      compose_piece(c, upper.at(p.upper_x + (x - p.x0), uy), lower.at(x, y), out.at(x, y), in_place, mc, n, cov, s,
                    ahead);
      x += n;
    }
  }
}

}  // namespace pallemo_hostkit
