// Coverage: how much of an upper pixel a host lets through beyond its own alpha, the layer's
// opacity and its mask, folded into that alpha before the module sees it. Each rounding a host
// needs is one named function here, written once; every host calls these.
//
// With o the opacity byte and m the mask's value (255 where there is none), an alpha a becomes
// a × m × o / 255², rounded as the host's own Normal mode rounds it.
#ifndef PALLEMO_HOSTKIT_COVERAGE_H
#define PALLEMO_HOSTKIT_COVERAGE_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace pallemo_hostkit {

// An opacity in percent as a byte: round(percent × 255 / 100), halves up, for 0 to 100.
// What GIMP, the web module and pallemo-host take as a layer's opacity.
inline std::uint8_t opacity_from_percent(double percent) {
  if (!(percent > 0)) return 0;
  if (percent >= 100) return 255;
  return std::uint8_t(percent * 255.0 / 100.0 + 0.5);
}

// An opacity of 0 to 1 as a byte: round(unit × 255), halves up. Krita hands its ops the 8-bit
// opacity divided by 255 as a float, and its own ops scale it back this way.
inline std::uint8_t opacity_from_unit(float unit) {
  if (!(unit > 0)) return 0;
  if (unit >= 1) return 255;
  return std::uint8_t(unit * 255.0f + 0.5f);
}

// a × o / 255 rounded to nearest (255 is odd: there is no tie). At o = 255 the alpha stays.
inline std::uint8_t scale_exact(unsigned a, unsigned o) { return std::uint8_t((a * o + 127u) / 255u); }

// a × m × o / 255² rounded to nearest (255² is odd: there is no tie). The rule of GIMP's layer
// opacity and mask, and of Krita's 8-bit RGBA Normal, which computes it in floats.
inline std::uint8_t scale_exact(unsigned a, unsigned m, unsigned o) {
  return std::uint8_t((a * m * o + 32512u) / 65025u);
}

// Krita's UINT8_MULT3, its integer approximation of a × m × o / 255², which its 8-bit
// grey-alpha Normal uses where a mask is given. Symmetric in its three arguments.
inline std::uint8_t scale_krita_mult3(unsigned a, unsigned m, unsigned o) {
  const unsigned t = a * m * o + 0x7F5Bu;
  return std::uint8_t(((t >> 7) + t) >> 16);
}

// Which of the roundings above a host's alpha takes where a mask is given; without a mask every
// host here rounds exactly.
enum class MaskRounding : std::uint8_t {
  kExact,        // GIMP; Krita's 8-bit RGBA
  kKritaMult3,   // Krita's 8-bit grey-alpha
  kKritaFloat,   // Krita 5.2's 8-bit RGBA, with or without a mask: see scale_krita_float
};

// Krita 5.2's 8-bit RGBA Normal, in float with the opacity as Krita hands it (a painting opacity
// need not be one of the 256 byte values): a × unit, then × (m × 1/255) where a mask is given, in
// that order, rounded to nearest, ties to even (the default rounding mode).
inline std::uint8_t scale_krita_float(unsigned a, float unit, const unsigned *m) {
  float v = float(a);
  v *= unit;
  if (m) v *= float(*m) * (1.0f / 255.0f);
#if defined(__wasm__)
  // (The same rounding: wasm has it as an instruction, and no C library to call for lrint.)
  const long r = long(__builtin_rintf(v));
#else
  const long r = std::lrint(v);
#endif
  return std::uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
}

// A layer's coverage: its opacity byte and the mask rounding of the host it is shown in; for
// kKritaFloat, the opacity as Krita hands it (`unit`, 0 to 1) as well.
struct Coverage {
  std::uint8_t opacity = 255;
  MaskRounding rounding = MaskRounding::kExact;
  float unit = 1.0f;

  // Nothing to fold in where there is no mask: the alpha stays as it is.
  bool whole() const { return rounding == MaskRounding::kKritaFloat ? unit == 1.0f : opacity == 255; }

  // The alpha a at mask value m.
  std::uint8_t apply(unsigned a, unsigned m) const {
    switch (rounding) {
      case MaskRounding::kKritaMult3: return scale_krita_mult3(a, m, opacity);
      case MaskRounding::kKritaFloat: return scale_krita_float(a, unit, &m);
      default: return scale_exact(a, m, opacity);
    }
  }
  // The alpha a where there is no mask.
  std::uint8_t apply(unsigned a) const {
    return rounding == MaskRounding::kKritaFloat ? scale_krita_float(a, unit, nullptr) : scale_exact(a, opacity);
  }
};

// `count` alphas, `step` bytes apart, scaled by `c` in place; `mask` (one byte a pixel, or null)
// gives each pixel's mask value.
inline void apply_coverage(std::uint8_t *alpha, std::ptrdiff_t step, std::uint32_t count, const Coverage &c,
                           const std::uint8_t *mask = nullptr) {
  if (mask) {
    // A loop for each rounding, none deciding the rounding pixel by pixel.
    const unsigned o = c.opacity;
    switch (c.rounding) {
      case MaskRounding::kExact:
        for (std::uint32_t i = 0; i < count; ++i, alpha += step) *alpha = scale_exact(*alpha, mask[i], o);
        break;
      case MaskRounding::kKritaMult3:
        for (std::uint32_t i = 0; i < count; ++i, alpha += step) *alpha = scale_krita_mult3(*alpha, mask[i], o);
        break;
      case MaskRounding::kKritaFloat:
        for (std::uint32_t i = 0; i < count; ++i, alpha += step) {
          const unsigned m = mask[i];
          *alpha = scale_krita_float(*alpha, c.unit, &m);
        }
    }
  } else if (c.rounding == MaskRounding::kKritaFloat) {
    if (c.unit != 1.0f)
      for (std::uint32_t i = 0; i < count; ++i, alpha += step) *alpha = scale_krita_float(*alpha, c.unit, nullptr);
  } else if (c.opacity != 255) {
    const unsigned o = c.opacity;
    for (std::uint32_t i = 0; i < count; ++i, alpha += step) *alpha = scale_exact(*alpha, o);
  }
}

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_COVERAGE_H
