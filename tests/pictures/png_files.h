// PNG files for the end-to-end tests, written and read with libpng directly, independent of
// pallemo-host's own reading and writing.
#ifndef PALLEMO_TESTS_PNG_FILES_H
#define PALLEMO_TESTS_PNG_FILES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pngfiles {

// An image as PNG stores it: `channels` samples a pixel in PNG order (grey; grey, alpha; red,
// green, blue; RGBA), 8-bit.
struct Picture {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<std::uint8_t> samples;
  const std::uint8_t *at(std::uint32_t x, std::uint32_t y) const {
    return &samples[(std::size_t(y) * width + x) * std::size_t(channels)];
  }
};

// How a picture is encoded on disk.
struct Encoding {
  int bit_depth = 8;        // 1, 2, 4 (grey only), 8 or 16 (each 8-bit value v stored as v * 257)
  bool palette = false;     // at most 256 colours; alpha, where the picture has it, in tRNS
  bool interlaced = false;  // Adam7
};

// Writes `p`; for bit depths below 8 the samples must already be multiples of 255 / (2^depth - 1).
void write(const std::string &path, const Picture &p, Encoding e = {});

// Reads an 8-bit, non-palette PNG as pallemo-host writes them.
Picture read(const std::string &path);

// Writes a PNG of 8-bit `channels` a row at a time, row(y, bytes) filling each: pictures too
// large to hold. Sub filter and zlib level 1, for speed.
void write_rows(const std::string &path, std::uint32_t width, std::uint32_t height, int channels,
                const std::function<void(std::uint32_t, std::uint8_t *)> &row);

// Reads a PNG written as pallemo-host writes them a row at a time, handing each to check(y, bytes).
void read_rows(const std::string &path, std::uint32_t &width, std::uint32_t &height, int &channels,
               const std::function<void(std::uint32_t, const std::uint8_t *)> &check);

}  // namespace pngfiles

#endif  // PALLEMO_TESTS_PNG_FILES_H
