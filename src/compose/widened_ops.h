// Arithmetic that an instruction set without widening instructions builds from its own: widening
// byte products and sums through the unpack-style widenings, and 16-bit lanes below 256 kept as
// they are. A base that an ops type derives from, naming itself; everything it calls is the ops
// type's, which may replace any of it with an instruction of its own. (Vector types go in as
// deduced arguments only: as explicit template arguments compilers drop their attributes.)
#ifndef PALLEMO_COMPOSE_WIDENED_OPS_H
#define PALLEMO_COMPOSE_WIDENED_OPS_H

namespace pallemo {

// Both halves' 16-bit lanes of a vector of bytes, kept as they are.
template <class V>
struct Halves {
  V h[2];
};

template <class Ops>
struct WidenedOps {
  template <class V>
  static V widen(V v, int h) { return h ? Ops::widen_hi(v) : Ops::widen_lo(v); }
  template <class V>
  static V mull8(V a, V b, int h) { return Ops::mul16(widen(a, h), widen(b, h)); }
  template <class V>
  static V mlal8(V c, V a, V b, int h) { return Ops::add16(c, mull8(a, b, h)); }
  // 16-bit lanes below 256, kept as they are: a byte is widened to meet them.
  template <class V>
  static Halves<V> small(V lo, V hi) { return {{lo, hi}}; }
  template <class V>
  static V mul_small(V a, const Halves<V> &k, int h) { return Ops::mul16(widen(a, h), k.h[h]); }
  template <class V>
  static V mlal_small(V c, V a, const Halves<V> &k, int h) { return Ops::add16(c, mul_small(a, k, h)); }
  template <class V>
  static V addl16(V a, V b, int q) {
    return Ops::add32(q ? Ops::widen32_hi(a) : Ops::widen32_lo(a), q ? Ops::widen32_hi(b) : Ops::widen32_lo(b));
  }
  template <class V>
  static V div255_up_narrow(V lo, V hi) { return Ops::narrow16(Ops::div255_up(lo), Ops::div255_up(hi)); }
};

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_WIDENED_OPS_H
