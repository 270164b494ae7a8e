// The luminance of a block of blue-green-red pixels on x86: pmaddubsw multiplies blue and red
// byte pairs by their weights and adds them in one step. For the SSSE3 and AVX2 ops alike, which
// supply maddubs and the rest.
#ifndef PALLEMO_COMPOSE_X86_LUMA_H
#define PALLEMO_COMPOSE_X86_LUMA_H

#include "../shuffle3.h"

namespace pallemo {
namespace x86 {

// (29 b + 150 g + 77 r) >> 8 of one half's 16-bit lanes, from blue and red byte pairs (one
// multiply-add of unsigned bytes by signed weights: at most 27030) and green widened; the sum is
// at most 65280, so it fits 16 unsigned bits.
template <class Ops, class V>
inline V luma16(V blue_red, V g) {
  const V br = Ops::maddubs(blue_red, Ops::splat16(29 | 77 << 8));
  return Ops::template srl16<8>(Ops::add16(br, Ops::mul16(g, Ops::splat16(150))));
}

template <class Ops, class Format>
inline typename Ops::V luma(const typename Ops::Px &px) {
  using V = typename Ops::V;
  if constexpr (Format::bytes == 3) {
    // Straight from the loaded vectors: fewer shuffles than splitting the channels first.
    V br[2], g[2];
    for (int h = 0; h < 2; ++h) shuffle3::blue_red_green<Ops>(px.packed, h, &br[h], &g[h]);
    return Ops::narrow16(luma16<Ops>(br[0], g[0]), luma16<Ops>(br[1], g[1]));
  } else {
    return Ops::narrow16(luma16<Ops>(Ops::unpacklo8(px.c[0], px.c[2]), Ops::widen_lo(px.c[1])),
                         luma16<Ops>(Ops::unpackhi8(px.c[0], px.c[2]), Ops::widen_hi(px.c[1])));
  }
}

}  // namespace x86
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_LUMA_H
