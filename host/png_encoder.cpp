#include "png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace pallemo_host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Filtered bytes a band holds at least: large enough that refiltering the rows that give its
// dictionary costs little, small enough that the bands in flight take little memory.
constexpr std::size_t kBandBytes = 128 * 1024;
// What deflate can refer back to: its window, and so the dictionary a band starts from.
constexpr std::size_t kWindow = 32 * 1024;

int colour_type(int channels) {
  static const int types[] = {0, 4, 2, 6};  // grey, grey-alpha, RGB, RGBA
  return types[channels - 1];
}

// One row in PNG order from pixels of `format`.
void to_png_order(const std::uint8_t *in, std::uint32_t width, PixelFormat f, std::uint8_t *out) {
  const std::size_t step = std::size_t(f.step), ch = std::size_t(f.channels);
  if (!f.bgr && step == ch) {
    std::memcpy(out, in, width * ch);
  } else if (f.bgr && ch == 3) {
    for (std::uint32_t x = 0; x < width; ++x, in += step, out += 3)
      out[0] = in[2], out[1] = in[1], out[2] = in[0];
  } else if (f.bgr && ch == 4) {
    for (std::uint32_t x = 0; x < width; ++x, in += step, out += 4)
      out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
  } else {
    for (std::uint32_t x = 0; x < width; ++x, in += step, out += ch) std::memcpy(out, in, ch);
  }
}

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Row filtered with filter `Type` (0 none, 1 sub, 2 up, 3 average, 4 Paeth) into out[0..n),
// `prior` the unfiltered row above (zeros above the first); returns the sum of the filtered
// bytes taken as signed, by which libpng picks a filter.
template <int Type>
unsigned long filter_row(const std::uint8_t *row, const std::uint8_t *prior, std::size_t n,
                         std::size_t bpp, std::uint8_t *out) {
  unsigned long sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
    const int predicted = Type == 0 ? 0 : Type == 1 ? a : Type == 2 ? b : Type == 3 ? (a + b) >> 1 : paeth(a, b, c);
    const std::uint8_t v = std::uint8_t(row[i] - predicted);
    out[i] = v;
    sum += unsigned(std::abs(int(std::int8_t(v))));
  }
  return sum;
}

// Memory ran out: std::bad_alloc, or where the encoder is built without exceptions (the web
// page's png.wasm), the end of the program.
[[noreturn]] void out_of_memory() {
#if defined(__cpp_exceptions)
  throw std::bad_alloc();
#else
  std::abort();
#endif
}

void put32(std::uint8_t *p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}

// A chunk whose data is the pieces given, joined.
bool write_chunk(std::FILE *file, const char *type,
                 std::initializer_list<std::pair<const std::uint8_t *, std::size_t>> pieces) {
  std::size_t size = 0;
  for (const auto &p : pieces) size += p.second;
  std::uint8_t head[8], tail[4];
  put32(head, std::uint32_t(size));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
  for (const auto &p : pieces)
    if (p.second) crc = crc32_z(crc, p.first, p.second);
  put32(tail, std::uint32_t(crc));
  if (std::fwrite(head, 1, 8, file) != 8) return false;
  for (const auto &p : pieces)
    if (p.second && std::fwrite(p.first, 1, p.second, file) != p.second) return false;
  return std::fwrite(tail, 1, 4, file) == 4;
}

}  // namespace

struct EncoderScratch::State {
  z_stream z{};
  int level = -1;   // the level `z` was made for; -1 before it is made
  Bytes rows;       // five filtered candidates of one row, each behind its filter byte
  Bytes png_rows;   // the row being filtered and the one above, in PNG order
  Bytes dictionary;
  ~State() {
    if (level >= 0) deflateEnd(&z);
  }
};

