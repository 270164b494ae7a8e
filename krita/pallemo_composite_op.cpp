#include "pallemo_composite_op.h"

#include "compose.h"

namespace pallemo_krita {
namespace kit = pallemo_hostkit;

namespace {

// Which samples the op writes, from Krita's flags (one bit a byte of the pixel, in memory order;
// empty means all): the kit's written samples.
std::uint32_t written_samples(const QBitArray &flags, int bytes) {
  if (flags.isEmpty()) return kit::kAllSamples;
  std::uint32_t on = 0;
  for (int i = 0; i < bytes; ++i)
    if (flags.testBit(i)) on |= 1u << i;
  return on;
}

}  // namespace

PallemoCompositeOp::PallemoCompositeOp(const KoColorSpace *cs, const QString &id, const QString &category,
                                       const BlendFunction &function, Layout layout,
                                       AlphaRounding rounding, AlphaArithmetic arithmetic)
    : KoCompositeOp(cs, id, category),
      function_(function),
      step_(layout == Layout::kBgra ? 4 : 2),
      rounding_(rounding),
      arithmetic_(arithmetic) {}

void PallemoCompositeOp::composite(const KoCompositeOp::ParameterInfo &params) const {
  // The counts are signed: a negative one would turn into billions of columns below.
  if (params.rows <= 0 || params.cols <= 0) return;
  kit::Composite k;
  k.c = kit::Compositor{function_.blend, function_.merge, kit::Op::kMerge, function_.index};
  // Krita's source row stride 0 is one colour for every pixel: a pixel step of 0 as well.
  const bool one_src_pixel = params.srcRowStride == 0;
  k.upper.view = kit::ImageView{kit::PixelRun{const_cast<std::uint8_t *>(params.srcRowStart), one_src_pixel ? 0 : step_,
                                              1, step_, kit::Order::kBgra},
                                params.cols, params.rows, params.srcRowStride};
  k.lower.view = kit::ImageView{kit::PixelRun{params.dstRowStart, step_, 1, step_, kit::Order::kBgra}, params.cols,
                                params.rows, params.dstRowStride};
  k.out = k.lower;
  // Krita hands opacity as a float of its 8-bit value / 255; its ops scale it back the same way,
  // except Krita 5.2's 8-bit RGBA Normal, which keeps the float.
  const std::uint8_t opacity = kit::opacity_from_unit(params.opacity);
  k.coverage = arithmetic_ == AlphaArithmetic::kFloat
                   ? kit::Coverage{opacity, kit::MaskRounding::kKritaFloat, params.opacity}
                   : kit::Coverage{opacity, rounding_};
  if (params.maskRowStart) k.mask = kit::Plane{const_cast<std::uint8_t *>(params.maskRowStart), 1, params.maskRowStride};
  k.samples = written_samples(params.channelFlags, step_);
  // Krita calls ops on tiles from many threads at once: each thread composites with its own.
  thread_local kit::CompositeScratch scratch;
  kit::compose(k, 0, params.rows, scratch);
}

}  // namespace pallemo_krita
