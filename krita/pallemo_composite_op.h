// A Krita composite op that composites through one of the module's blend functions: the layer
// (`src`) is the upper layer, the projection below it (`dst`) the lower one, and the host kit's
// one composite writes the result over `dst`.
#ifndef PALLEMO_KRITA_COMPOSITE_OP_H
#define PALLEMO_KRITA_COMPOSITE_OP_H

#include <KoCompositeOp.h>

#include <cstdint>

#include "coverage.h"
#include "pallemo.h"

namespace pallemo_krita {

// The two 8-bit pixel layouts the op takes, as Krita lays them out.
enum class Layout {
  kBgra,       // 8-bit RGBA: blue, green, red, alpha
  kGreyAlpha,  // 8-bit grey-alpha: grey, alpha
};

// How a colour space's own Normal op rounds the source alpha scaled by opacity and a mask: the
// host kit's rules (exact for 8-bit RGBA, Krita's UINT8_MULT3 for 8-bit grey-alpha with a mask).
using AlphaRounding = pallemo_hostkit::MaskRounding;

// How the colour space's own Normal mode scales the layer's alpha by opacity and mask:
// kInteger, on the opacity's 8-bit value with AlphaRounding's rule (Krita 5.1, and every 8-bit
// grey-alpha Normal); kFloat, Krita 5.2's 8-bit RGBA Normal, in float with the opacity as Krita
// hands it (a painting opacity need not be one of the 256 8-bit values): alpha × opacity × (mask ×
// 1/255), rounded to nearest, ties to even.
enum class AlphaArithmetic { kInteger, kFloat };

// The module's exports an op calls, and the blend function it stands for.
struct BlendFunction {
  pallemo_merge_fn merge;
  pallemo_blend_fn blend;
  std::int32_t index;
};

class PallemoCompositeOp : public KoCompositeOp {
 public:
  PallemoCompositeOp(const KoColorSpace *cs, const QString &id, const QString &category,
                     const BlendFunction &function, Layout layout, AlphaRounding rounding,
                     AlphaArithmetic arithmetic = AlphaArithmetic::kInteger);

  using KoCompositeOp::composite;
  void composite(const KoCompositeOp::ParameterInfo &params) const override;

 private:
  BlendFunction function_;
  int step_;              // bytes a pixel: 4 or 2
  AlphaRounding rounding_;
  AlphaArithmetic arithmetic_;
};

}  // namespace pallemo_krita

#endif  // PALLEMO_KRITA_COMPOSITE_OP_H
