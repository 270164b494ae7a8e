// Images as pallemo-host reads and writes them, and their conversion to and from the module's
// pixel layouts.
#ifndef PALLEMO_HOST_IMAGE_H
#define PALLEMO_HOST_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace pallemo_host {

// 8-bit samples in PNG order, rows packed: 1 grey, 2 grey+alpha, 3 red-green-blue, 4 RGBA.
struct Image {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;

  bool colour() const { return channels >= 3; }
  bool has_alpha() const { return channels == 2 || channels == 4; }
  std::size_t pixel_count() const { return std::size_t(width) * height; }
};

Image make_image(std::uint32_t width, std::uint32_t height, int channels);

// Reads any PNG as 8-bit samples: palette, low bit depths and transparency chunks are expanded,
// 16-bit samples scaled, interlaced files read. On failure returns false with a one-line reason.
bool read_png(const std::string &path, Image &image, std::string &error);

// How write_png compresses: zlib's level 0 to 9 (6, libpng's default, unless told), on how many
// threads.
struct PngWriteOptions {
  int level = 6;
  unsigned threads = 1;
};

// Writes `image` to `path` through a temporary file beside it, renamed into place only once it
// is complete: a failed write never leaves a partial or overwritten file.
bool write_png(const std::string &path, const Image &image, std::string &error,
               const PngWriteOptions &options = {});

// The image's pixels in the module's layout: `samples` (1 grey, 3 blue-green-red) per pixel, and
// after them one alpha byte when `with_alpha` (255 where the image has none). Grey widens to
// three equal samples.
std::vector<std::uint8_t> to_module_layout(const Image &image, int samples, bool with_alpha);

// One alpha byte per pixel: the image's alpha channel, or 255 throughout.
std::vector<std::uint8_t> alpha_plane(const Image &image);

// The inverse: pixels of `samples` (+1 alpha) bytes back into an image in PNG order.
Image from_module_layout(const std::vector<std::uint8_t> &bytes, std::uint32_t width,
                         std::uint32_t height, int samples, bool with_alpha);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_IMAGE_H
