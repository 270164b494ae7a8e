// Writes the pictures pallemo-host's benchmark composites, of the size asked: canvas.png (RGB,
// a landscape with grain), layer.png (RGBA strokes under an alpha ramp) and lower.png (RGBA,
// the landscape fading out), at zlib's LEVEL (default 6). The same bytes on every run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo.h"
#include "image.h"

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: pallemo_pictures WIDTH HEIGHT DIR [LEVEL]\n");
    return 2;
  }
  const auto width = std::uint32_t(std::strtoul(argv[1], nullptr, 10));
  const auto height = std::uint32_t(std::strtoul(argv[2], nullptr, 10));
  const std::string dir = argv[3];
  const int level = argc == 5 ? std::atoi(argv[4]) : 6;
  if (width == 0 || height == 0) {
    std::fprintf(stderr, "pallemo_pictures: the size needs two whole numbers from 1\n");
    return 2;
  }
  const std::pair<const char *, pallemo_host::Image> pictures[] = {
      {"canvas.png", pallemo_host::demo_canvas(width, height, false)},
      {"layer.png", pallemo_host::demo_layer(width, height)},
      {"lower.png", pallemo_host::demo_canvas(width, height, true)},
  };
  for (const auto &p : pictures) {
    std::string error;
    if (!pallemo_host::write_png(dir + "/" + p.first, p.second, level, error)) {
      std::fprintf(stderr, "pallemo_pictures: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
