#include "demo.h"

#include <algorithm>
#include <cmath>

namespace pallemo_host {
namespace {

std::uint8_t to_byte(double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

double mix(double a, double b, double t) { return a + (b - a) * t; }

// Small deterministic grain in -1..1.
double grain(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return double((h ^ (h >> 16)) & 0xFFFF) / 32767.5 - 1.0;
}

void put(Image &image, std::uint32_t x, std::uint32_t y, const double rgb[3], double alpha) {
  std::uint8_t *p = &image.pixels[(std::size_t(y) * image.width + x) * std::size_t(image.channels)];
  for (int k = 0; k < 3; ++k) p[k] = to_byte(rgb[k]);
  if (image.channels == 4) p[3] = to_byte(alpha);
}

}  // namespace

Image demo_canvas(std::uint32_t width, std::uint32_t height, bool with_alpha) {
  Image image = make_image(width, height, with_alpha ? 4 : 3);
  const double w = width, h = height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = x / w, v = y / h;
      // Sky from deep blue to a pale horizon, with a warm sun and its glow.
      double c[3] = {mix(60, 205, v / 0.6), mix(120, 222, v / 0.6), mix(200, 238, v / 0.6)};
      const double sun = std::hypot((u - 0.74) * w, (v - 0.24) * h) / (0.07 * w);
      const double glow = std::exp(-sun * sun / 6.0);
      const double sun_colour[3] = {255, 226, 150};
      for (int k = 0; k < 3; ++k) c[k] = mix(c[k], sun_colour[k], sun < 1 ? 1.0 : 0.6 * glow);
      // Far hills, then near hills, each shaded towards the bottom.
      const double far = 0.52 + 0.06 * std::sin(u * 7.1 + 0.4) + 0.03 * std::sin(u * 17.3);
      const double near = 0.68 + 0.08 * std::sin(u * 4.3 + 2.1) + 0.02 * std::sin(u * 23.0);
      if (v > far) {
        const double s = (v - far) / (1 - far);
        const double hill[3] = {mix(110, 60, s), mix(150, 100, s), mix(120, 70, s)};
        std::copy(hill, hill + 3, c);
      }
      if (v > near) {
        const double s = (v - near) / (1 - near);
        const double field[3] = {mix(70, 25, s), mix(120, 70, s), mix(40, 20, s)};
        std::copy(field, field + 3, c);
      }
      const double g = 7 * grain(x, y);
      for (double &k : c) k += g;
      put(image, x, y, c, 255 - 160 * std::max(0.0, (v - 0.7) / 0.3));
    }
  }
  return image;
}

Image demo_layer(std::uint32_t width, std::uint32_t height) {
  Image image = make_image(width, height, 4);
  const double w = width, h = height;
  struct Stroke {
    double base, amplitude, waves, phase, thickness;
    double ink[3];
  };
  const Stroke strokes[] = {
      {0.25, 0.10, 1.3, 0.0, 0.050, {30, 40, 90}},
      {0.52, 0.14, 2.1, 1.7, 0.080, {90, 30, 30}},
      {0.78, 0.08, 3.2, 4.0, 0.040, {20, 20, 20}},
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = x / w, v = y / h;
      double c[3] = {236, 226, 206};
      for (const Stroke &s : strokes) {
        const double centre = s.base + s.amplitude * std::sin(6.2832 * s.waves * u + s.phase);
        const double d = (v - centre) / s.thickness;
        const double ink = std::exp(-d * d);
        for (int k = 0; k < 3; ++k) c[k] = mix(c[k], s.ink[k], ink);
      }
      const double g = 4 * grain(x + 17, y);
      for (double &k : c) k += g;
      put(image, x, y, c, 255 * x / std::max(1.0, w - 1));
    }
  }
  return image;
}

Image contact_sheet(const std::vector<const Image *> &tiles, unsigned columns) {
  const std::uint32_t margin = 8;
  const std::uint32_t tw = tiles.empty() ? 0 : tiles[0]->width;
  const std::uint32_t th = tiles.empty() ? 0 : tiles[0]->height;
  const std::uint32_t rows = std::uint32_t((tiles.size() + columns - 1) / columns);
  Image sheet = make_image(margin + columns * (tw + margin), margin + rows * (th + margin), 3);
  std::fill(sheet.pixels.begin(), sheet.pixels.end(), std::uint8_t(40));
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const Image &tile = *tiles[t];
    const std::uint32_t ox = margin + std::uint32_t(t % columns) * (tw + margin);
    const std::uint32_t oy = margin + std::uint32_t(t / columns) * (th + margin);
    const std::size_t n = std::size_t(tile.channels);
    for (std::uint32_t y = 0; y < th; ++y) {
      for (std::uint32_t x = 0; x < tw; ++x) {
        const std::uint8_t *p = &tile.pixels[(std::size_t(y) * tw + x) * n];
        const std::uint8_t *rgb = n >= 3 ? p : nullptr;
        const double check = ((x / 8 + y / 8) % 2) ? 200 : 150;
        const double a = (n == 2 || n == 4 ? p[n - 1] : 255) / 255.0;
        const double c[3] = {mix(check, rgb ? rgb[0] : p[0], a), mix(check, rgb ? rgb[1] : p[0], a),
                             mix(check, rgb ? rgb[2] : p[0], a)};
        put(sheet, ox + x, oy + y, c, 255);
      }
    }
  }
  return sheet;
}

}  // namespace pallemo_host
