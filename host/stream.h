// Two pictures composited through the module into a third, a band of rows at a time: reading,
// compositing and encoding overlap on a pool of threads, and memory depends on the width and
// the number of threads, not on the height.
#ifndef PALLEMO_HOST_STREAM_H
#define PALLEMO_HOST_STREAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "band_scheduler.h"
#include "module_loader.h"
#include "vips_files.h"

namespace pallemo_host {

enum class Command { blend, merge };

struct StreamJob {
  Command command = Command::blend;
  int func = 0;
  // The inputs by Role: the layer applied with its alpha (opaque without one), and the image
  // below it: blend's opaque canvas, merge's lower layer. "-" reads standard input (one of the
  // two).
  std::string inputs[2];
  std::string output;  // "-" writes standard output
  Format format = Format::png;  // of the output; PNG by pallemo-host's own encoder, others by libvips
  SaveOptions save;
  // Where the layer's top left corner lies on the image below (either may be negative, and the
  // layer may reach past it or miss it: what lies outside is dropped), and its opacity byte,
  // which scales its alpha.
  std::int64_t x = 0, y = 0;
  std::uint8_t opacity = 255;
  unsigned threads = 0;    // 0: one per usable processor; never more than those or the bands
  int level = 6;           // zlib's compression level
  bool progress = false;   // a progress line on standard error for a run of over a second
};

// What a run did, for --verbose. Stage times are summed over the threads that ran them.
struct StreamReport {
  std::uint32_t width = 0, height = 0, band_rows = 0, bands = 0;
  int channels = 0;  // of the file written
  unsigned threads = 0;
  bool interlaced[2] = {false, false};  // by Role
  double read = 0, composite = 0, encode = 0, wall = 0;
  std::vector<std::string> warnings;  // what the inputs' decoder noticed but read past
};

// blend: colour when either input is colour, grey otherwise; the canvas's alpha, if it has one,
// is kept as it was. merge: grey-alpha, or RGBA when either input is colour. Either way the
// result is written over the rows of the image below and has its size, with the layer placed
// at (x, y) in it; the layer's rows above and below it are read (and so checked) but not kept.
// On failure returns false with one line that names the file that failed; a
// failed run leaves no output file behind.
bool composite_files(const pallemo_hostkit::Exports &module, const StreamJob &job, StreamReport &report, std::string &error);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_STREAM_H
