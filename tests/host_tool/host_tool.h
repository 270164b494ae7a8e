// What the pallemo-host end-to-end tests share: running the program, random pictures, and the
// results the formulas give for them.
#ifndef PALLEMO_TESTS_HOST_TOOL_H
#define PALLEMO_TESTS_HOST_TOOL_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_files.h"
#include "reference.h"

namespace hosttool {

namespace fs = std::filesystem;
using pngfiles::Picture;

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string slurp(const fs::path &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline Picture random_picture(std::uint32_t w, std::uint32_t h, int channels, unsigned seed) {
  std::mt19937 rng(seed);
  const std::uint8_t edges[] = {0, 1, 127, 128, 254, 255};
  Picture p{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * std::size_t(channels))};
  for (auto &v : p.samples) v = rng() % 3 == 0 ? edges[rng() % 6] : std::uint8_t(rng());
  return p;
}

// A grey picture as red, green and blue.
inline Picture widened(const Picture &grey) {
  Picture p{grey.width, grey.height, 3, {}};
  for (std::uint8_t v : grey.samples) p.samples.insert(p.samples.end(), {v, v, v});
  return p;
}

inline bool colour(const Picture &p) { return p.channels >= 3; }
inline bool has_alpha(const Picture &p) { return p.channels == 2 || p.channels == 4; }

// One pixel of a picture in the module's sample order: blue, green, red (grey widened) or grey.
inline void module_pixel(const Picture &p, std::uint32_t x, std::uint32_t y, int samples, std::uint8_t *out) {
  const std::uint8_t *s = p.at(x, y);
  if (samples == 1) {
    out[0] = s[0];
  } else if (colour(p)) {
    out[0] = s[2], out[1] = s[1], out[2] = s[0];
  } else {
    out[0] = out[1] = out[2] = s[0];
  }
}

// The inverse: a pixel of `samples` in the module's order appended in PNG order.
inline void append_png_pixel(std::vector<std::uint8_t> &out, const std::uint8_t *m, int samples) {
  if (samples == 3) {
    out.insert(out.end(), {m[2], m[1], m[0]});
  } else {
    out.push_back(m[0]);
  }
}

inline std::uint8_t alpha_of(const Picture &p, std::uint32_t x, std::uint32_t y) {
  return has_alpha(p) ? p.at(x, y)[p.channels - 1] : 255;
}

// What `blend` must write: colour when either input is colour, the canvas alpha kept.
inline Picture expected_blend(int func, const Picture &canvas, const Picture &layer) {
  const int samples = colour(canvas) || colour(layer) ? 3 : 1;
  const int channels = samples + (has_alpha(canvas) ? 1 : 0);
  Picture out{canvas.width, canvas.height, channels, {}};
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    for (std::uint32_t x = 0; x < canvas.width; ++x) {
      std::uint8_t d[3], s[3];
      module_pixel(canvas, x, y, samples, d);
      module_pixel(layer, x, y, samples, s);
      const std::uint8_t a = alpha_of(layer, x, y);
      ref::blend(d, s, &a, std::uint32_t(samples), 0, samples, 1, func);
      append_png_pixel(out.samples, d, samples);
      if (has_alpha(canvas)) out.samples.push_back(alpha_of(canvas, x, y));
    }
  }
  return out;
}

// What `merge` must write: grey-alpha, or RGBA when either input is colour.
inline Picture expected_merge(int func, const Picture &upper, const Picture &lower) {
  const int samples = colour(upper) || colour(lower) ? 3 : 1;
  Picture out{upper.width, upper.height, samples + 1, {}};
  for (std::uint32_t y = 0; y < upper.height; ++y) {
    for (std::uint32_t x = 0; x < upper.width; ++x) {
      std::uint8_t s[3], d[3], o[4];
      module_pixel(upper, x, y, samples, s);
      module_pixel(lower, x, y, samples, d);
      const std::uint8_t as = alpha_of(upper, x, y), ad = alpha_of(lower, x, y);
      ref::merge(o, s, d, &as, &ad, std::uint32_t(samples), 0, 0, samples, 1, func);
      append_png_pixel(out.samples, o, samples);
      out.samples.push_back(o[samples]);
    }
  }
  return out;
}