namespace {

// Filters `count` rows from `first_row` onwards, `stride` bytes apart, and hands each to
// `sink` behind its filter byte. `above_row` is the unfiltered row above, or nullptr.
template <class Sink>
void filter_rows(const std::uint8_t *first_row, std::uint32_t count, const std::uint8_t *above_row,
                 std::size_t stride, std::uint32_t width, PixelFormat format, int level,
                 EncoderScratch::State &s, const Sink &sink) {
  const std::size_t bpp = std::size_t(format.channels), n = std::size_t(width) * bpp;
  s.png_rows.assign(2 * n, 0);
  s.rows.resize(5 * (n + 1));
  std::uint8_t *cur = s.png_rows.data(), *prior = cur + n;
  if (above_row) to_png_order(above_row, width, format, prior);
  for (std::uint32_t r = 0; r < count; ++r) {
    to_png_order(first_row + stride * r, width, format, cur);
    std::uint8_t *cand = s.rows.data();
    std::size_t best = 0;
    if (level > 0) {
      // Stored data gains nothing from filtering: without compression, no filter.
      const unsigned long costs[5] = {filter_row<0>(cur, prior, n, bpp, cand + 1),
                                      filter_row<1>(cur, prior, n, bpp, cand + (n + 1) + 1),
                                      filter_row<2>(cur, prior, n, bpp, cand + 2 * (n + 1) + 1),
                                      filter_row<3>(cur, prior, n, bpp, cand + 3 * (n + 1) + 1),
                                      filter_row<4>(cur, prior, n, bpp, cand + 4 * (n + 1) + 1)};
      for (std::size_t t = 1; t < 5; ++t)
        if (costs[t] < costs[best]) best = t;
      cand += best * (n + 1);
    } else {
      std::memcpy(cand + 1, cur, n);
    }
    cand[0] = std::uint8_t(best);
    sink(cand, n + 1);
    std::swap(cur, prior);
  }
}

}  // namespace

void EncodedBand::reserve(std::size_t bytes, std::size_t keep) {
  if (bytes <= capacity) return;
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[bytes]);
  if (keep) std::memcpy(bigger.get(), deflated.get(), keep);
  deflated = std::move(bigger);
  capacity = bytes;
}

EncoderScratch::EncoderScratch() : state_(std::make_unique<State>()) {}
EncoderScratch::~EncoderScratch() = default;

PngEncoder::PngEncoder(std::uint32_t width, std::uint32_t height, PixelFormat format, int level)
    : width_(width), height_(height), format_(format), level_(std::clamp(level, 0, 9)),
      png_row_bytes_(std::size_t(width) * std::size_t(format.channels)) {
  const std::size_t filtered = png_row_bytes_ + 1;
  dictionary_rows_ = std::uint32_t((kWindow + filtered - 1) / filtered);
  const std::size_t rows = std::max<std::size_t>((kBandBytes + filtered - 1) / filtered, dictionary_rows_ + 1);
  band_rows_ = std::uint32_t(std::min<std::size_t>(rows, height));
  bands_ = (height + band_rows_ - 1) / band_rows_;
}

bool PngEncoder::encode_band(std::uint32_t k, const std::uint8_t *rows, const std::uint8_t *above,
                             std::size_t stride, EncoderScratch &scratch, EncodedBand &out) const {
  EncoderScratch::State &s = *scratch.state_;
  z_stream &z = s.z;
  if (s.level != level_) {
    if (s.level >= 0) deflateEnd(&z);
    s.level = -1;
    z = z_stream{};
    const int rc = deflateInit2(&z, level_, Z_DEFLATED, -15, 8, level_ == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED);
    if (rc == Z_MEM_ERROR) out_of_memory();
    if (rc != Z_OK) return false;
    s.level = level_;
  } else if (deflateReset(&z) != Z_OK) {
    return false;
  }

  const std::uint32_t first = k * band_rows_, count = std::min(band_rows_, height_ - first);
  // The dictionary: the last window of filtered bytes before this band, from the rows above.
  if (k > 0 && level_ > 0) {
    const std::uint32_t d = std::min(dictionary_rows_, first);
    const std::uint8_t *from = above + stride * (band_rows_ - d);
    s.dictionary.clear();
    filter_rows(from, d, first > d ? from - stride : nullptr, stride, width_, format_, level_, s,
                [&](const std::uint8_t *f, std::size_t n) { s.dictionary.insert(s.dictionary.end(), f, f + n); });
    const std::size_t keep = std::min(kWindow, s.dictionary.size());
    if (deflateSetDictionary(&z, s.dictionary.data() + s.dictionary.size() - keep, uInt(keep)) != Z_OK)
      return false;
  }

  // Row by row: filtered, counted into the checksum, deflated.
  const bool last = k + 1 == bands_;
  const std::size_t band_bytes = std::size_t(count) * (png_row_bytes_ + 1);
  out.reserve(deflateBound(&z, uLong(band_bytes)) + 64, 0);
  out.adler = adler32(0, nullptr, 0);
  out.length = band_bytes;
  z.next_out = out.deflated.get();
  z.avail_out = uInt(out.capacity);
  bool ok = true;
  std::uint32_t r = 0;
  filter_rows(rows, count, k ? above + stride * (band_rows_ - 1) : nullptr, stride, width_, format_,
              level_, s, [&](const std::uint8_t *filtered, std::size_t n) {
                out.adler = adler32_z(out.adler, filtered, n);
                z.next_in = const_cast<std::uint8_t *>(filtered);
                z.avail_in = uInt(n);
                const int flush = ++r < count ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
                while (ok) {
                  const int rc = deflate(&z, flush);
                  if (rc == Z_STREAM_ERROR) {
                    ok = false;
                    break;
                  }
                  if (z.avail_out != 0 && (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0)) break;
                  // Out of room (only for data that does not compress): grow, keeping what is there.
                  const std::size_t used = out.capacity - z.avail_out;
                  out.reserve(out.capacity * 2, used);
                  z.next_out = out.deflated.get() + used;
                  z.avail_out = uInt(out.capacity - used);
                }
              });
  if (!ok) return false;
  out.size = out.capacity - z.avail_out;
  return true;
}

