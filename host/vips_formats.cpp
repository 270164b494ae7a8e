// pallemo-host-vips.so: pallemo-host's reading and writing of the formats other than PNG,
// through libvips, loaded by the program only when it needs them (formats.cpp).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <vips/vips.h>

#include "vips_files.h"

namespace pallemo_host {

namespace {

// libvips's last error, on one line, and cleared.
std::string vips_reason() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
  return text.empty() ? "libvips gave no reason" : text;
}

bool started = false;

// libvips, started once: no cache of operations (two readers of one file each read it), as
// many threads as it likes for its own work.
bool start_vips(std::string &error) {
  if (started) return true;
  if (VIPS_INIT("pallemo-host") != 0) {
    error = "libvips cannot start (" + vips_reason() + ")";
    return false;
  }
  vips_cache_set_max(0);
  // Its warnings repeat, strip by strip, what the error that ends the run says once.
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                    nullptr);
  started = true;
  return true;
}

// The loaders pallemo-host takes input from, by the start of their class names; never the ones that run
// other programs' code on a file (ImageMagick's, PDF, SVG) or read slides.
const struct {
  const char *loader;
  const char *format;
} kLoaders[] = {{"VipsForeignLoadJpeg", "JPEG"}, {"VipsForeignLoadTiff", "TIFF"},
                {"VipsForeignLoadWebp", "WebP"}, {"VipsForeignLoadHeif", "HEIF or AVIF"},
                {"VipsForeignLoadJxl", "JPEG XL"}, {"VipsForeignLoadNsgif", "GIF"}};

const char *loader_format(const char *loader) {
  for (const auto &l : kLoaders)
    if (std::strncmp(loader, l.loader, std::strlen(l.loader)) == 0) return l.format;
  return nullptr;
}

const char kReadable[] = "PNG, JPEG, TIFF, WebP, HEIF, AVIF, JPEG XL and GIF";

class VipsReader : public RowReader {
 public:
  ~VipsReader() override {
    if (image_) g_object_unref(image_);
    if (source_) g_object_unref(source_);
  }

  bool open(const std::string &path, const std::string &prefix, std::string &error) {
    path_ = path == "-" ? "standard input" : path;
    if (!start_vips(error)) return false;
    const char *loader = nullptr;
    if (path == "-") {
      prefix_ = prefix;
      VipsSourceCustom *custom = vips_source_custom_new();
      g_signal_connect(custom, "read", G_CALLBACK(read_standard_input), this);
      source_ = VIPS_SOURCE(custom);
      loader = vips_foreign_find_load_source(source_);
    } else {
      loader = vips_foreign_find_load(path.c_str());
    }
    vips_error_clear();
    const char *format = loader ? loader_format(loader) : nullptr;
    if (!format) {
      error = path_ + ": not a picture pallemo-host reads (" + kReadable + ")";
      return false;
    }
    format_ = format;
    // Read once, from the top down, as the rows are asked for; a file that is cut short or
    // damaged fails, never filled in: whatever the decoder warns of (libjpeg warns of data that
    // ends before the rows do, and fills them in) ends the run.
    image_ = source_ ? vips_image_new_from_source(source_, "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                                  VIPS_FAIL_ON_WARNING, nullptr)
                     : vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                                VIPS_FAIL_ON_WARNING, nullptr);
    if (!image_) {
      error = path_ + ": damaged or truncated " + format_ + " header (" + vips_reason() + ")";
      return false;
    }
    return check(error);
  }

  const std::string &path() const override { return path_; }
  std::uint32_t width() const override { return std::uint32_t(image_->Xsize); }
  std::uint32_t height() const override { return std::uint32_t(image_->Ysize); }
  int channels() const override { return image_->Bands; }
  const std::string &icc_profile() const override { return icc_; }
  int orientation() const override { return orientation_; }
  const std::string &exif() const override { return exif_; }

  bool deliver_samples(int samples, int step, std::string &) override {
    samples_ = samples, step_ = step;
    return true;
  }

