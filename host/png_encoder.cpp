#include "png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "workers.h"

namespace pallemo_host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes of filtered rows a band holds at least: large enough that the dictionary each band
// starts afresh costs well under a percent.
constexpr std::size_t kBandBytes = 512 * 1024;

int colour_type(int channels) {
  static const int types[] = {0, 4, 2, 6};  // grey, grey-alpha, RGB, RGBA
  return types[channels - 1];
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row filtered with filter `type` (0 none, 1 sub, 2 up, 3 average, 4 Paeth) after its
// filter byte; `prior` is the row above, or nullptr for the first row (all zeros).
void filter_row(int type, const std::uint8_t *row, const std::uint8_t *prior, std::size_t n,
                std::size_t bpp, std::uint8_t *out) {
  out[0] = std::uint8_t(type);
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prior ? prior[i] : 0;
    const int c = prior && i >= bpp ? prior[i - bpp] : 0;
    int predicted = 0;
    switch (type) {
      case 1: predicted = a; break;
      case 2: predicted = b; break;
      case 3: predicted = (a + b) / 2; break;
      case 4: predicted = paeth(a, b, c); break;
      default: break;
    }
    out[1 + i] = std::uint8_t(row[i] - predicted);
  }
}

// The sum of a filtered row's bytes taken as signed: the least of the five picks the filter.
unsigned long cost(const std::uint8_t *filtered, std::size_t n) {
  unsigned long sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += unsigned(std::abs(int(std::int8_t(filtered[1 + i]))));
  return sum;
}

struct Band {
  std::uint32_t first = 0, rows = 0;
  Bytes deflated;
  uLong adler = 1, length = 0;  // of the filtered bytes
  bool ok = true;
};

// Filters and deflates one band: a raw deflate stream that ends in a full flush, or, for the
// last band, in the stream's final block.
void encode_band(const Image &image, int level, bool last, Band &band) {
  const std::size_t bpp = std::size_t(image.channels), n = std::size_t(image.width) * bpp;
  Bytes filtered((n + 1) * band.rows), trial(n + 1);
  for (std::uint32_t r = 0; r < band.rows; ++r) {
    const std::uint32_t y = band.first + r;
    const std::uint8_t *row = &image.pixels[std::size_t(y) * n];
    const std::uint8_t *prior = y ? row - n : nullptr;
    std::uint8_t *out = &filtered[r * (n + 1)];
    // Stored data gains nothing from filtering.
    filter_row(0, row, prior, n, bpp, out);
    if (level == 0) continue;
    unsigned long best = cost(out, n);
    for (int type = 1; type <= 4; ++type) {
      filter_row(type, row, prior, n, bpp, trial.data());
      const unsigned long c = cost(trial.data(), n);
      if (c < best) best = c, std::memcpy(out, trial.data(), n + 1);
    }
  }
  band.length = uLong(filtered.size());
  band.adler = adler32(adler32(0, nullptr, 0), filtered.data(), uInt(filtered.size()));

  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, level == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED) != Z_OK) {
    band.ok = false;
    return;
  }
  band.deflated.resize(deflateBound(&z, uLong(filtered.size())) + 16);
  z.next_in = filtered.data();
  z.avail_in = uInt(filtered.size());
  z.next_out = band.deflated.data();
  z.avail_out = uInt(band.deflated.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  band.ok = (last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0) && z.avail_out != 0;
  band.deflated.resize(band.deflated.size() - z.avail_out);
  deflateEnd(&z);
}

void put32(Bytes &b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

bool write_chunk(std::FILE *file, const char *type, const std::uint8_t *data, std::size_t size) {
  Bytes head;
  put32(head, std::uint32_t(size));
  head.insert(head.end(), type, type + 4);
  uLong crc = crc32(crc32(0, nullptr, 0), head.data() + 4, 4);
  if (size) crc = crc32(crc, data, uInt(size));
  Bytes tail;
  put32(tail, std::uint32_t(crc));
  return std::fwrite(head.data(), 1, head.size(), file) == head.size() &&
         (size == 0 || std::fwrite(data, 1, size, file) == size) &&
         std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
}

}  // namespace

bool encode_png(std::FILE *file, const Image &image, const PngWriteOptions &options, std::string &error) {
  const int level = std::clamp(options.level, 0, 9);
  const std::size_t row_bytes = std::size_t(image.width) * std::size_t(image.channels) + 1;
  const std::uint32_t band_rows = std::uint32_t(std::max<std::size_t>(1, kBandBytes / row_bytes));
  if (image.width == 0 || image.height == 0) {
    error = "a PNG has at least one pixel";
    return false;
  }
  std::vector<Band> bands((image.height + band_rows - 1) / band_rows);
  for (std::size_t k = 0; k < bands.size(); ++k) {
    bands[k].first = std::uint32_t(k) * band_rows;
    bands[k].rows = std::min(band_rows, image.height - bands[k].first);
  }

  run_jobs(bands.size(), options.threads,
           [&](std::size_t k) { encode_band(image, level, k + 1 == bands.size(), bands[k]); });

  static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, image.width);
  put32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {8, std::uint8_t(colour_type(image.channels)), 0, 0, 0});
  if (std::fwrite(signature, 1, sizeof signature, file) != sizeof signature ||
      !write_chunk(file, "IHDR", ihdr.data(), ihdr.size())) {
    error = "write failed";
    return false;
  }
  // The zlib header: deflate with a 32 KiB window, the level class, and its check bits.
  const int level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const unsigned cmf = 0x78, flg0 = unsigned(level_class) << 6;
  const std::uint8_t header[2] = {std::uint8_t(cmf), std::uint8_t(flg0 + (31 - (cmf * 256 + flg0) % 31) % 31)};
  uLong adler = adler32(0, nullptr, 0);
  for (std::size_t k = 0; k < bands.size(); ++k) {
    Band &b = bands[k];
    if (!b.ok) {
      error = "compression failed";
      return false;
    }
    adler = adler32_combine(adler, b.adler, z_off_t(b.length));
    if (k == 0) b.deflated.insert(b.deflated.begin(), header, header + 2);
    if (k + 1 == bands.size()) put32(b.deflated, std::uint32_t(adler));
    if (!write_chunk(file, "IDAT", b.deflated.data(), b.deflated.size())) {
      error = "write failed";
      return false;
    }
    Bytes().swap(b.deflated);
  }
  if (!write_chunk(file, "IEND", nullptr, 0)) {
    error = "write failed";
    return false;
  }
  return true;
}

}  // namespace pallemo_host