bool PngEncoder::write_header(std::FILE *file, const std::string &icc) const {
  static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::uint8_t ihdr[13];
  put32(ihdr, width_);
  put32(ihdr + 4, height_);
  const std::uint8_t rest[] = {8, std::uint8_t(colour_type(format_.channels)), 0, 0, 0};
  std::memcpy(ihdr + 8, rest, sizeof rest);
  if (std::fwrite(signature, 1, sizeof signature, file) != sizeof signature ||
      !write_chunk(file, "IHDR", {{ihdr, sizeof ihdr}}))
    return false;
  if (icc.empty()) return true;
  // The profile named as most writers name it, zlib-compressed (method 0).
  uLongf size = compressBound(uLong(icc.size()));
  std::vector<std::uint8_t> packed(size);
  if (compress2(packed.data(), &size, reinterpret_cast<const Bytef *>(icc.data()), uLong(icc.size()), 9) != Z_OK) {
    errno = ENOMEM;
    return false;
  }
  static const std::uint8_t name[] = {'i', 'c', 'c', 0, 0};
  return write_chunk(file, "iCCP", {{name, sizeof name}, {packed.data(), size}});
}

bool PngEncoder::write_band(std::FILE *file, std::uint32_t k, const EncodedBand &band) {
  // The zlib header before the first band: deflate with a 32 KiB window, the level class, and
  // its check bits; the checksum of everything after the last.
  const int level_class = level_ < 2 ? 0 : level_ < 6 ? 1 : level_ == 6 ? 2 : 3;
  const unsigned cmf = 0x78, flg0 = unsigned(level_class) << 6;
  const std::uint8_t header[2] = {std::uint8_t(cmf), std::uint8_t(flg0 + (31 - (cmf * 256 + flg0) % 31) % 31)};
  adler_ = k == 0 ? band.adler : adler32_combine(adler_, band.adler, z_off_t(band.length));
  std::uint8_t check[4];
  put32(check, std::uint32_t(adler_));
  return write_chunk(file, "IDAT",
                     {{header, k == 0 ? 2 : 0},
                      {band.deflated.get(), band.size},
                      {check, k + 1 == bands_ ? 4 : 0}});
}

bool PngEncoder::write_end(std::FILE *file) const { return write_chunk(file, "IEND", {}); }

PngEncoder::Outcome PngEncoder::write_image(std::FILE *file, const std::uint8_t *pixels, std::size_t stride) {
  EncoderScratch scratch;
  EncodedBand band;
  if (!write_header(file)) return Outcome::write_failed;
  for (std::uint32_t k = 0; k < bands_; ++k) {
    const std::uint8_t *rows = pixels + stride * band_rows_ * k;
    if (!encode_band(k, rows, k ? rows - stride * band_rows_ : nullptr, stride, scratch, band))
      return Outcome::compression_failed;
    if (!write_band(file, k, band)) return Outcome::write_failed;
  }
  return write_end(file) ? Outcome::written : Outcome::write_failed;
}

}  // namespace pallemo_host
