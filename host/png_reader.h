// PNG files read a band of rows at a time, straight into the layout the caller asks for, by
// libpng.
#ifndef PALLEMO_HOST_PNG_READER_H
#define PALLEMO_HOST_PNG_READER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "row_reader.h"

namespace pallemo_host {

class PngReader : public RowReader {
 public:
  PngReader();
  ~PngReader() override;
  PngReader(const PngReader &) = delete;
  PngReader &operator=(const PngReader &) = delete;

  // Opens `path` ("-" for standard input) and reads the header: the size, the channels once
  // palettes and transparency chunks are expanded. No pixel memory is taken yet. A file that
  // is no PNG is refused as "not a PNG file", its first bytes then in signature() (see there).
  bool open(const std::string &path, std::string &error);
  // Whether the file opened was a PNG file, and the bytes read of it to tell (up to 8): what a
  // reader of another format given standard input must read first.
  bool not_png() const { return not_png_; }
  const std::string &signature() const { return signature_; }

  const std::string &path() const override { return path_; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  int channels() const override { return channels_; }
  // Interlaced (Adam7) files cannot be read by rows: the first read_rows reads the whole image.
  bool interlaced() const override { return interlaced_; }
  const std::string &icc_profile() const override { return icc_; }

  // Rows come as the PNG stores them, 8 bits a channel.
  bool deliver_channels(std::string &error);
  // Rows come as module pixels of `step` bytes: `samples` colour bytes (grey, or blue-green-red
  // with grey widened), then, when `step` is samples + 1, the alpha (255 without one).
  bool deliver_samples(int samples, int step, std::string &error) override;
  // What the decoder noticed in the image data but read past (data left over), one line each.
  const std::vector<std::string> &warnings() const override;
  std::uint32_t next_row() const override { return next_row_; }
  // The bytes a delivered row takes.
  std::size_t row_bytes() const { return row_bytes_; }

  // Reads the next `count` rows into `rows`, `stride` bytes apart. On failure returns false
  // with a one-line reason that names the file and the row; throws std::bad_alloc where the
  // decoder's memory runs out.
  bool read_rows(std::uint8_t *rows, std::size_t stride, std::uint32_t count, std::string &error) override;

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
  bool interlaced_ = false, not_png_ = false;
  std::string signature_, icc_;
  std::size_t row_bytes_ = 0;
  // An interlaced image, whole, once read; rows are then served from here.
  std::unique_ptr<std::uint8_t[]> whole_;
};

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_PNG_READER_H
