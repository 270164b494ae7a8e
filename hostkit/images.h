// Images as hosts hold them in memory, composited through the module: grey, grey-alpha, colour
// and colour-alpha pixels in either colour order, at any byte steps between rows, pixels and the
// samples of a pixel (negative ones included: a view of an image turned or mirrored). The pixels
// go to the module as they are where its span rules allow (its samples blue, green, red in a
// row, one step for the upper and lower pixels); elsewhere they are converted a piece of a row at
// a time into scratch memory, and back.
#ifndef PALLEMO_HOSTKIT_IMAGES_H
#define PALLEMO_HOSTKIT_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "coverage.h"
#include "placement.h"
#include "rows.h"

namespace pallemo_hostkit {

// What a pixel holds, by its number of samples: 1 grey; 2 grey, alpha; 3 colour; 4 colour, alpha.
// Colour samples come in an Order (rows.h: red first or blue first), the alpha last.
constexpr bool has_colour(int samples) { return samples == 3 || samples == 4; }
constexpr bool has_alpha(int samples) { return samples == 2 || samples == 4; }

// The widest and tallest image placement handles (placement.h).
constexpr std::int64_t kMaxImageSide = std::int64_t(1) << 32;

// Pixels in memory: where the first sample of the first pixel is, the bytes from one pixel to the
// next and from one sample of a pixel to the next (either may be negative or 0), and what each
// pixel holds.
struct PixelRun {
  std::uint8_t *data = nullptr;
  std::ptrdiff_t pixel_step = 0, sample_step = 1;
  int samples = 0;
  Order order = Order::kRgba;
};

// An image: `height` rows `row_step` bytes apart, each `width` pixels laid out as `pixels` says
// (its data is the top left pixel's first sample). It does not own its memory.
struct ImageView {
  PixelRun pixels;
  std::int64_t width = 0, height = 0;
  std::ptrdiff_t row_step = 0;

  // The pixels from column `x` of row `y` on.
  PixelRun at(std::int64_t x, std::int64_t y) const {
    PixelRun r = pixels;
    r.data += std::ptrdiff_t(y) * row_step + std::ptrdiff_t(x) * pixels.pixel_step;
    return r;
  }
  // The same memory laid out the same way: an image composited in place.
  bool same_as(const ImageView &o) const {
    return pixels.data == o.pixels.data && pixels.pixel_step == o.pixels.pixel_step &&
           pixels.sample_step == o.pixels.sample_step && pixels.samples == o.pixels.samples &&
           width == o.width && height == o.height && row_step == o.row_step;
  }
};

// The samples of a composite's pixels: colour where either image has colour (a grey one is
// widened), grey where both are grey; with an alpha where blend's canvas has one (it comes out
// as it was) and always for merge.
constexpr int result_samples(Op op, int upper_samples, int lower_samples) {
  const bool colour = has_colour(upper_samples) || has_colour(lower_samples);
  const bool alpha = op == Op::kMerge || has_alpha(lower_samples);
  return (colour ? 3 : 1) + (alpha ? 1 : 0);
}

// `count` pixels of `from` written as `to` lays them out: colour samples in `to`'s order (a grey
// pixel widened to three equal samples), the alpha kept, or 255 where `from` has none. `to` has
// colour where `from` has, and an alpha where `from` has; `to` and `from` share no memory unless
// they are the same pixels laid out alike.
void convert_pixels(const PixelRun &from, const PixelRun &to, std::uint32_t count);

// The alphas of `count` pixels `step` bytes apart into a stream of their own; the steps pictures
// have with their step known to the compiler, which makes a few vector instructions of them.
void gather(std::uint8_t *to, const std::uint8_t *from, std::ptrdiff_t step, std::uint32_t count);

// Faster ways of two conversions, for one instruction set each (images_ssse3.cpp,
// images_avx2.cpp): the first pixels of a run converted in steps of their own, how many
// returned, the plain conversion finishing the rest. `deinterleave`: packed 4-byte colour-alpha
// pixels (red first where `swap`) into 3-byte blue-green-red ones at `bgr` and their alphas at
// `alpha`; `rgba_to_module_bgra`: packed red-first ones as to_module_bgra (rows.h) makes them
// with the alpha scaled by `opacity`, `to` possibly `from`, and where `ahead` is not null the
// pixels there to be converted next (as many bytes) fetched into the cache meanwhile;
// `swap_rgb`: packed 3-byte colour pixels into the other colour order, `to` either `from` or
// memory it does not share.
struct FastConversions {
  const char *isa = "";
  std::uint32_t (*deinterleave)(std::uint8_t *bgr, std::uint8_t *alpha, const std::uint8_t *from, bool swap,
                                std::uint32_t count) = nullptr;
  std::uint32_t (*rgba_to_module_bgra)(std::uint8_t *to, const std::uint8_t *from, const std::uint8_t *ahead,
                                       std::uint8_t opacity, std::uint32_t count) = nullptr;
  std::uint32_t (*swap_rgb)(std::uint8_t *to, const std::uint8_t *from, std::uint32_t count) = nullptr;
};
struct FastConversionSets {
  const FastConversions *first = nullptr;
  std::size_t count = 0;
};

// Every set this processor runs, plainest first (none on a processor without any): images are
// composited with the last.
FastConversionSets fast_conversions();

// `count` packed 4-byte pixels of `order` as the module's blue-green-red-alpha pixels into `to`,
// the alpha scaled by `c` (to_module_bgra; red-first ones in vectors where the processor has them,
// which fetch as many bytes at `ahead` into the cache where it is not null).
void to_module_bgra_fast(std::uint8_t *to, const std::uint8_t *from, Order order, std::uint32_t count,
                         const Coverage &c, const std::uint8_t *ahead = nullptr);

// Memory a thread composites with: five areas a piece of a row needs at most (kSlotBytes),
// taken from the heap as the widest piece asks for them and kept for the next, or laid out in a
// region of kBytes the caller gives (a host without an allocator), from which nothing is ever
// taken beyond it. A kit built without a heap (PALLEMO_HOSTKIT_NO_HEAP) has the region alone.
class ComposeScratch {
 public:
  // The most pixels of a row that go to the module in one call: a piece's scratch rows stay in
  // the core's cache from their conversion in, through the module, to their conversion out.
  static constexpr std::uint32_t kPiece = 4096;
  // The widest pixel step at which a row is handed to the module as it lies, where its other
  // rules allow; a row of wider pixels is converted, so that scratch stays a few pieces' size.
  static constexpr std::ptrdiff_t kMaxStep = 16;

