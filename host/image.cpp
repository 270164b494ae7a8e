#include "image.h"

#include "png_encoder.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pallemo_host {

Image make_image(std::uint32_t width, std::uint32_t height, int channels) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels.assign(image.pixel_count() * std::size_t(channels), 0);
  return image;
}

namespace {

// libpng reports errors through a callback that must not return: the message is kept here and
// control goes back to the setjmp in the reading or writing function.
struct PngErrors {
  std::string message;
};

void on_png_error(png_structp png, png_const_charp message) {
  static_cast<PngErrors *>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Images larger than this are refused before any memory is taken for them.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

std::string describe_errno(const std::string &path) { return path + ": " + std::strerror(errno); }

}  // namespace

bool read_png(const std::string &path, Image &image, std::string &error) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = describe_errno(path);
    return false;
  }
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    std::fclose(file);
    error = path + ": not a PNG file";
    return false;
  }

  PngErrors errors;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, on_png_error,
                                           on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(file);
    error = path + ": out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    error = path + ": damaged or truncated PNG (" + errors.message + ")";
    return false;
  }
  png_init_io(png, file);
  png_set_sig_bytes(png, sizeof signature);
  png_read_info(png, info);

  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  if (std::uint64_t(width) * height > kMaxPixels) png_error(png, "image too large");
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to an alpha channel
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  image = make_image(width, height, png_get_channels(png, info));
  const std::size_t row_bytes = std::size_t(width) * std::size_t(image.channels);
  if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected row layout");
  rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.pixels.data() + y * row_bytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
}

bool write_png(const std::string &path, const Image &image, std::string &error,
               const PngWriteOptions &options) {
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    error = describe_errno(path);
    return false;
  }
  // mkstemp creates the file for its owner alone; give it the mode a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE *file = fdopen(fd, "wb");
  if (!file) {
    error = describe_errno(path);
    ::close(fd);
    std::remove(temp.c_str());
    return false;
  }
  std::string reason;
  const bool written = encode_png(file, image, options, reason);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = path + ": cannot write (" + (written ? std::strerror(errno) : reason) + ")";
    std::remove(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = describe_errno(path);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

std::vector<std::uint8_t> to_module_layout(const Image &image, int samples, bool with_alpha) {
  const std::size_t in = std::size_t(image.channels);
  const std::size_t out = std::size_t(samples) + (with_alpha ? 1 : 0);
  std::vector<std::uint8_t> bytes(image.pixel_count() * out);
  for (std::size_t i = 0; i < image.pixel_count(); ++i) {
    const std::uint8_t *p = &image.pixels[i * in];
    std::uint8_t *q = &bytes[i * out];
    if (samples == 1) {
      q[0] = p[0];
    } else if (image.colour()) {
      q[0] = p[2];  // blue
      q[1] = p[1];  // green
      q[2] = p[0];  // red
    } else {
      q[0] = q[1] = q[2] = p[0];
    }
    if (with_alpha) q[samples] = image.has_alpha() ? p[in - 1] : 255;
  }
  return bytes;
}

std::vector<std::uint8_t> alpha_plane(const Image &image) {
  std::vector<std::uint8_t> alpha(image.pixel_count(), 255);
  if (image.has_alpha())
    for (std::size_t i = 0; i < alpha.size(); ++i)
      alpha[i] = image.pixels[i * std::size_t(image.channels) + std::size_t(image.channels) - 1];
  return alpha;
}

Image from_module_layout(const std::vector<std::uint8_t> &bytes, std::uint32_t width,
                         std::uint32_t height, int samples, bool with_alpha) {
  Image image = make_image(width, height, samples + (with_alpha ? 1 : 0));
  const std::size_t n = std::size_t(image.channels);
  for (std::size_t i = 0; i < image.pixel_count(); ++i) {
    const std::uint8_t *q = &bytes[i * n];
    std::uint8_t *p = &image.pixels[i * n];
    if (samples == 3) {
      p[0] = q[2];
      p[1] = q[1];
      p[2] = q[0];
    } else {
      p[0] = q[0];
    }
    if (with_alpha) p[samples] = q[samples];
  }
  return image;
}

}  // namespace pallemo_host