  bool read_rows(std::uint8_t *rows, std::size_t stride, std::uint32_t count, std::string &error) override {
    if (count > height() - next_row_) {
      error = path_ + ": read past the last row";
      return false;
    }
    // A region belongs to the thread that made it: each read, on whichever thread runs it, has
    // its own.
    VipsRegion *region = vips_region_new(image_);
    if (!region) {
      error = path_ + ": cannot be read (" + vips_reason() + ")";
      return false;
    }
    const bool read = read_region(region, rows, stride, count, error);
    g_object_unref(region);
    return read;
  }

  bool read_region(VipsRegion *region, std::uint8_t *rows, std::size_t stride, std::uint32_t count,
                   std::string &error) {
    // A few rows at a time, so that rows read past take no more memory than a band.
    const std::uint32_t chunk = std::max<std::uint32_t>(1, std::uint32_t((std::size_t(1) << 20) / (std::size_t(width()) * 4 + 1)));
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(chunk, count - done);
      VipsRect r{0, int(next_row_), int(width()), int(n)};
      if (vips_region_prepare(region, &r) != 0) {
        error = path_ + ": damaged or truncated " + format_ + " at row " + std::to_string(next_row_ + 1) + " of " +
                std::to_string(height()) + " (" + vips_reason() + ")";
        return false;
      }
      for (std::uint32_t y = 0; y < n; ++y)
        convert(reinterpret_cast<const std::uint8_t *>(VIPS_REGION_ADDR(region, 0, int(next_row_ + y))),
                rows + stride * (done + y));
      next_row_ += n;
      done += n;
    }
    return true;
  }

  std::uint32_t next_row() const override { return next_row_; }
  const std::vector<std::string> &warnings() const override { return warnings_; }

 private:
  // Standard input, the bytes already read of it first.
  static gint64 read_standard_input(VipsSourceCustom *, void *buffer, gint64 length, VipsReader *self) {
    if (self->prefix_at_ < self->prefix_.size()) {
      const std::size_t n = std::min<std::size_t>(std::size_t(length), self->prefix_.size() - self->prefix_at_);
      std::memcpy(buffer, self->prefix_.data() + self->prefix_at_, n);
      self->prefix_at_ += n;
      return gint64(n);
    }
    // Through the stream the signature was read from, whose buffer may hold what follows it.
    const std::size_t n = std::fread(buffer, 1, std::size_t(length), stdin);
    return n == 0 && std::ferror(stdin) ? -1 : gint64(n);
  }

  // The image's kind, said in words where pallemo-host does not take it.
  bool check(std::string &error) {
    const VipsBandFormat format = vips_image_get_format(image_);
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_CHAR) {
      const char *what = format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_SHORT ? "16-bit samples"
                         : format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE ? "floating-point samples"
                                                                                       : "samples wider than 8 bits";
      error = path_ + ": a " + format_ + " of " + what + "; pallemo-host takes 8 bits a sample (from PNG, 16 bits too)";
      return false;
    }
    const VipsInterpretation kind = vips_image_get_interpretation(image_);
    if (kind == VIPS_INTERPRETATION_CMYK) {
      error = path_ + ": a CMYK " + format_ + "; pallemo-host takes grey and RGB pictures";
      return false;
    }
    if (image_->Bands < 1 || image_->Bands > 4) {
      error = path_ + ": a " + format_ + " of " + std::to_string(image_->Bands) +
              " channels; pallemo-host takes 1 to 4 (grey, grey and alpha, RGB, RGB and alpha)";
      return false;
    }
    const auto blob = [&](const char *name, std::string &to) {
      const void *data = nullptr;
      std::size_t size = 0;
      if (vips_image_get_typeof(image_, name) && vips_image_get_blob(image_, name, &data, &size) == 0 && data)
        to.assign(static_cast<const char *>(data), size);
    };
    blob(VIPS_META_ICC_NAME, icc_);
    blob(VIPS_META_EXIF_NAME, exif_);
    int orientation = 1;
    if (vips_image_get_typeof(image_, VIPS_META_ORIENTATION) &&
        vips_image_get_int(image_, VIPS_META_ORIENTATION, &orientation) == 0 && orientation >= 1 && orientation <= 8)
      orientation_ = orientation;
    vips_error_clear();
    return true;
  }

  // A row of the file's channels, red first, into module pixels.
  void convert(const std::uint8_t *from, std::uint8_t *to) const {
    const int channels = image_->Bands;
    const bool colour = channels >= 3, alpha = channels == 2 || channels == 4;
    const std::uint32_t w = width();
    for (std::uint32_t x = 0; x < w; ++x, from += channels, to += step_) {
      if (samples_ == 3) {
        to[0] = from[colour ? 2 : 0], to[1] = from[colour ? 1 : 0], to[2] = from[0];
      } else {
        to[0] = from[0];
      }
      if (step_ == samples_ + 1) to[samples_] = alpha ? from[channels - 1] : 255;
    }
  }

  std::string path_, format_, icc_, exif_, prefix_;
  int orientation_ = 1;
  std::size_t prefix_at_ = 0;
  VipsSource *source_ = nullptr;
  VipsImage *image_ = nullptr;
  int samples_ = 1, step_ = 1;
  std::uint32_t next_row_ = 0;
  std::vector<std::string> warnings_;
};

