// The luminance of a block of blue-green-red pixels on x86: pmaddubsw multiplies byte pairs by
// their weights and adds them in one step. For the SSSE3, AVX2 and AVX-512 ops alike, which
// supply maddubs and the rest.
#ifndef PALLEMO_COMPOSE_X86_LUMA_H
#define PALLEMO_COMPOSE_X86_LUMA_H

#include <cstdint>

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

// Each 16 bytes of 4-byte pixels regrouped by byte position: the four pixels' first bytes, then
// their second, third and fourth.
constexpr shuffle3::Shuffle quad_control() {
  shuffle3::Shuffle s{};
  for (int q = 0; q < 16; ++q) s.b[q] = static_cast<std::int8_t>(4 * (q % 4) + q / 4);
  return s;
}
template <unsigned kLanes>
inline constexpr shuffle3::Control<kLanes> kQuadControl = shuffle3::repeat<kLanes>(quad_control());

// A block of 4-byte pixels as planes: one byte shuffle a vector, then a 4 x 4 transpose of
// 32-bit lanes (twelve steps, where taking even and odd bytes apart twice takes twenty-four).
// Vector k covers what Ops::load_part<4>(p, k) loads, so the pixels lie in the planes as
// interleave::load_planes puts them.
template <class Ops>
inline typename Ops::Px load_quads(const std::uint8_t *p) {
  using V = typename Ops::V;
  V v[4];
  for (int k = 0; k < 4; ++k) v[k] = Ops::shuffle(Ops::template load_part<4>(p, k), kQuadControl<shuffle3::ShuffleLanes<Ops>::value>);
  const V lo01 = Ops::unpacklo32(v[0], v[1]), lo23 = Ops::unpacklo32(v[2], v[3]);  // first, second bytes
  const V hi01 = Ops::unpackhi32(v[0], v[1]), hi23 = Ops::unpackhi32(v[2], v[3]);  // third, fourth
  typename Ops::Px px{};
  px.c[0] = Ops::unpacklo64(lo01, lo23);
  px.c[1] = Ops::unpackhi64(lo01, lo23);
  px.c[2] = Ops::unpacklo64(hi01, hi23);
  px.after = Ops::unpackhi64(hi01, hi23);
  return px;
}

}  // namespace x86
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_LUMA_H
