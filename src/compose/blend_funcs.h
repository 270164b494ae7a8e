// The blend functions, one row each of kBlendFuncTable: its key and display name (the catalogue),
// its per-pixel formulas for grey and blue-green-red pixels (pixel.h: the scalar kernels, and
// every vector kernel's leftover pixels), and its vector block (fast::Vector<func>, fast_body.h).
// Everything is derived from the table: the catalogue the module exports, which func_index a
// call may take, the scalar kernel table and every kernel set's [func] rows. The enum lists the
// same functions in the same order, which the static_asserts below hold it to, and a row without
// a vector block does not compile into any kernel set.
//
// The table lives in every file that includes it, with that file's own copies of the formulas
// (pixel.h's are static): a file built with an ISA's flags never hands its copies to another.
#ifndef PALLEMO_COMPOSE_BLEND_FUNCS_H
#define PALLEMO_COMPOSE_BLEND_FUNCS_H

#include <cstddef>
#include <cstdint>

#include "pixel.h"

namespace pallemo {

// Blend functions by catalogue index: the func_index the compositing exports take.
enum BlendFunc : std::int32_t { kFuncNiti = 0, kFuncGray = 1 };

// A blend formula on one pixel: blend(canvas, layer, alpha); merge(out, upper, lower, upper
// alpha, lower alpha).
using BlendPx = void (*)(std::uint8_t *, const std::uint8_t *, std::uint32_t);
using MergePx = void (*)(std::uint8_t *, const std::uint8_t *, const std::uint8_t *, std::uint32_t, std::uint32_t);

// Channel slots of the formulas and the scalar kernels: 0 grey, 1 blue-green-red.
constexpr int kChannelSlots = 2;

struct BlendFuncInfo {
  BlendFunc func;
  const char *key;   // lower-case ASCII, not a decimal number (hosts read those as an index)
  const char *name;  // display name, Shift_JIS (code page 932)
  BlendPx blend[kChannelSlots];
  MergePx merge[kChannelSlots];
};

constexpr BlendFuncInfo kBlendFuncTable[] = {
    // "二値化（修正版）": binarization (revised version), full-width parentheses.
    {kFuncNiti,
     "niti",
     "\x93\xF1" "\x92\x6C" "\x89\xBB" "\x81\x69" "\x8F\x43" "\x90\xB3" "\x94\xC5" "\x81\x6A",
     {blend_niti_mono_px, blend_niti_bgr_px},
     {merge_niti_mono_px, merge_niti_bgr_px}},
    // "グレースケール化": conversion to greyscale.
    {kFuncGray,
     "gray",
     "\x83\x4F" "\x83\x8C" "\x81\x5B" "\x83\x58" "\x83\x50" "\x81\x5B" "\x83\x8B" "\x89\xBB",
     {blend_gray_mono_px, blend_gray_bgr_px},
     {merge_gray_mono_px, merge_gray_bgr_px}},
};
constexpr std::int32_t kBlendFuncCount = std::int32_t(sizeof kBlendFuncTable / sizeof kBlendFuncTable[0]);

// Whether func_index names a blend function; only such a call touches memory.
constexpr bool offered_func(std::int32_t func_index) { return func_index >= 0 && func_index < kBlendFuncCount; }
constexpr const BlendFuncInfo &blend_func_info(std::int32_t func_index) { return kBlendFuncTable[func_index]; }

namespace blend_funcs_check {

constexpr bool same_text(const char *a, const char *b) {
  for (; *a || *b; ++a, ++b)
    if (*a != *b) return false;
  return true;
}

constexpr bool key_well_formed(const char *key) {
  bool digits_only = true;
  if (!*key) return false;
  for (const char *p = key; *p; ++p) {
    const bool lower = *p >= 'a' && *p <= 'z', digit = *p >= '0' && *p <= '9';
    if (!lower && !digit && *p != '-') return false;
    digits_only = digits_only && digit;
  }
  return !digits_only;
}

constexpr bool table_in_order() {
  for (std::int32_t i = 0; i < kBlendFuncCount; ++i)
    if (kBlendFuncTable[i].func != BlendFunc(i)) return false;
  return true;
}

constexpr bool rows_whole() {
  for (const BlendFuncInfo &f : kBlendFuncTable) {
    if (!key_well_formed(f.key) || !f.name || !*f.name) return false;
    for (int c = 0; c < kChannelSlots; ++c)
      if (!f.blend[c] || !f.merge[c]) return false;
  }
  return true;
}

constexpr bool keys_distinct() {
  for (std::int32_t i = 0; i < kBlendFuncCount; ++i)
    for (std::int32_t j = 0; j < i; ++j)
      if (same_text(kBlendFuncTable[i].key, kBlendFuncTable[j].key)) return false;
  return true;
}

}  // namespace blend_funcs_check

static_assert(blend_funcs_check::table_in_order(), "kBlendFuncTable lists every function of the enum, in its order");
static_assert(blend_funcs_check::rows_whole(),
              "every row has a key of lower-case ASCII that is not a number, a name and all four formulas");
static_assert(blend_funcs_check::keys_distinct(), "every key names one function");

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_BLEND_FUNCS_H
