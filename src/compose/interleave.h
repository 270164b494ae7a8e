// Pixels of 1, 2 and 4 bytes taken apart into planes and planes interleaved back, with unpack and
// pack steps: for ISAs without interleaving loads and stores (x86, WebAssembly).
//
// The ops type supplies load_part<kBytes>(p, k) and store_part<kBytes>(p, k, v), the k-th vector
// of a block of kBytes-byte pixels, and the unpacks: unpacklo8 / unpackhi8 interleave the low
// and high halves of the bytes (of each 16-byte lane, on a wider ISA), unpacklo16 / unpackhi16
// those of the 16-bit lanes; narrow16 packs 16-bit lanes of two vectors into bytes, saturating.
#ifndef PALLEMO_COMPOSE_INTERLEAVE_H
#define PALLEMO_COMPOSE_INTERLEAVE_H

#include <cstdint>

namespace pallemo {
namespace interleave {

// Even and odd bytes of two vectors, in order.
template <class Ops, class V>
inline V evens(V a, V b) {
  const V low = Ops::splat16(0x00ff);
  return Ops::narrow16(Ops::and_(a, low), Ops::and_(b, low));
}
template <class Ops, class V>
inline V odds(V a, V b) {
  return Ops::narrow16(Ops::template srl16<8>(a), Ops::template srl16<8>(b));
}

// A block of 1-, 2- or 4-byte pixels as planes: the samples, and the byte after them.
template <class Ops, unsigned kSamples, unsigned kBytes>
inline typename Ops::Px load_planes(const std::uint8_t *p) {
  using V = typename Ops::V;
  typename Ops::Px px{};
  if constexpr (kBytes == 1) {
    px.c[0] = Ops::template load_part<1>(p, 0);
  } else if constexpr (kBytes == 2) {
    const V v0 = Ops::template load_part<2>(p, 0), v1 = Ops::template load_part<2>(p, 1);
    px.c[0] = evens<Ops>(v0, v1);
    px.after = odds<Ops>(v0, v1);
  } else {
    static_assert(kBytes == 4 && kSamples == 3, "1, 2 or 4 bytes a pixel");
    V v[4];
    for (int k = 0; k < 4; ++k) v[k] = Ops::template load_part<4>(p, k);
    const V e0 = evens<Ops>(v[0], v[1]), e1 = evens<Ops>(v[2], v[3]);  // blue, red
    const V o0 = odds<Ops>(v[0], v[1]), o1 = odds<Ops>(v[2], v[3]);    // green, fourth byte
    px.c[0] = evens<Ops>(e0, e1);
    px.c[1] = evens<Ops>(o0, o1);
    px.c[2] = odds<Ops>(e0, e1);
    px.after = odds<Ops>(o0, o1);
  }
  return px;
}

// Four planes interleaved into 4-byte pixels.
template <class Ops, class V>
inline void store_quads(std::uint8_t *p, V b, V g, V r, V a) {
  const V bg_lo = Ops::unpacklo8(b, g), bg_hi = Ops::unpackhi8(b, g);
  const V ra_lo = Ops::unpacklo8(r, a), ra_hi = Ops::unpackhi8(r, a);
  Ops::template store_part<4>(p, 0, Ops::unpacklo16(bg_lo, ra_lo));
  Ops::template store_part<4>(p, 1, Ops::unpackhi16(bg_lo, ra_lo));
  Ops::template store_part<4>(p, 2, Ops::unpacklo16(bg_hi, ra_hi));
  Ops::template store_part<4>(p, 3, Ops::unpackhi16(bg_hi, ra_hi));
}

// Two planes interleaved into 2-byte pixels.
template <class Ops, class V>
inline void store_pairs(std::uint8_t *p, V v, V a) {
  Ops::template store_part<2>(p, 0, Ops::unpacklo8(v, a));
  Ops::template store_part<2>(p, 1, Ops::unpackhi8(v, a));
}

}  // namespace interleave
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_INTERLEAVE_H
