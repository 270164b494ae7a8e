// The shared byte-shuffle tables and the moves built on them, run on an ops type that does in
// plain C++ what pshufb, tbl and swizzle do (an index with its top bit set gives 0), with three
// different planes, so that a channel or pixel out of place shows.
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "shuffle3.h"

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

struct EmulatedOps {
  static Bytes16 shuffle(const Bytes16 &v, const pallemo::shuffle3::Shuffle &s) {
    Bytes16 r{};
    for (int i = 0; i < 16; ++i) r[i] = s.b[i] < 0 ? 0 : v[s.b[i] & 15];
    return r;
  }
  static Bytes16 or_(const Bytes16 &a, const Bytes16 &b) {
    Bytes16 r{};
    for (int i = 0; i < 16; ++i) r[i] = std::uint8_t(a[i] | b[i]);
    return r;
  }
};

// 16 blue-green-red pixels, every sample its own value: pixel i's channel c is 1 + 3 i + c.
std::array<Bytes16, 3> packed_pixels() {
  std::array<Bytes16, 3> v{};
  for (int at = 0; at < 48; ++at) v[at / 16][at % 16] = std::uint8_t(1 + at);
  return v;
}

std::uint8_t sample(int pixel, int channel) { return std::uint8_t(1 + 3 * pixel + channel); }

TEST(Shuffle3, SplitGivesEachChannelInPixelOrder) {
  const auto v = packed_pixels();
  Bytes16 c[3];
  pallemo::shuffle3::split<EmulatedOps>(v.data(), c);
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c[ch][i], sample(i, ch)) << "channel " << ch << ", pixel " << i;
}

TEST(Shuffle3, JoinPutsThreeDifferentPlanesBackInPlace) {
  Bytes16 c[3];
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < 16; ++i) c[ch][i] = sample(i, ch);
  Bytes16 v[3];
  pallemo::shuffle3::join<EmulatedOps>(c, v);
  const std::array<Bytes16, 3> joined = {v[0], v[1], v[2]};
  EXPECT_EQ(joined, packed_pixels());
}

// Per-pixel 16-bit values spread over each half of each packed vector: sample s of the packed
// pixels gets the value of pixel s / 3.
TEST(Shuffle3, SpreadGivesEverySampleItsPixelsValue) {
  Bytes16 values[2];  // pixels 0-7 and 8-15, 16-bit little-endian lanes of 0x100 * pixel + 7
  for (int i = 0; i < 16; ++i) {
    values[i / 8][2 * (i % 8)] = 7;
    values[i / 8][2 * (i % 8) + 1] = std::uint8_t(i);
  }
  for (int k = 0; k < 3; ++k)
    for (int h = 0; h < 2; ++h) {
      const Bytes16 r = pallemo::shuffle3::spread<EmulatedOps>(values, k, h);
      for (int w = 0; w < 8; ++w) {
        const int pixel = (16 * k + 8 * h + w) / 3;
        EXPECT_EQ(r[2 * w], 7);
        EXPECT_EQ(r[2 * w + 1], pixel) << "vector " << k << ", half " << h << ", lane " << w;
      }
    }
}

// Blue-green and green-red of each pixel as byte pairs, for pixels 8 h to 8 h + 7.
TEST(Shuffle3, BlueGreenAndGreenRedPairsOfEachHalf) {
  const auto v = packed_pixels();
  for (int h = 0; h < 2; ++h) {
    Bytes16 blue_green, green_red;
    pallemo::shuffle3::pairs<EmulatedOps>(v.data(), h, &blue_green, &green_red);
    for (int w = 0; w < 8; ++w) {
      const int pixel = 8 * h + w;
      EXPECT_EQ(blue_green[2 * w], sample(pixel, 0)) << "half " << h << ", pixel " << pixel;
      EXPECT_EQ(blue_green[2 * w + 1], sample(pixel, 1)) << "half " << h << ", pixel " << pixel;
      EXPECT_EQ(green_red[2 * w], sample(pixel, 1)) << "half " << h << ", pixel " << pixel;
      EXPECT_EQ(green_red[2 * w + 1], sample(pixel, 2)) << "half " << h << ", pixel " << pixel;
    }
  }
}

}  // namespace
