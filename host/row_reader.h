// An input image read a band of rows at a time, straight into the layout the caller asks for,
// whatever its file format.
//
// Two words are kept apart here and throughout pallemo-host: an image's *channels* count every
// stored component, alpha included (1 grey, 2 grey-alpha, 3 RGB, 4 RGBA); the module's *samples*
// are the colour bytes of a pixel it works on (1 grey, 3 blue-green-red), alpha apart.
#ifndef PALLEMO_HOST_ROW_READER_H
#define PALLEMO_HOST_ROW_READER_H

#include <cstdint>
#include <string>
#include <vector>

namespace pallemo_host {

class RowReader {
 public:
  virtual ~RowReader() = default;

  // The name messages give the input ("standard input" for "-").
  virtual const std::string &path() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual int channels() const = 0;
  bool colour() const { return channels() >= 3; }
  bool has_alpha() const { return channels() == 2 || channels() == 4; }
  // Read whole before the first row comes (an interlaced PNG).
  virtual bool interlaced() const { return false; }
  // The embedded colour profile's bytes, empty where there is none.
  virtual const std::string &icc_profile() const = 0;
  // What the EXIF orientation tag says (1 to 8), and the EXIF block itself: as stored, and
  // none, where the format has no EXIF.
  virtual int orientation() const { return 1; }
  virtual const std::string &exif() const {
    static const std::string none;
    return none;
  }

  // Rows come as module pixels of `step` bytes: `samples` colour bytes (grey, or blue-green-red
  // with grey widened), then, when `step` is samples + 1, the alpha (255 without one).
  virtual bool deliver_samples(int samples, int step, std::string &error) = 0;
  // Reads the next `count` rows into `rows`, `stride` bytes apart (0: each over the last). On
  // failure returns false with a one-line reason that names the file and the row; throws
  // std::bad_alloc where the decoder's memory runs out.
  virtual bool read_rows(std::uint8_t *rows, std::size_t stride, std::uint32_t count, std::string &error) = 0;
  // The rows read so far.
  virtual std::uint32_t next_row() const = 0;
  // What the decoder noticed but read past, one line each.
  virtual const std::vector<std::string> &warnings() const = 0;
};

// Whether a colour profile is one for an image of `channels`: a grey image's for grey results,
// an RGB one's for colour (a grey canvas's profile is not that of a colour result).
inline bool profile_fits(const std::string &icc, int channels) {
  return icc.size() >= 20 && icc.compare(16, 4, channels >= 3 ? "RGB " : "GRAY") == 0;
}

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_ROW_READER_H