// The rows handed over and not yet taken by the saver, which asks for them by areas from its
// own threads (in order, a strip at a time, the next strips possibly asked for before the
// last is taken).
struct WriterState {
  VipsImage *image = nullptr;
  VipsTarget *target = nullptr;
  Format format = Format::png;
  SaveOptions options;
  std::string name;
  std::size_t row_bytes = 0;
  std::thread saver;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> rows;  // rows `first` to `handed` - 1
  std::vector<std::vector<std::uint8_t>> spare;
  std::uint32_t first = 0, handed = 0;
  std::uint32_t wanted = 0;  // the end of the furthest area the saver waits for
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;  // areas copied out beyond `first`
  std::size_t most_rows = 0;
  bool stopped = false, saver_done = false;
  int result = -1;
  std::string reason;

  ~WriterState() {
    if (image) g_object_unref(image);
    if (target) g_object_unref(target);
  }

  static int generate(VipsRegion *out, void *, void *a, void *, gboolean *) {
    WriterState &s = *static_cast<WriterState *>(a);
    const VipsRect &r = out->valid;
    const std::uint32_t top = std::uint32_t(r.top), end = std::uint32_t(r.top + r.height);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (top < s.first) {
      vips_error("pallemo-host", "rows %u to %u asked for again", top, end - 1);
      return -1;
    }
    s.wanted = std::max(s.wanted, end);
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.stopped || s.handed >= end; });
    if (s.stopped) {
      vips_error("pallemo-host", "stopped");
      return -1;
    }
    for (std::uint32_t y = top; y < end; ++y)
      std::memcpy(VIPS_REGION_ADDR(out, r.left, int(y)),
                  s.rows[y - s.first].data() + std::size_t(r.left) * std::size_t(VIPS_IMAGE_SIZEOF_PEL(out->im)),
                  std::size_t(VIPS_REGION_SIZEOF_LINE(out)));
    s.taken.emplace_back(top, end);
    // The rows every area below them has taken go.
    for (bool more = true; more;) {
      more = false;
      for (auto it = s.taken.begin(); it != s.taken.end(); ++it)
        if (it->first == s.first) {
          for (std::uint32_t y = it->first; y < it->second; ++y) {
            s.spare.push_back(std::move(s.rows.front()));
            s.rows.pop_front();
          }
          s.first = it->second;
          s.taken.erase(it);
          more = true;
          break;
        }
    }
    s.changed.notify_all();
    return 0;
  }

  int save() {
    const int q = options.quality;
    switch (format) {
      case Format::jpeg:
        return q ? vips_jpegsave_target(image, target, "Q", q, nullptr) : vips_jpegsave_target(image, target, nullptr);
      case Format::tiff:
        return vips_tiffsave_target(image, target, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr);
      case Format::webp:
        return vips_webpsave_target(image, target, "Q", q ? q : 75, "lossless", gboolean(options.lossless), nullptr);
      case Format::heif:
      case Format::avif:
        return vips_heifsave_target(image, target, "Q", q ? q : 50, "compression",
                                    format == Format::avif ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1
                                                           : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                                    nullptr);
      case Format::jxl:
        return vips_jxlsave_target(image, target, "Q", q ? q : 75, "lossless", gboolean(options.lossless), nullptr);
      case Format::png: break;
    }
    vips_error("pallemo-host", "no saver");
    return -1;
  }
};

