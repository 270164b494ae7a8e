/*
 * Makes repeatable test layers from seeds and works out the bytes a merge should give, one
 * lower-layer pixel at a time. For each pixel both alphas are first scaled by opacity and mask,
 * then the reference functions combine the colours, and the outcome is put back in picture channel
 * order. The same files can also go through an external command whose PNG is read back, and two
 * sample arrays are finally compared into a message that is empty on a match.
 */
#include "merge_harness.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "reference.h"
#include "spans.h"

namespace gimptest {

Picture noise(std::uint32_t w, std::uint32_t h, int channels, std::uint32_t seed) {
  testsupport::Rng rng(seed);
  Picture p{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * std::size_t(channels))};
  for (std::size_t i = 0; i < p.samples.size(); ++i) {
    p.samples[i] = rng.sample();
    if ((channels == 2 || channels == 4) && i % std::size_t(channels) == std::size_t(channels - 1) && p.samples[i] == 0)
      p.samples[i] = 1;
  }
  return p;
}

std::vector<std::uint8_t> mask_plane(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  testsupport::Rng rng(seed);
  std::vector<std::uint8_t> m(std::size_t(w) * h);
  // 167 is odd, so the first 256 steps modulo 256 hit each value once; seed 25 starts 25, 192,
  // 103.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = i < 256 ? std::uint8_t((i * 167 + seed) % 256) : rng.sample();
  return m;
}

Agreement agreement_pictures(std::uint32_t w, std::uint32_t h) {
  testsupport::Rng rng(77);
  Agreement a{{w, h, 4, {}}, {w, h, 4, {}}, {w, h, 3, {}}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const std::uint8_t v = rng.sample();
    a.upper.samples.insert(a.upper.samples.end(), {v, v, v, std::uint8_t(rng.sample() < 128 ? 0 : 255)});
    for (int k = 0; k < 3; ++k) a.lower.samples.push_back(rng.sample());
    // The remainder is 0..126, so a sample of 200 gives 73 and then alpha 148.
    a.lower.samples.push_back(std::uint8_t(2 + 2 * (rng.sample() % 127)));
    for (int k = 0; k < 3; ++k) a.opaque.samples.push_back(rng.sample());
  }
  return a;
}

// Integer arithmetic with halves going up: 50 gives 25600 / 200 = 128, and 100 gives 255.
unsigned opacity_factor(int percent) { return unsigned((percent * 255 * 2 + 100) / 200); }

// One rounding for the whole product, since rounding after each factor could drift: 200, 128, 128
// gives 50.
std::uint8_t scaled(unsigned a, unsigned m, unsigned o) { return std::uint8_t((2 * a * m * o + 65025) / 130050); }

Picture merge_down(const Picture &lower, const Cover &lower_cover, const Picture &upper, const Cover &upper_cover,
                   int x, int y, int func) {
  const int ch = lower.channels >= 3 ? 3 : 1;  // colour samples
  const bool lower_alpha = lower.channels % 2 == 0;
  const bool whole = lower_cover.opacity == 100 && lower_cover.mask.empty();
  // Partial opacity or a mask makes even an opaque lower layer translucent, so the output then
  // needs an alpha channel.
  const bool merged = lower_alpha || !whole;
  const unsigned ol = opacity_factor(lower_cover.opacity), ou = opacity_factor(upper_cover.opacity);
  Picture out{lower.width, lower.height, ch + (merged ? 1 : 0), {}};
  for (std::uint32_t ly = 0; ly < lower.height; ++ly)
    for (std::uint32_t lx = 0; lx < lower.width; ++lx) {
      const std::uint8_t *l = lower.at(lx, ly);
      const std::size_t li = std::size_t(ly) * lower.width + lx;
      // The module's order: blue, green, red.
      std::uint8_t ls[3], o[4];
      for (int k = 0; k < ch; ++k) ls[k] = l[ch - 1 - k];
      std::uint8_t al = scaled(lower_alpha ? l[ch] : 255, lower_cover.mask.empty() ? 255 : lower_cover.mask[li], ol);
      // Pixels the upper layer does not cover keep these values; blend also takes them as its
      // backdrop, in place.
      for (int k = 0; k < ch; ++k) o[k] = ls[k];
      o[ch] = al;
      // Signed, because the upper layer may start left of or above the lower one: with x = -4,
      // column 0 reads upper column 4.
      const int ux = int(lx) - x, uy = int(ly) - y;
      if (ux >= 0 && uy >= 0 && ux < int(upper.width) && uy < int(upper.height)) {
        const std::uint8_t *u = upper.at(std::uint32_t(ux), std::uint32_t(uy));
        const std::size_t ui = std::size_t(uy) * upper.width + std::size_t(ux);
        std::uint8_t us[3];
        for (int k = 0; k < ch; ++k) us[k] = u[ch - 1 - k];
        const std::uint8_t au =
            scaled(upper.channels % 2 == 0 ? u[ch] : 255, upper_cover.mask.empty() ? 255 : upper_cover.mask[ui], ou);
        if (merged) {
          ref::merge(o, us, ls, &au, &al, std::uint32_t(ch), 0, 0, ch, 1, func);
        } else {
          ref::blend(o, us, &au, std::uint32_t(ch), 0, ch, 1, func);
        }
      }
      for (int k = 0; k < ch; ++k) out.samples.push_back(o[ch - 1 - k]);
      if (merged) out.samples.push_back(o[ch]);
    }
  return out;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

Picture host(const std::string &lower, const std::string &upper, bool lower_alpha, const std::string &func,
             const std::string &out) {
  // The two subcommands take their files in opposite order: merge wants the upper picture first,
  // blend the lower.
  const std::string command = std::string(PALLEMO_HOST_PATH) + (lower_alpha ? " merge" : " blend") + " --func " + func +
                              " " + quoted(lower_alpha ? upper : lower) + " " + quoted(lower_alpha ? lower : upper) +
                              " " + quoted(out);
  if (std::system(command.c_str()) != 0) return {};
  return pngfiles::read(out);
}

Run run_logged(const std::string &command, const std::string &log) {
  // Empty standard input keeps the command from waiting for typing. The status is what std::system
  // returns, with 0 for success.
  const int rc = std::system((command + " > " + quoted(log) + " 2>&1 < /dev/null").c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return {rc, text.str()};
}

std::string differences(const std::vector<std::uint8_t> &got, const std::vector<std::uint8_t> &want) {
  std::size_t differ = 0, first = 0;
  const std::size_t n = got.size() < want.size() ? got.size() : want.size();
  for (std::size_t i = 0; i < n; ++i)
    if (got[i] != want[i] && differ++ == 0) first = i;
  // Equal prefixes of unequal length still count as a mismatch, reported as 0 differing samples
  // with both sizes.
  if (differ == 0 && got.size() == want.size()) return "";
  std::ostringstream s;
  s << differ << " of " << want.size() << " samples differ (" << got.size() << " got)";
  if (differ) s << "; the first at " << first << ": " << int(got[first]) << ", want " << int(want[first]);
  return s.str();
}

}  // namespace gimptest
