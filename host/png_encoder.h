// PNG encoding a band of rows at a time, the bands encoded on any thread in any order and
// written in order.
//
// Rows are filtered (each with the filter of least absolute sum, as libpng chooses by default)
// and each band is deflated as a raw deflate stream of its own. A band's stream starts from the
// last 32 KiB of filtered bytes before it as its dictionary (refiltered from the rows above, so
// no band waits for another's compression) and ends in a sync flush, byte-aligned; the last one
// ends in the final block. Joined in order behind one zlib header and followed by the Adler-32
// of all the filtered bytes (combined from the bands' own), they make one standard zlib stream,
// compressed all but as well as a single deflate would. Each band is written as one IDAT chunk.
#ifndef PALLEMO_HOST_PNG_ENCODER_H
#define PALLEMO_HOST_PNG_ENCODER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace pallemo_host {

// The pixels handed to the encoder and what the PNG stores of them.
struct PixelFormat {
  int step = 0;      // bytes a pixel takes in the rows given
  int channels = 0;  // PNG channels written, the first `channels` bytes of a pixel: 1 to 4
  bool bgr = false;  // colour bytes in blue-green-red order, swapped to red-green-blue
};

// A band as it goes into the file. Its buffer is kept from band to band and never cleared:
// only the pages deflate writes to are ever taken.
struct EncodedBand {
  std::unique_ptr<std::uint8_t[]> deflated;
  std::size_t size = 0, capacity = 0;
  unsigned long adler = 1, length = 0;  // of the filtered bytes

  // Room for `bytes` in all, the first `keep` kept.
  void reserve(std::size_t bytes, std::size_t keep);
};

// One thread's working memory for encode_band: its deflate stream and row buffers.
class EncoderScratch {
 public:
  EncoderScratch();
  ~EncoderScratch();
  EncoderScratch(const EncoderScratch &) = delete;
  EncoderScratch &operator=(const EncoderScratch &) = delete;

  struct State;  // defined by the encoder alone

 private:
  friend class PngEncoder;
  std::unique_ptr<State> state_;
};

class PngEncoder {
 public:
  // An 8-bit, non-interlaced PNG of `width` x `height` (both at least 1) at zlib's `level`.
  PngEncoder(std::uint32_t width, std::uint32_t height, PixelFormat format, int level);

  // Rows a band holds (the last band may hold fewer), and the number of bands.
  std::uint32_t band_rows() const { return band_rows_; }
  std::uint32_t bands() const { return bands_; }
  // Rows above a band whose filtered bytes give its dictionary (each filtered against the row
  // above it): of `above`, encode_band reads those rows and the one above them only.
  std::uint32_t dictionary_rows() const { return dictionary_rows_; }

  // Encodes band `k`: `rows` holds its rows and `above` those of band k - 1 (nullptr for the
  // first band), both `stride` bytes a row. Safe to call for several bands at once, each with
  // its own scratch. Throws std::bad_alloc when memory runs out; false when zlib fails.
  bool encode_band(std::uint32_t k, const std::uint8_t *rows, const std::uint8_t *above,
                   std::size_t stride, EncoderScratch &scratch, EncodedBand &out) const;

  // The file, in order: the header, every band from the first, the end. False when a write
  // fails (errno tells why).
  // The header carries `icc`, a colour profile, where one is given.
  bool write_header(std::FILE *file, const std::string &icc = {}) const;
  bool write_band(std::FILE *file, std::uint32_t k, const EncodedBand &band);
  bool write_end(std::FILE *file) const;

  // The whole file in one call, from an image held whole, `stride` bytes a row, on this thread.
  enum class Outcome { written, compression_failed, write_failed };
  Outcome write_image(std::FILE *file, const std::uint8_t *pixels, std::size_t stride);

 private:
  std::uint32_t width_, height_;
  PixelFormat format_;
  int level_;
  std::size_t png_row_bytes_;  // a filtered row, without its filter byte
  std::uint32_t band_rows_, bands_, dictionary_rows_;
  unsigned long adler_ = 1;
};

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_PNG_ENCODER_H