class VipsWriter : public PictureWriter {
 public:
  ~VipsWriter() override { stop(); }
  bool start(int fd, const std::string &name, Format format, const SaveOptions &options, std::uint32_t width,
             std::uint32_t height, int channels, const RowReader &below, std::string &error) override;
  bool write_rows(const std::uint8_t *rows, std::size_t stride, std::uint32_t count) override;
  bool finish(std::string &error) override;
  void stop() override;

 private:
  std::unique_ptr<WriterState> state_;
};

bool VipsWriter::start(int fd, const std::string &name, Format format, const SaveOptions &options, std::uint32_t width,
                       std::uint32_t height, int channels, const RowReader &below, std::string &error) {
  if (!start_vips(error)) return false;
  if (options.threads) vips_concurrency_set(int(options.threads));
  state_ = std::make_unique<WriterState>();
  WriterState &s = *state_;
  s.format = format;
  s.options = options;
  s.name = name;
  s.row_bytes = std::size_t(width) * std::size_t(channels);
  // At least a strip of a few megabytes ahead of the saver; more only where it asks for more.
  s.most_rows = std::max<std::size_t>(64, (std::size_t(8) << 20) / s.row_bytes);
  s.image = vips_image_new();
  vips_image_init_fields(s.image, int(width), int(height), channels, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                         channels >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, 1.0, 1.0);
  const std::string &icc = below.icc_profile();
  if (profile_fits(icc, channels)) vips_image_set_blob_copy(s.image, VIPS_META_ICC_NAME, icc.data(), icc.size());
  if (!below.exif().empty())
    vips_image_set_blob_copy(s.image, VIPS_META_EXIF_NAME, below.exif().data(), below.exif().size());
  vips_image_set_int(s.image, VIPS_META_ORIENTATION, below.orientation());
  vips_error_clear();
  if (vips_image_pipelinev(s.image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
      vips_image_generate(s.image, nullptr, WriterState::generate, nullptr, &s, nullptr) != 0 ||
      !(s.target = vips_target_new_to_descriptor(fd))) {
    error = name + ": cannot be written (" + vips_reason() + ")";
    state_.reset();
    return false;
  }
  s.saver = std::thread([&s] {
    int result = s.save();
    if (result == 0) result = vips_target_end(s.target);
    std::string reason = result ? vips_reason() : std::string();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.result = result;
    s.reason = std::move(reason);
    s.saver_done = true;
    s.changed.notify_all();
  });
  return true;
}

bool VipsWriter::write_rows(const std::uint8_t *rows, std::size_t stride, std::uint32_t count) {
  WriterState &s = *state_;
  for (std::uint32_t y = 0; y < count; ++y) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] {
      return s.stopped || s.saver_done || s.rows.size() < s.most_rows || s.wanted > s.handed;
    });
    if (s.stopped || s.saver_done) return false;
    std::vector<std::uint8_t> row;
    if (!s.spare.empty()) {
      row = std::move(s.spare.back());
      s.spare.pop_back();
    }
    lock.unlock();
    row.assign(rows + stride * y, rows + stride * y + s.row_bytes);
    lock.lock();
    s.rows.push_back(std::move(row));
    ++s.handed;
    s.changed.notify_all();
  }
  return true;
}

bool VipsWriter::finish(std::string &error) {
  WriterState &s = *state_;
  s.saver.join();
  if (s.result == 0) return true;
  error = s.reason;
  return false;
}

void VipsWriter::stop() {
  if (!state_ || !state_->saver.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
  }
  state_->saver.join();
}


std::unique_ptr<RowReader> open_reader(const std::string &path, const std::string &prefix, std::string &error) {
  auto reader = std::make_unique<VipsReader>();
  if (!reader->open(path, prefix, error)) return nullptr;
  return reader;
}

std::unique_ptr<PictureWriter> new_writer() { return std::make_unique<VipsWriter>(); }

void shut_down() {
  if (started) vips_shutdown();
  started = false;
}

const VipsFormats kFormats{open_reader, new_writer, shut_down};

}  // namespace
}  // namespace pallemo_host

extern "C" __attribute__((visibility("default"))) const pallemo_host::VipsFormats *pallemo_host_vips_formats() {
  return &pallemo_host::kFormats;
}
