// The luminance of a block of blue-green-red pixels on x86: pmaddubsw multiplies byte pairs by
// their weights and adds them in one step. For the SSSE3, AVX2 and AVX-512 ops alike, which
// supply maddubs and the rest.
#ifndef PALLEMO_COMPOSE_X86_LUMA_H
#define PALLEMO_COMPOSE_X86_LUMA_H

#include "../shuffle3.h"

namespace pallemo {
namespace x86 {

// (29 b + 150 g + 77 r) >> 8 of one half's 16-bit lanes, from blue-green and green-red byte
// pairs: 150 does not fit a signed byte, so green's weight is split, 29 b + 99 g and 51 g + 77 r,
// two multiply-adds of unsigned bytes by signed weights that each stay within 128 x 255 = 32640
// (no saturation). Their sum is at most 65280, so it fits 16 unsigned bits. (A multiply by 150
// instead is what GCC turns into five shifts and adds.)
template <class Ops, class V>
inline V luma16(V blue_green, V green_red) {
  const V bg = Ops::maddubs(blue_green, Ops::splat16(29 | 99 << 8));
  const V gr = Ops::maddubs(green_red, Ops::splat16(51 | 77 << 8));
  return Ops::template srl16<8>(Ops::add16(bg, gr));
}

template <class Ops, class Format>
inline typename Ops::V luma(const typename Ops::Px &px) {
  using V = typename Ops::V;
  if constexpr (Format::bytes == 3 && Ops::kPackedLuma) {
    // Straight from the loaded vectors: fewer shuffles than splitting the channels first.
    V bg[2], gr[2];
    for (int h = 0; h < 2; ++h) shuffle3::pairs<Ops>(px.packed, h, &bg[h], &gr[h]);
    return Ops::narrow16(luma16<Ops>(bg[0], gr[0]), luma16<Ops>(bg[1], gr[1]));
  } else {
    return Ops::narrow16(luma16<Ops>(Ops::unpacklo8(px.c[0], px.c[1]), Ops::unpacklo8(px.c[1], px.c[2])),
                         luma16<Ops>(Ops::unpackhi8(px.c[0], px.c[1]), Ops::unpackhi8(px.c[1], px.c[2])));
  }
}

}  // namespace x86
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_LUMA_H
