// PNG files read a band of rows at a time, straight into the layout the caller asks for.
//
// Two words are kept apart here and throughout pallemo-host: a PNG's *channels* count every
// stored component, alpha included (1 grey, 2 grey-alpha, 3 RGB, 4 RGBA); the module's *samples*
// are the colour bytes of a pixel it works on (1 grey, 3 blue-green-red), alpha apart.
#ifndef PALLEMO_HOST_PNG_READER_H
#define PALLEMO_HOST_PNG_READER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pallemo_host {

class PngReader {
 public:
  PngReader();
  ~PngReader();
  PngReader(const PngReader &) = delete;
  PngReader &operator=(const PngReader &) = delete;

  // Opens `path` ("-" for standard input) and reads the header: the size, the channels once
  // palettes and transparency chunks are expanded. No pixel memory is taken yet.
  bool open(const std::string &path, std::string &error);

  const std::string &path() const { return path_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int channels() const { return channels_; }
  bool colour() const { return channels_ >= 3; }
  bool has_alpha() const { return channels_ == 2 || channels_ == 4; }
  // Interlaced (Adam7) files cannot be read by rows: the first read_rows reads the whole image.
  bool interlaced() const { return interlaced_; }

  // Rows come as the PNG stores them, 8 bits a channel.
  bool deliver_channels(std::string &error);
  // Rows come as module pixels of `step` bytes: `samples` colour bytes (grey, or blue-green-red
  // with grey widened), then, when `step` is samples + 1, the alpha (255 without one).
  bool deliver_samples(int samples, int step, std::string &error);
  // What the decoder noticed in the image data but read past (data left over), one line each.
  const std::vector<std::string> &warnings() const;
  // The rows read so far.
  std::uint32_t next_row() const { return next_row_; }
  // The bytes a delivered row takes.
  std::size_t row_bytes() const { return row_bytes_; }

  // Reads the next `count` rows into `rows`, `stride` bytes apart. On failure returns false
  // with a one-line reason that names the file and the row; throws std::bad_alloc where the
  // decoder's memory runs out.
  bool read_rows(std::uint8_t *rows, std::size_t stride, std::uint32_t count, std::string &error);

 private:
  struct Png;
  bool configure(int step, std::string &error);
  bool read_whole(std::string &error);
  std::string describe(const std::string &what) const;

  std::unique_ptr<Png> png_;
  std::string path_;
  std::FILE *file_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0, next_row_ = 0;
  int channels_ = 0;
  bool interlaced_ = false;
  std::size_t row_bytes_ = 0;
  // An interlaced image, whole, once read; rows are then served from here.
  std::unique_ptr<std::uint8_t[]> whole_;
};

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_PNG_READER_H
