#include "png_reader.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

namespace pallemo_host {
namespace {

// libpng reports errors through a callback that must not return: the message is kept and
// control goes back to the setjmp of the call that was reading.
struct Messages {
  std::string error;                  // libpng's last error
  bool keep_warnings = false;         // from the last row on
  std::vector<std::string> warnings;  // what it noticed there
};

void on_png_error(png_structp png, png_const_charp message) {
  static_cast<Messages *>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

// libpng's warnings about the header (colour profiles and the like say nothing of the pixels)
// are dropped; those from the last row on, such as image data left over, are kept.
void on_png_warning(png_structp png, png_const_charp message) {
  Messages &m = *static_cast<Messages *>(png_get_error_ptr(png));
  if (m.keep_warnings) m.warnings.push_back(message);
}

// libpng's reason, or that memory ran out, which is no fault of the file.
bool out_of_memory(const std::string &message) {
  return message.find("memory") != std::string::npos || message.find("Memory") != std::string::npos;
}

// An interlaced image is held whole while it is read; beyond this it is refused.
constexpr std::uint64_t kMaxWholeBytes = std::uint64_t(1) << 32;

}  // namespace

struct PngReader::Png {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Messages messages;
  ~Png() { png_destroy_read_struct(&png, &info, nullptr); }
};

PngReader::PngReader() = default;

PngReader::~PngReader() {
  png_.reset();
  if (file_ && file_ != stdin) std::fclose(file_);
}

std::string PngReader::describe(const std::string &what) const { return path_ + ": " + what; }

bool PngReader::open(const std::string &path, std::string &error) {
  path_ = path == "-" ? "standard input" : path;
  file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!file_) {
    error = describe(std::strerror(errno));
    return false;
  }
  png_byte signature[8];
  errno = 0;
  const std::size_t got = std::fread(signature, 1, sizeof signature, file_);
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    // A read that failed (a folder, a closed standard input) says why; a short or other file
    // is not a PNG file.
    const bool failed = std::ferror(file_) && errno;
    error = describe(failed ? std::strerror(errno) : "not a PNG file");
    not_png_ = !failed;
    signature_.assign(reinterpret_cast<const char *>(signature), got);
    return false;
  }
  png_ = std::make_unique<Png>();
  Png &p = *png_;
  p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &p.messages, on_png_error, on_png_warning);
  p.info = p.png ? png_create_info_struct(p.png) : nullptr;
  if (!p.info) {
    error = describe("out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(p.png))) {
    error = describe("damaged or truncated PNG header (" + p.messages.error + ")");
    return false;
  }
  // Any size PNG allows (2^31 - 1 a side), not libpng's default of a million pixels: rows are
  // read a band at a time, so a tall or wide image needs no more than a band of its rows. The
  // other chunks keep libpng's bound on what one may take (8 MB).
  png_set_user_limits(p.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_init_io(p.png, file_);
  png_set_sig_bytes(p.png, sizeof signature);
  png_read_info(p.png, p.info);
  width_ = png_get_image_width(p.png, p.info);
  height_ = png_get_image_height(p.png, p.info);
  interlaced_ = png_get_interlace_type(p.png, p.info) != PNG_INTERLACE_NONE;
  const int type = png_get_color_type(p.png, p.info);
  const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(p.png, p.info, PNG_INFO_tRNS);
  channels_ = ((type & PNG_COLOR_MASK_COLOR) ? 3 : 1) + (alpha ? 1 : 0);
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(p.png, p.info, &name, &compression, &profile, &length) == PNG_INFO_iCCP && profile)
    icc_.assign(reinterpret_cast<const char *>(profile), length);
  return true;
}

bool PngReader::configure(int step, std::string &error) {
  Png &p = *png_;
  if (setjmp(png_jmpbuf(p.png))) {
    error = describe("cannot be read (" + p.messages.error + ")");
    return false;
  }
  png_set_expand(p.png);  // palette to RGB, grey below 8 bits to 8, tRNS to an alpha channel
  if (png_get_bit_depth(p.png, p.info) == 16) png_set_scale_16(p.png);
  if (interlaced_) png_set_interlace_handling(p.png);
  png_read_update_info(p.png, p.info);
  row_bytes_ = png_get_rowbytes(p.png, p.info);
  if (row_bytes_ != std::size_t(width_) * std::size_t(step)) {
    error = describe("unexpected row layout");
    return false;
  }
  return true;
}

bool PngReader::deliver_channels(std::string &error) { return configure(channels_, error); }

bool PngReader::deliver_samples(int samples, int step, std::string &error) {
  png_structp png = png_->png;
  if (samples == 3 && !colour()) png_set_gray_to_rgb(png);
  if (samples == 3) png_set_bgr(png);
  if (step == samples + 1 && !has_alpha()) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  return configure(step, error);
}

bool PngReader::read_whole(std::string &error) {
  Png &p = *png_;
  if (std::uint64_t(row_bytes_) * height_ > kMaxWholeBytes) {
    error = describe("interlaced and too large to hold whole (" + std::to_string(width_) + "x" +
                     std::to_string(height_) + ")");
    return false;
  }
  // Left uninitialised: pages are taken only as libpng fills them.
  whole_.reset(new (std::nothrow) std::uint8_t[row_bytes_ * height_]);
  std::vector<png_bytep> rows;
  try {
    rows.resize(height_);
  } catch (const std::bad_alloc &) {
    whole_.reset();
  }
  if (!whole_) {
    error = describe("out of memory for an interlaced image of " + std::to_string(width_) + "x" +
                     std::to_string(height_));
    return false;
  }
  for (std::uint32_t y = 0; y < height_; ++y) rows[y] = whole_.get() + row_bytes_ * y;
  if (setjmp(png_jmpbuf(p.png))) {
    error = describe("damaged or truncated PNG in interlace pass " +
                     std::to_string(png_get_current_pass_number(p.png) + 1) + " at row " +
                     std::to_string(png_get_current_row_number(p.png)) + " (" + p.messages.error + ")");
    return false;
  }
  p.messages.keep_warnings = true;
  png_read_image(p.png, rows.data());
  png_read_end(p.png, nullptr);
  return true;
}

const std::vector<std::string> &PngReader::warnings() const {
  static const std::vector<std::string> none;
  return png_ ? png_->messages.warnings : none;
}

bool PngReader::read_rows(std::uint8_t *rows, std::size_t stride, std::uint32_t count,
                          std::string &error) {
  if (count > height_ - next_row_) {
    error = describe("read past the last row");
    return false;
  }
  if (interlaced_) {
    if (!whole_ && !read_whole(error)) return false;
    for (std::uint32_t r = 0; r < count; ++r, ++next_row_)
      std::memcpy(rows + stride * r, whole_.get() + row_bytes_ * next_row_, row_bytes_);
    return true;
  }
  Png &p = *png_;
  if (setjmp(png_jmpbuf(p.png))) {
    if (out_of_memory(p.messages.error)) throw std::bad_alloc();
    error = describe("damaged or truncated PNG " +
                     (next_row_ == height_ ? std::string("after the last row")
                                           : "at row " + std::to_string(next_row_ + 1) + " of " +
                                                 std::to_string(height_)) +
                     " (" + p.messages.error + ")");
    return false;
  }
  for (std::uint32_t r = 0; r < count; ++r) {
    // libpng finishes the image data as it reads the last row.
    p.messages.keep_warnings = next_row_ + 1 == height_;
    png_read_row(p.png, rows + stride * r, nullptr);
    ++next_row_;
  }
  if (next_row_ == height_) png_read_end(p.png, nullptr);
  return true;
}

}  // namespace pallemo_host
