// Byte-shuffle controls that move 16 blue-green-red pixels (48 bytes in three vectors) to one
// vector per channel and back, for pshufb. An entry of 0x80 makes the shuffle write 0, so the
// three shuffles of one result are simply or-ed together.
#ifndef PALLEMO_COMPOSE_X86_SHUFFLE3_H
#define PALLEMO_COMPOSE_X86_SHUFFLE3_H

#include <cstdint>

namespace pallemo {
namespace x86 {

struct Shuffle {
  alignas(16) std::int8_t b[16];
};

// Channel c of the 16 pixels, taking from input vector k what lies in it.
constexpr Shuffle split3_control(int c, int k) {
  Shuffle s{};
  for (int pos = 0; pos < 16; ++pos) {
    const int at = 3 * pos + c;
    s.b[pos] = static_cast<std::int8_t>(at / 16 == k ? at % 16 : 0x80);
  }
  return s;
}

// Output vector k of the interleaved pixels, taking what belongs there from channel c's vector.
constexpr Shuffle join3_control(int c, int k) {
  Shuffle s{};
  for (int q = 0; q < 16; ++q) {
    const int at = 16 * k + q;
    s.b[q] = static_cast<std::int8_t>(at % 3 == c ? at / 3 : 0x80);
  }
  return s;
}

// [c][k]: control for channel c and vector k.
struct Shuffles3 {
  Shuffle split[3][3], join[3][3];
};

constexpr Shuffles3 make_shuffles3() {
  Shuffles3 t{};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) {
      t.split[c][k] = split3_control(c, k);
      t.join[c][k] = join3_control(c, k);
    }
  return t;
}

}  // namespace x86
}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_X86_SHUFFLE3_H
