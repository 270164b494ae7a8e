// Whole images in memory, as the demo draws them, and their reading and writing as PNG files.
#ifndef PALLEMO_HOST_IMAGE_H
#define PALLEMO_HOST_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace pallemo_host {

// Pixels in PNG order, 8 bits a channel, rows packed: 1 grey, 2 grey-alpha, 3 RGB, 4 RGBA.
struct Image {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;

  std::size_t pixel_count() const { return std::size_t(width) * height; }
};

Image make_image(std::uint32_t width, std::uint32_t height, int channels);

// Reads any PNG whole: palettes, low bit depths and transparency chunks expanded, 16-bit
// channels scaled to 8. On failure returns false with a one-line reason.
bool read_png(const std::string &path, Image &image, std::string &error);

// Writes `image` at zlib's `level`, whole or not at all (see OutputFile).
bool write_png(const std::string &path, const Image &image, int level, std::string &error);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_IMAGE_H
