#include "png_files.h"

#include <png.h>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace pngfiles {
namespace {

int colour_type(int channels) {
  const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  return types[channels - 1];
}

struct File {
  explicit File(const std::string &path, const char *mode) : f(std::fopen(path.c_str(), mode)) {
    if (!f) throw std::runtime_error("cannot open " + path);
  }
  ~File() { std::fclose(f); }
  FILE *f;
};

}  // namespace

void write(const std::string &path, const Picture &p, Encoding e) {
  File file(path, "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file.f);

  const std::size_t n = std::size_t(p.width) * p.height;
  std::vector<std::vector<std::uint8_t>> rows(p.height);
  if (e.palette) {
    // One palette entry per distinct colour, rows of indices.
    std::map<std::vector<std::uint8_t>, std::uint8_t> index;
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<std::uint8_t> c(p.samples.begin() + long(i * std::size_t(p.channels)),
                                        p.samples.begin() + long((i + 1) * std::size_t(p.channels)));
      if (index.emplace(c, std::uint8_t(colours.size())).second) {
        colours.push_back(p.channels <= 2 ? png_color{c[0], c[0], c[0]} : png_color{c[0], c[1], c[2]});
        alphas.push_back(p.channels == 2 || p.channels == 4 ? c.back() : 255);
      }
    }
    png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_PALETTE,
                 e.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, colours.data(), int(colours.size()));
    if (p.channels == 2 || p.channels == 4) png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
    for (std::uint32_t y = 0; y < p.height; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const std::uint8_t *s = p.at(x, y);
        rows[y].push_back(index.at(std::vector<std::uint8_t>(s, s + p.channels)));
      }
  } else {
    png_set_IHDR(png, info, p.width, p.height, e.bit_depth, colour_type(p.channels),
                 e.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const int max = (1 << std::min(e.bit_depth, 8)) - 1;
    for (std::uint32_t y = 0; y < p.height; ++y) {
      std::vector<std::uint8_t> &row = rows[y];
      unsigned bits = 0, filled = 0;
      for (std::uint32_t i = 0; i < p.width * std::uint32_t(p.channels); ++i) {
        const std::uint8_t v = p.samples[std::size_t(y) * p.width * std::size_t(p.channels) + i];
        if (e.bit_depth == 16) {
          row.push_back(v);  // v * 257: the same byte twice, big-endian
          row.push_back(v);
        } else if (e.bit_depth == 8) {
          row.push_back(v);
        } else {  // pack from the most significant bits
          bits = (bits << e.bit_depth) | unsigned(v / (255 / max));
          filled += unsigned(e.bit_depth);
          if (filled == 8) {
            row.push_back(std::uint8_t(bits));
            bits = filled = 0;
          }
        }
      }
      if (filled) row.push_back(std::uint8_t(bits << (8 - filled)));
    }
  }
  png_write_info(png, info);
  std::vector<png_bytep> pointers;
  for (auto &r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

Picture read(const std::string &path) {
  File file(path, "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file.f);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE)
    throw std::runtime_error(path + ": not an 8-bit grey or colour PNG");
  Picture p;
  p.width = png_get_image_width(png, info);
  p.height = png_get_image_height(png, info);
  p.channels = png_get_channels(png, info);
  p.samples.resize(std::size_t(p.width) * p.height * std::size_t(p.channels));
  std::vector<png_bytep> rows(p.height);
  for (std::uint32_t y = 0; y < p.height; ++y)
    rows[y] = &p.samples[std::size_t(y) * p.width * std::size_t(p.channels)];
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return p;
}

void write_rows(const std::string &path, std::uint32_t width, std::uint32_t height, int channels,
                const std::function<void(std::uint32_t, std::uint8_t *)> &row) {
  File file(path, "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file.f);
  png_set_IHDR(png, info, width, height, 8, colour_type(channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(channels));
  for (std::uint32_t y = 0; y < height; ++y) {
    row(y, bytes.data());
    png_write_row(png, bytes.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

void read_rows(const std::string &path, std::uint32_t &width, std::uint32_t &height, int &channels,
               const std::function<void(std::uint32_t, const std::uint8_t *)> &check) {
  File file(path, "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file.f);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
    throw std::runtime_error(path + ": not an 8-bit, non-interlaced PNG");
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  channels = png_get_channels(png, info);
  std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(channels));
  for (std::uint32_t y = 0; y < height; ++y) {
    png_read_row(png, bytes.data(), nullptr);
    check(y, bytes.data());
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

}  // namespace pngfiles
