// pallemo-host's PNG code for the web page: libpng driven as pallemo-host's reader drives it
// (png_set_expand, png_set_scale_16, Adam7 read whole, any size PNG allows), delivering RGBA,
// and pallemo-host's encoder. JavaScript lays a file's bytes, or a band's pixels, out in this
// module's memory through the calls below and reads the results from the structs they return.
//
// libpng's errors cannot return to the call that met them here (no setjmp): the error callback
// notes what went wrong in the Failure struct and ends the call in a trap. The caller reads the
// note and starts the module afresh, as the memory it leaves behind is not to be used again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "png_encoder.h"
// libpng's own structures (the library is built in): the row and the filter byte an error met.
#include "pngpriv.h"
#include "zlib.h"

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

// What ended a reading call: libpng's error, the last warning before it (libpng's reasons for an
// invalid header come as warnings), the chunk and the part of it being read, the row, and the
// header's fields as far as they were read. `ran_out` where the file ended.
struct Failure {
  const char *message = nullptr;
  const char *warning = nullptr;
  std::uint32_t chunk = 0, io_state = 0, row = 0;
  std::int32_t pass = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t depth = 0, type = 0, filter = -1, ran_out = 0;
};
Failure failure;
char error_text[256], warning_text[256];

// What the header says: the size, the bit depth, colour type and interlacing as stored, and
// whether the pixels read have colour and alpha (a tRNS chunk gives alpha, as it does to
// pallemo-host).
struct Header {
  std::uint32_t width, height;
  std::int32_t depth, type, interlaced, colour, alpha;
};

struct Reading {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t> input;
  std::size_t at = 0;
  Header header{};
  std::uint32_t next_row = 0;
  std::vector<std::uint8_t> rows;  // the rows last read; an interlaced image whole
  ~Reading() { png_destroy_read_struct(&png, &info, nullptr); }
};
// One reading and one writing at a time. Plain pointers: a global with a destructor would make
// the linker wrap every export in the running of constructors and destructors.
Reading *reading = nullptr;

// `message`, cut to fit, into `text`.
void keep(char (&text)[256], const char *message) {
  std::strncpy(text, message, sizeof text - 1);
  text[sizeof text - 1] = 0;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  keep(error_text, message);
  failure.message = error_text;
  failure.warning = warning_text[0] ? warning_text : nullptr;
  failure.chunk = png_get_io_chunk_type(png);
  failure.io_state = png_get_io_state(png);
  failure.row = png->row_number;
  failure.pass = png->pass;
  failure.width = png->width;
  failure.height = png->height;
  failure.depth = png->bit_depth;
  failure.type = png->color_type;
  failure.filter = png->row_buf ? png->row_buf[0] : -1;
  __builtin_trap();
}

void on_warning(png_structp, png_const_charp message) {
  keep(warning_text, message);
}

// The file from memory; where it ends before libpng is done, that is the error.
void read_input(png_structp png, png_bytep out, std::size_t n) {
  Reading &r = *reading;
  if (n > r.input.size() - r.at) {
    failure.ran_out = 1;
    png_error(png, "the file ends here");
  }
  std::memcpy(out, r.input.data() + r.at, n);
  r.at += n;
}

}  // namespace

