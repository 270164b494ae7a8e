// Byte-shuffle controls that move 16 blue-green-red pixels (48 bytes in three vectors) to one
// vector per channel and back, and the moves built from them. An entry with its top bit set
// makes the shuffle write 0 (x86 pshufb, Arm tbl and WebAssembly swizzle all do), so the
// shuffles of one result are simply or-ed together.
//
// The moves take any ops type with shuffle(v, control) and or_. A control is 16 bytes, which an
// ISA with wider vectors applies to each 16-byte lane; such an ops type may set kShuffleLanes to
// its lanes a vector, and then gets each control repeated that many times, so that it loads one
// whole vector of them (GCC builds a 16-byte constant broadcast to 32 bytes with a vinserti128
// at each use, a shuffle of its own).
#ifndef PALLEMO_COMPOSE_SHUFFLE3_H
#define PALLEMO_COMPOSE_SHUFFLE3_H

#include <cstdint>

namespace pallemo {
namespace shuffle3 {

// One control, repeated for kLanes 16-byte lanes.
template <unsigned kLanes>
struct Control {
  alignas(16 * kLanes) std::int8_t b[16 * kLanes];
};
using Shuffle = Control<1>;

template <unsigned kLanes>
constexpr Control<kLanes> repeat(const Shuffle &s) {
  Control<kLanes> c{};
  for (unsigned i = 0; i < 16 * kLanes; ++i) c.b[i] = s.b[i % 16];
  return c;
}

// Channel c of the 16 pixels, taking from input vector k what lies in it.
constexpr Shuffle split_control(int c, int k) {
  Shuffle s{};
  for (int pos = 0; pos < 16; ++pos) {
    const int at = 3 * pos + c;
    s.b[pos] = static_cast<std::int8_t>(at / 16 == k ? at % 16 : 0x80);
  }
  return s;
}

// Output vector k of the interleaved pixels, taking what belongs there from channel c's vector.
constexpr Shuffle join_control(int c, int k) {
  Shuffle s{};
  for (int q = 0; q < 16; ++q) {
    const int at = 16 * k + q;
    s.b[q] = static_cast<std::int8_t>(at % 3 == c ? at / 3 : 0x80);
  }
  return s;
}

// Half h of interleaved vector k (its samples 16 k + 8 h to 16 k + 8 h + 7) as 16-bit lanes,
// each taking the 16-bit value of its pixel from a vector of 8 pixels' values: pixels 0-7 for
// the first three halves, 8-15 for the last three.
constexpr Shuffle spread_control(int k, int h) {
  Shuffle s{};
  for (int w = 0; w < 8; ++w) {
    const int pixel = (16 * k + 8 * h + w) / 3 - (2 * k + h >= 3 ? 8 : 0);
    s.b[2 * w] = static_cast<std::int8_t>(2 * pixel);
    s.b[2 * w + 1] = static_cast<std::int8_t>(2 * pixel + 1);
  }
  return s;
}

// Pixels 8 h to 8 h + 7 as 16-bit lanes of (low byte, high byte) = (channel lo, channel hi),
// hi -1 for a zero high byte, taking what lies in input vector k.
constexpr Shuffle pair_control(int h, int k, int lo, int hi) {
  Shuffle s{};
  for (int w = 0; w < 8; ++w)
    for (int half = 0; half < 2; ++half) {
      const int c = half ? hi : lo, at = 3 * (8 * h + w) + c;
      s.b[2 * w + half] = static_cast<std::int8_t>(c >= 0 && at / 16 == k ? at % 16 : 0x80);
    }
  return s;
}

// Interleaved vector k of 16 pixels whose three samples are each the pixel's byte of one vector.
constexpr Shuffle grey_control(int k) {
  Shuffle s{};
  for (int q = 0; q < 16; ++q) s.b[q] = static_cast<std::int8_t>((16 * k + q) / 3);
  return s;
}

// [c][k]: control for channel c and vector k; spread[k][h] for half h of vector k; blue_green
// and green_red[h][j] for half h from the j-th of the two vectors that hold it (h and h + 1);
// grey[k] for vector k.
template <unsigned kLanes>
struct Tables {
  Control<kLanes> split[3][3], join[3][3], spread[3][2], blue_green[2][2], green_red[2][2], grey[3];
};

template <unsigned kLanes>
constexpr Tables<kLanes> make_tables() {
  Tables<kLanes> t{};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) {
      t.split[c][k] = repeat<kLanes>(split_control(c, k));
      t.join[c][k] = repeat<kLanes>(join_control(c, k));
    }
  for (int k = 0; k < 3; ++k) {
    for (int h = 0; h < 2; ++h) t.spread[k][h] = repeat<kLanes>(spread_control(k, h));
    t.grey[k] = repeat<kLanes>(grey_control(k));
  }
  for (int h = 0; h < 2; ++h)
    for (int j = 0; j < 2; ++j) {
      t.blue_green[h][j] = repeat<kLanes>(pair_control(h, h + j, 0, 1));
      t.green_red[h][j] = repeat<kLanes>(pair_control(h, h + j, 1, 2));
    }
  return t;
}

template <unsigned kLanes>
inline constexpr Tables<kLanes> kTablesOf = make_tables<kLanes>();

// The lanes an ops type's controls are repeated for: Ops::kShuffleLanes, or 1.
template <class Ops, class = void>
struct ShuffleLanes {
  static constexpr unsigned value = 1;
};
template <class Ops>
struct ShuffleLanes<Ops, decltype(void(Ops::kShuffleLanes))> {
  static constexpr unsigned value = Ops::kShuffleLanes;
};

// The tables as an ops type's shuffle takes them.
template <class Ops>
constexpr const Tables<ShuffleLanes<Ops>::value> &tables() {
  return kTablesOf<ShuffleLanes<Ops>::value>;
}

// 16 blue-green-red pixels in three vectors to one vector per channel.
template <class Ops, class V>
inline void split(const V *v, V *c) {
  constexpr auto &kTables = tables<Ops>();
  for (int k = 0; k < 3; ++k)
    c[k] = Ops::or_(Ops::or_(Ops::shuffle(v[0], kTables.split[k][0]), Ops::shuffle(v[1], kTables.split[k][1])),
                    Ops::shuffle(v[2], kTables.split[k][2]));
}

// One vector per channel back to 16 interleaved pixels in three vectors.
template <class Ops, class V>
inline void join(const V *c, V *v) {
  constexpr auto &kTables = tables<Ops>();
  for (int k = 0; k < 3; ++k)
    v[k] = Ops::or_(Ops::or_(Ops::shuffle(c[0], kTables.join[0][k]), Ops::shuffle(c[1], kTables.join[1][k])),
                    Ops::shuffle(c[2], kTables.join[2][k]));
}

// Per-pixel 16-bit values (v[0] pixels 0-7, v[1] pixels 8-15) spread over half h of interleaved
// vector k, one value a sample.
template <class Ops, class V>
inline V spread(const V *v, int k, int h) {
  return Ops::shuffle(v[2 * k + h >= 3 ? 1 : 0], tables<Ops>().spread[k][h]);
}

// Half h of 16 blue-green-red pixels in three vectors as blue-green and as green-red byte pairs.
template <class Ops, class V>
inline void pairs(const V *v, int h, V *blue_green, V *green_red) {
  constexpr auto &kTables = tables<Ops>();
  *blue_green = Ops::or_(Ops::shuffle(v[h], kTables.blue_green[h][0]), Ops::shuffle(v[h + 1], kTables.blue_green[h][1]));
  *green_red = Ops::or_(Ops::shuffle(v[h], kTables.green_red[h][0]), Ops::shuffle(v[h + 1], kTables.green_red[h][1]));
}

// Vector k of 16 interleaved pixels whose samples are each the pixel's byte of v.
template <class Ops, class V>
inline V grey(V v, int k) {
  return Ops::shuffle(v, tables<Ops>().grey[k]);
}

}  // namespace shuffle3
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_SHUFFLE3_H