  // The areas: upper colour samples at up to kMaxStep bytes a pixel, their alphas, out pixels
  // on their way into their layout, a layer's pixels with their coverage folded in, and a canvas
  // of out pixels. Each a multiple of 16 bytes, so that a region 16-byte aligned keeps them so.
  enum Slot { kColour, kAlpha, kWork, kLayer, kCanvas, kSlots };
  static constexpr std::size_t kSlotBytes[kSlots] = {std::size_t(kPiece) * std::size_t(kMaxStep), kPiece,
                                                     std::size_t(kPiece) * 4, std::size_t(kPiece) * 4,
                                                     std::size_t(kPiece) * 4};
  static constexpr std::size_t kBytes =
      kSlotBytes[kColour] + kSlotBytes[kAlpha] + kSlotBytes[kWork] + kSlotBytes[kLayer] + kSlotBytes[kCanvas];

#ifndef PALLEMO_HOSTKIT_NO_HEAP
  ComposeScratch() = default;
#endif
  // Over `region`, kBytes bytes that outlive this scratch.
  explicit ComposeScratch(std::uint8_t *region) {
    for (int i = 0; i < kSlots; ++i) at_[i] = region, have_[i] = kSlotBytes[i], region += kSlotBytes[i];
  }

  // All that the widest piece needs, taken at once (a host that must fail before it writes
  // anything calls this first; compositing takes no more memory after it).
  void reserve() {
    for (int i = 0; i < kSlots; ++i) take(Slot(i), kSlotBytes[i]);
  }

  std::uint8_t *colour(std::size_t bytes) { return take(kColour, bytes); }
  std::uint8_t *alpha(std::size_t bytes) { return take(kAlpha, bytes); }
  std::uint8_t *work(std::size_t bytes) { return take(kWork, bytes); }
  std::uint8_t *layer(std::size_t bytes) { return take(kLayer, bytes); }
  std::uint8_t *canvas(std::size_t bytes) { return take(kCanvas, bytes); }
  std::uint8_t constant_alpha = 255;  // the alpha of every pixel of an upper run without one
  std::uint8_t opaque = 255;          // the alpha of every pixel of a lower run without one

 private:
  std::uint8_t *take(Slot i, std::size_t bytes) {
    if (have_[i] < bytes) {
      // No piece asks for more than its area holds; a region's areas are never grown.
#ifdef PALLEMO_HOSTKIT_NO_HEAP
      __builtin_trap();
#else
      if (have_[i] != 0 && !owned_[i]) __builtin_trap();
      owned_[i].reset(new std::uint8_t[bytes]), at_[i] = owned_[i].get(), have_[i] = bytes;
#endif
    }
    return at_[i];
  }
  std::uint8_t *at_[kSlots] = {};
  std::size_t have_[kSlots] = {};
#ifndef PALLEMO_HOSTKIT_NO_HEAP
  std::unique_ptr<std::uint8_t[]> owned_[kSlots];
#endif
};

// An upper run as the module takes it: its colour samples, their alpha and the alpha's step.
struct UpperSpan {
  const std::uint8_t *src = nullptr;
  const std::uint8_t *alpha = nullptr;
  std::int32_t alpha_step = 0;
};

// `count` pixels (at most ComposeScratch::kPiece) of an upper run as the module takes them at
// `step` bytes a pixel: `channels` samples (3: blue, green, red, a grey pixel widened; 1: grey)
// and the alpha scaled by `c`, an opaque one where the run has none, given once for every pixel
// (alpha step 0). The run's own bytes where they are that already, else written into `s`;
// `ahead`, where not null, is the run laid out alike to be converted next (the next row's), whose
// bytes the conversion of packed 4-byte pixels fetches into the cache as it goes.
UpperSpan upper_span(const PixelRun &upper, int channels, std::uint32_t step, std::uint32_t count, const Coverage &c,
                     ComposeScratch &s, const std::uint8_t *ahead = nullptr);

// Rows `row0` to `row1 - 1` of a composite into `out`: the lower image's rows in out's layout,
// with the upper image at `p` (place() of the two sizes and the upper image's place) composited
// over the part it covers, its alpha scaled by `cov`. `out` has the lower image's size and
// result_samples(c.op, ...) samples; it is the lower image itself (same_as: composited in place)
// or shares no memory with it, and shares none with the upper image. Distinct rows may be
// composited on distinct threads at once, each with a scratch of its own.
void compose_image(const Compositor &c, const ImageView &upper, const ImageView &lower, const ImageView &out,
                   const Placement &p, const Coverage &cov, std::int64_t row0, std::int64_t row1, ComposeScratch &s);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_IMAGES_H