// Memory for C++ straight from malloc, a trap without a note where it runs out (the C++
// library's own would report through a standard error this module does not have).
void *operator new(std::size_t n) {
  if (void *p = std::malloc(n ? n : 1)) return p;
  __builtin_trap();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

EXPORT(failure) Failure *failure_note() { return &failure; }

// The versions of the zlib and libpng built in, as their headers name them.
EXPORT(zlib_version) const char *built_zlib_version() { return zlibVersion(); }
EXPORT(libpng_version) const char *built_libpng_version() { return png_get_libpng_ver(nullptr); }

// Room for a file of `n` bytes to be read, any earlier reading ended (a trap without a note where
// memory runs out).
EXPORT(read_input) std::uint8_t *read_input_room(std::uint32_t n) {
  failure = Failure{};
  delete reading;
  reading = new Reading;
  reading->input.resize(n);
  return reading->input.data();
}

// Reads the header of the file laid out by read_input (the chunks up to the image data, as
// pallemo-host's reader does); 0 where it is not a PNG file.
EXPORT(read_header) Header *read_header() {
  Reading &r = *reading;
  if (r.input.size() < 8 || png_sig_cmp(r.input.data(), 0, 8) != 0) return nullptr;
  failure = Failure{};
  warning_text[0] = 0;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  r.info = r.png ? png_create_info_struct(r.png) : nullptr;
  if (!r.info) __builtin_trap();  // out of memory, as a trap without a note says
  r.at = 8;
  png_set_read_fn(r.png, nullptr, read_input);
  png_set_sig_bytes(r.png, 8);
  // Any size PNG allows (2^31 - 1 a side), as pallemo-host reads; what the page can hold is the
  // caller's bound (decodePng's maxPixels).
  png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(r.png, r.info);
  Header &h = r.header;
  h.width = png_get_image_width(r.png, r.info);
  h.height = png_get_image_height(r.png, r.info);
  h.depth = png_get_bit_depth(r.png, r.info);
  h.type = png_get_color_type(r.png, r.info);
  h.interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
  h.colour = (h.type & PNG_COLOR_MASK_COLOR) != 0;
  h.alpha = (h.type & PNG_COLOR_MASK_ALPHA) || png_get_valid(r.png, r.info, PNG_INFO_tRNS);
  return &h;
}

// Sets libpng to deliver RGBA, 8 bits a sample: palettes, low depths and tRNS expanded, 16 bits
// scaled, grey widened, opaque alpha added where the file has none. 0, or -1 where the rows
// would not come as RGBA.
EXPORT(read_start) int read_start() {
  Reading &r = *reading;
  png_set_expand(r.png);
  if (r.header.depth == 16) png_set_scale_16(r.png);
  if (!r.header.colour) png_set_gray_to_rgb(r.png);
  if (!r.header.alpha) png_set_filler(r.png, 0xff, PNG_FILLER_AFTER);
  if (r.header.interlaced) png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  return png_get_rowbytes(r.png, r.info) == std::size_t(r.header.width) * 4 ? 0 : -1;
}

// The next `count` rows, RGBA; an interlaced image is read whole at the first call. After the
// last row, the rest of the file is read as pallemo-host reads it. 0 where an interlaced image
// is too large to hold whole.
EXPORT(read_rows) std::uint8_t *read_rows(std::uint32_t count) {
  Reading &r = *reading;
  const std::size_t row_bytes = std::size_t(r.header.width) * 4;
  if (count > r.header.height - r.next_row) return nullptr;
  if (r.header.interlaced) {
    if (r.rows.empty()) {
      if (std::uint64_t(row_bytes) * r.header.height > SIZE_MAX / 2) return nullptr;
      r.rows.resize(row_bytes * r.header.height);
      std::vector<png_bytep> rows(r.header.height);
      for (std::uint32_t y = 0; y < r.header.height; ++y) rows[y] = r.rows.data() + row_bytes * y;
      png_read_image(r.png, rows.data());
      png_read_end(r.png, nullptr);
    }
    std::uint8_t *at = r.rows.data() + row_bytes * r.next_row;
    r.next_row += count;
    return at;
  }
  if (r.rows.size() < row_bytes * count) r.rows.resize(row_bytes * count);
  for (std::uint32_t y = 0; y < count; ++y, ++r.next_row) png_read_row(r.png, r.rows.data() + row_bytes * y, nullptr);
  if (r.next_row == r.header.height) png_read_end(r.png, nullptr);
  return r.rows.data();
}

// The reading's memory given back.
EXPORT(read_end) void read_end() {
  delete reading;
  reading = nullptr;
}

// --- Writing, with pallemo-host's encoder: bands encoded anywhere (each in a module of its
// own, say), then written in order by one.

namespace {

using pallemo_host::EncodedBand;
using pallemo_host::EncoderScratch;
using pallemo_host::PixelFormat;
using pallemo_host::PngEncoder;

// How the image is cut: rows a band holds, the bands, and the rows above a band its dictionary
// is filtered from.
struct Layout {
  std::uint32_t band_rows, bands, dictionary_rows;
};

// A band as encoded: its deflated bytes, and the Adler-32 and length of its filtered bytes.
struct Band {
  const std::uint8_t *deflated;
  std::uint32_t size, adler, length;
};

// Bytes of the file written by the last call.
struct Output {
  const char *bytes;
  std::uint32_t size;
};

struct Writing {
  PngEncoder encoder;
  std::uint32_t width, height, channels;
  Layout layout;
  std::vector<std::uint8_t> rgba, packed;  // a band's rows as given, and grey-alpha packed
  EncoderScratch scratch;
  EncodedBand band;
  Band encoded{};
  char *file = nullptr;
  std::size_t file_size = 0;
  std::FILE *out = nullptr;
  Output output{};
  // At zlib's level 6, pallemo-host's unless told otherwise.
  Writing(std::uint32_t w, std::uint32_t h, int c, PixelFormat format)
      : encoder(w, h, format, 6), width(w), height(h), channels(std::uint32_t(c)),
        layout{encoder.band_rows(), encoder.bands(), encoder.dictionary_rows()} {}
  ~Writing() {
    if (out) std::fclose(out);
    std::free(file);
  }
  // The first row rgba holds for band k: the first of band k - 1, whose rows encode_band reads.
  std::uint32_t base(std::uint32_t k) const { return k ? (k - 1) * layout.band_rows : 0; }
};
Writing *writing = nullptr;

// Each pixel's red and alpha, the rest of the RGBA dropped: grey-alpha as pallemo-host's
// encoder takes it.
void pack_grey_alpha(const std::uint8_t *rgba, std::size_t pixels, std::uint8_t *out) {
  for (std::size_t i = 0; i < pixels; ++i) out[2 * i] = rgba[4 * i], out[2 * i + 1] = rgba[4 * i + 3];
}

// What the file stream holds since the last call, taken.
Output *taken(bool ok) {
  Writing &w = *writing;
  if (!ok || std::fflush(w.out) != 0) return nullptr;
  w.output = {w.file, std::uint32_t(w.file_size)};
  std::rewind(w.out);
  return &w.output;
}

}  // namespace

// An image of `width` x `height` with `channels` PNG channels (1 grey, 2 grey-alpha, 3 RGB, 4
// RGBA) from RGBA pixels, at pallemo-host's level: how its bands are cut. 0 where a row would
// not fit in this module's memory.
EXPORT(write_begin) Layout *write_begin(std::uint32_t width, std::uint32_t height, int channels) {
  delete writing;
  writing = nullptr;
  if (!width || !height || channels < 1 || channels > 4 || std::uint64_t(width) * 4 + 1 > SIZE_MAX / 4) return nullptr;
  const PixelFormat format{channels == 2 ? 2 : 4, channels, false};
  writing = new Writing(width, height, channels, format);
  return &writing->layout;
}

// Room for the RGBA rows of band `k` from row `from` to row `to` (excluded): those of the band
// and the ones above it that its dictionary is filtered from.
EXPORT(write_rows) std::uint8_t *write_rows(std::uint32_t k, std::uint32_t from, std::uint32_t to) {
  Writing &w = *writing;
  const std::size_t row = std::size_t(w.width) * 4;
  if (k >= w.layout.bands || from < w.base(k) || to > w.height || from > to) return nullptr;
  w.rgba.resize(row * (to - w.base(k)));
  return w.rgba.data() + row * (from - w.base(k));
}

// Encodes band `k` from the rows laid out by write_rows; 0 where zlib fails.
EXPORT(write_band) Band *write_encode_band(std::uint32_t k, std::uint32_t from, std::uint32_t to) {
  Writing &w = *writing;
  std::size_t stride = std::size_t(w.width) * 4;
  const std::uint8_t *pixels = w.rgba.data();
  if (w.channels == 2) {
    // Packed from `from` on; the rows above it are not read.
    const std::size_t skip = std::size_t(from - w.base(k)) * w.width;
    w.packed.resize(2 * std::size_t(w.width) * (to - w.base(k)));
    pack_grey_alpha(w.rgba.data() + 4 * skip, std::size_t(to - from) * w.width, w.packed.data() + 2 * skip);
    stride = std::size_t(w.width) * 2;
    pixels = w.packed.data();
  }
  const std::uint32_t first = k * w.layout.band_rows;
  const std::uint8_t *rows = pixels + stride * (first - w.base(k));
  if (!w.encoder.encode_band(k, rows, k ? pixels : nullptr, stride, w.scratch, w.band)) return nullptr;
  w.encoded = {w.band.deflated.get(), std::uint32_t(w.band.size), std::uint32_t(w.band.adler),
               std::uint32_t(w.band.length)};
  return &w.encoded;
}

// The file's signature and header chunk.
EXPORT(write_header) Output *write_file_header() {
  Writing &w = *writing;
  if (!w.out && !(w.out = open_memstream(&w.file, &w.file_size))) return nullptr;
  std::rewind(w.out);
  return taken(w.encoder.write_header(w.out));
}

// Room for the `size` deflated bytes of a band, encoded here or elsewhere.
EXPORT(write_deflated) std::uint8_t *write_deflated_room(std::uint32_t size) {
  Writing &w = *writing;
  w.band.reserve(size ? size : 1, 0);
  w.band.size = size;
  return w.band.deflated.get();
}

// Band `k`'s chunk from the deflated bytes laid out by write_deflated, with the Adler-32 and
// length of its filtered bytes; bands in order from the first.
EXPORT(write_chunk) Output *write_band_chunk(std::uint32_t k, std::uint32_t adler, std::uint32_t length) {
  Writing &w = *writing;
  w.band.adler = adler;
  w.band.length = length;
  return taken(w.encoder.write_band(w.out, k, w.band));
}

// The end chunk; the writing's memory given back by write_end.
EXPORT(write_trailer) Output *write_file_end() { return taken(writing->encoder.write_end(writing->out)); }
EXPORT(write_end) void write_end() {
  delete writing;
  writing = nullptr;
}
