#include "image.h"

#include "output_file.h"
#include "png_encoder.h"
#include "png_reader.h"

namespace pallemo_host {

Image make_image(std::uint32_t width, std::uint32_t height, int channels) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels.assign(image.pixel_count() * std::size_t(channels), 0);
  return image;
}

bool read_png(const std::string &path, Image &image, std::string &error) {
  PngReader reader;
  if (!reader.open(path, error) || !reader.deliver_channels(error)) return false;
  image = make_image(reader.width(), reader.height(), reader.channels());
  return reader.read_rows(image.pixels.data(), reader.row_bytes(), reader.height(), error);
}

bool write_png(const std::string &path, const Image &image, int level, std::string &error) {
  OutputFile out;
  if (!out.open(path, error)) return false;
  PngEncoder encoder(image.width, image.height, {image.channels, image.channels, false}, level);
  const std::size_t stride = std::size_t(image.width) * std::size_t(image.channels);
  EncoderScratch scratch;
  EncodedBand band;
  if (!encoder.write_header(out.file())) {
    error = out.write_error();
    return false;
  }
  for (std::uint32_t k = 0; k < encoder.bands(); ++k) {
    const std::uint8_t *rows = image.pixels.data() + stride * encoder.band_rows() * k;
    if (!encoder.encode_band(k, rows, k ? rows - stride * encoder.band_rows() : nullptr, stride, scratch, band)) {
      error = out.name() + ": compression failed";
      return false;
    }
    if (!encoder.write_band(out.file(), k, band)) {
      error = out.write_error();
      return false;
    }
  }
  if (!encoder.write_end(out.file())) {
    error = out.write_error();
    return false;
  }
  return out.commit(error);
}

}  // namespace pallemo_host
