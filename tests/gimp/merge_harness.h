// What the GIMP tests of every GIMP version share: the pictures they merge, the merge-down rule
// written from the documented formulas, pallemo-host on the same pictures, and a headless GIMP
// run with its output.
#ifndef PALLEMO_TESTS_GIMP_MERGE_HARNESS_H
#define PALLEMO_TESTS_GIMP_MERGE_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "png_files.h"

namespace gimptest {

using pngfiles::Picture;

// A picture of noise; alpha (the last channel, where there is one) between 1 and 255.
Picture noise(std::uint32_t w, std::uint32_t h, int channels, std::uint32_t seed);

// `w` × `h` mask values, every value from 0 to 255 among them where there are 256 or more.
std::vector<std::uint8_t> mask_plane(std::uint32_t w, std::uint32_t h, std::uint32_t seed);

// Layers where GIMP's Normal mode and "gray" must give the same bytes: an upper layer of grey
// pixels, each fully opaque or fully clear, over a lower layer with alpha between 2 and 254
// (even, so that halving it is exact), or over an opaque one. Each `w` × `h`.
struct Agreement {
  Picture upper, lower, opaque;
};
Agreement agreement_pictures(std::uint32_t w, std::uint32_t h);

// An opacity of 0..100 as the 0..255 factor the plug-ins document: rounded to the nearest.
unsigned opacity_factor(int percent);

// a × m × o / 255², rounded to the nearest integer (255² is odd: no product lies halfway).
std::uint8_t scaled(unsigned a, unsigned m, unsigned o);

// A layer's coverage beyond its alpha: its opacity in percent and its mask (one value a pixel of
// the layer, or empty).
struct Cover {
  int opacity = 100;
  std::vector<std::uint8_t> mask;
};

// Merge Down by the rule the GIMP plug-ins document: the upper layer at (x, y) of the lower one,
// both alphas scaled by their layer's cover; a lower layer without alpha whose cover is whole is
// the opaque canvas of blend (the result has no alpha), any other is merged (the result has
// alpha). The result has the lower layer's size; `func` 0 is niti, 1 gray.
Picture merge_down(const Picture &lower, const Cover &lower_cover, const Picture &upper, const Cover &upper_cover,
                   int x, int y, int func);

// pallemo-host on the PNG files `lower` and `upper`: blend onto a lower picture without alpha,
// merge onto one with; its output read back.
Picture host(const std::string &lower, const std::string &upper, bool lower_alpha, const std::string &func,
             const std::string &out);

std::string quoted(const std::string &s);

// `command` run by the shell with its output (both streams) in `log`; the status and the output.
struct Run {
  int status;
  std::string output;
};
Run run_logged(const std::string &command, const std::string &log);

// How many samples differ, and the first of them, as a message for a failure.
std::string differences(const std::vector<std::uint8_t> &got, const std::vector<std::uint8_t> &want);

}  // namespace gimptest

#endif  // PALLEMO_TESTS_GIMP_MERGE_HARNESS_H
