// Writes a PNG's pixels again with libpng at its defaults (all filters by least sum, zlib level
// 6): the size to compare pallemo-host's output with.
#include <png.h>

#include <cstdio>
#include <string>

#include "image.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pallemo_libpng_resave IN.png OUT.png\n");
    return 2;
  }
  pallemo_host::Image image;
  std::string error;
  if (!pallemo_host::read_png(argv[1], image, error)) {
    std::fprintf(stderr, "pallemo_libpng_resave: %s\n", error.c_str());
    return 1;
  }
  std::FILE *file = std::fopen(argv[2], "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!file || !info || setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "pallemo_libpng_resave: cannot write %s\n", argv[2]);
    return 1;
  }
  static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                              PNG_COLOR_TYPE_RGB_ALPHA};
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, 8, types[image.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t(image.width) * std::size_t(image.channels);
  for (std::uint32_t y = 0; y < image.height; ++y) png_write_row(png, image.pixels.data() + stride * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 ? 0 : 1;
}
