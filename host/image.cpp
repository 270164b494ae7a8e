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
  switch (encoder.write_image(out.file(), image.pixels.data(), std::size_t(image.width) * std::size_t(image.channels))) {
    case PngEncoder::Outcome::written: return out.commit(error);
    case PngEncoder::Outcome::compression_failed: error = out.name() + ": compression failed"; return false;
    case PngEncoder::Outcome::write_failed: break;
  }
  error = out.write_error();
  return false;
}

}  // namespace pallemo_host
