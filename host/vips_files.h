// Pictures of the formats other than PNG, read and written through libvips: JPEG, TIFF, WebP,
// HEIF and AVIF, JPEG XL and (to read) GIF, where the libvips found holds them. PNG keeps its own
// path (png_reader, png_encoder). A build without libvips has these as stubs that say so.
#ifndef PALLEMO_HOST_VIPS_FILES_H
#define PALLEMO_HOST_VIPS_FILES_H

#include <cstdint>
#include <memory>
#include <string>

#include "row_reader.h"

namespace pallemo_host {

enum class Format { png, jpeg, tiff, webp, heif, avif, jxl };

// The format an output's name asks for by its extension, whatever its case: .jpg/.jpeg, .tif/
// .tiff, .webp, .heic/.heif, .avif, .jxl; PNG for any other name and for standard output.
Format format_of_name(const std::string &path);
// The format a word names (png, jpeg/jpg, tiff/tif, webp, heif/heic, avif, jxl); false for none.
bool format_by_word(const std::string &word, Format &format);
const char *format_name(Format format);  // "JPEG"

struct SaveOptions {
  int quality = 0;        // 1 to 100 for the lossy formats; 0: libvips's default (75)
  bool lossless = false;  // WebP, JPEG XL
  unsigned threads = 0;   // for libvips's own work (decoding, the saver's): 0, as many as it likes
};

// Rows of the result written as a file of a format other than PNG to a descriptor by a saver
// that runs on a thread of its own and takes rows as they come, in order.
class PictureWriter {
 public:
  virtual ~PictureWriter() = default;  // stops the saver if it still runs
  // `channels` (1 to 4) bytes a pixel, red first; `below` the reader of the image below, whose
  // colour profile (where it fits the result) and EXIF block the file keeps. `name` is the
  // output's name for messages.
  virtual bool start(int fd, const std::string &name, Format format, const SaveOptions &options, std::uint32_t width,
                     std::uint32_t height, int channels, const RowReader &below, std::string &error) = 0;
  // The next `count` rows, `stride` bytes apart. False where the saver has failed or stopped.
  virtual bool write_rows(const std::uint8_t *rows, std::size_t stride, std::uint32_t count) = 0;
  // Waits for the saver to finish the file; false with why it failed.
  virtual bool finish(std::string &error) = 0;
  // Stops the saver, whose file is then incomplete.
  virtual void stop() = 0;
};

// The other formats live in a library of their own beside the program, pallemo-host-vips.so,
// linked with libvips and loaded only when a picture that is not PNG is read or written: a
// PNG run loads nothing of libvips. Its entry point gives these.
struct VipsFormats {
  // Opens an input that is not PNG, by its content (never by its name). `prefix` holds the
  // bytes already read of standard input ("-"). The header only: the size and the channels; a
  // format, sample type or colour space it does not take is refused in words.
  std::unique_ptr<RowReader> (*open)(const std::string &path, const std::string &prefix, std::string &error);
  std::unique_ptr<PictureWriter> (*writer)();
  // Ends libvips and its threads, once every reader and writer is gone; the formats cannot be
  // used after.
  void (*shut_down)();
};

// Shuts libvips down where it was loaded (at the end of the program's one run).
void shut_down_vips();

// The library's entry point, by this name.
#define PALLEMO_HOST_VIPS_ENTRY "pallemo_host_vips_formats"

// The formats of the library beside the program, loaded on first use; null with why not (not
// built, or not loadable).
const VipsFormats *vips_formats(std::string &error);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_VIPS_FILES_H