// What blend (merge = false) or merge must write with the layer's top left corner at (x, y) on
// the image below and its alpha scaled by the opacity byte `opacity` (a × o / 255, rounded):
// the image below's size and, where the layer does not reach, its pixels as they were (for
// merge, with an alpha).
inline Picture expected_placed(bool merge, int func, const Picture &layer, const Picture &below, std::int64_t x,
                               std::int64_t y, unsigned opacity) {
  const int samples = colour(layer) || colour(below) ? 3 : 1;
  const bool alpha = merge || has_alpha(below);
  Picture out{below.width, below.height, samples + (alpha ? 1 : 0), {}};
  for (std::uint32_t by = 0; by < below.height; ++by) {
    for (std::uint32_t bx = 0; bx < below.width; ++bx) {
      std::uint8_t d[3], s[3], o[4];
      module_pixel(below, bx, by, samples, d);
      std::uint8_t ad = alpha_of(below, bx, by);
      // Compared before subtracting: a place may be as far as 64 bits go.
      if (x <= std::int64_t(bx) && x > std::int64_t(bx) - std::int64_t(layer.width) && y <= std::int64_t(by) &&
          y > std::int64_t(by) - std::int64_t(layer.height)) {
        const std::int64_t lx = std::int64_t(bx) - x, ly = std::int64_t(by) - y;
        module_pixel(layer, std::uint32_t(lx), std::uint32_t(ly), samples, s);
        const std::uint8_t as =
            std::uint8_t((alpha_of(layer, std::uint32_t(lx), std::uint32_t(ly)) * opacity + 127) / 255);
        if (merge) {
          ref::merge(o, s, d, &as, &ad, std::uint32_t(samples), 0, 0, samples, 1, func);
          for (int k = 0; k < samples; ++k) d[k] = o[k];
          ad = o[samples];
        } else {
          ref::blend(d, s, &as, std::uint32_t(samples), 0, samples, 1, func);
        }
      }
      append_png_pixel(out.samples, d, samples);
      if (alpha) out.samples.push_back(ad);
    }
  }
  return out;
}

inline void expect_same(const Picture &actual, const Picture &expected) {
  ASSERT_EQ(actual.width, expected.width);
  ASSERT_EQ(actual.height, expected.height);
  ASSERT_EQ(actual.channels, expected.channels);
  for (std::uint32_t y = 0; y < actual.height; ++y)
    for (std::uint32_t x = 0; x < actual.width; ++x)
      for (int k = 0; k < actual.channels; ++k)
        ASSERT_EQ(int(actual.at(x, y)[k]), int(expected.at(x, y)[k]))
            << "pixel " << x << "," << y << " sample " << k;
}

class HostTool : public testing::Test {
 protected:
  void SetUp() override {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id too: another build's tests may run the same case at the same time.
    dir_ = fs::path(testing::TempDir()) /
           (std::string("pallemo-host-tool-") + info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  std::string write(const std::string &name, const Picture &p, pngfiles::Encoding e = {}) const {
    pngfiles::write(path(name), p, e);
    return path(name);
  }

  Result run(const std::vector<std::string> &args) const {
    std::string command = quote(PALLEMO_HOST_PATH);
    for (const auto &a : args) command += " " + quote(a);
    command += " >" + quote(path("stdout.txt")) + " 2>" + quote(path("stderr.txt")) + " </dev/null";
    const int rc = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(path("stdout.txt"));
    r.err = slurp(path("stderr.txt"));
    fs::remove(path("stdout.txt"));
    fs::remove(path("stderr.txt"));
    return r;
  }

  fs::path dir_;
};

inline const char *const kFuncs[] = {"niti", "gray"};

// A command line that must fail: its arguments, the status and what the one line says.
struct CommandCase {
  const char *what;
  std::vector<std::string> args;
  int status;
  std::string message;
};

}  // namespace hosttool

#endif  // PALLEMO_TESTS_HOST_TOOL_H
