#include "stream.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "coverage.h"
#include "cpus.h"
#include "images.h"
#include "placement.h"
#include "printable.h"
#include "rows.h"
#include "output_file.h"
#include "png_encoder.h"
#include "png_reader.h"
#include "vips_files.h"

namespace pallemo_host {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bands of rows on their way from the two inputs to the output, on a pool of threads that
// take their steps from a BandScheduler.
class Stream {
 public:
  // `vips`: the saver of a format other than PNG, started; null for PNG.
  Stream(const pallemo_hostkit::Exports &module, const StreamJob &job, RowReader &layer, RowReader &below,
         OutputFile &out, PictureWriter *vips, int samples, PixelFormat format, StreamReport &report)
      : module_(module), job_(job), in_{&layer, &below}, out_(out), vips_(vips), samples_(samples),
        step_(std::uint32_t(format.step)), format_(format), width_(below.width()), height_(below.height()),
        stride_(std::size_t(width_) * step_), layer_stride_(std::size_t(layer.width()) * step_),
        placement_(pallemo_hostkit::place(layer.width(), layer.height(), width_, height_, job.x, job.y)),
        encoder_(width_, height_, format, job.level),
        report_(report), bands_(encoder_.bands()), band_rows_(encoder_.band_rows()),
        threads_(thread_count(job.threads, bands_)),
        // Enough bands in flight to keep every thread encoding while both inputs read ahead.
        scheduler_(bands_, std::min(bands_, threads_ + 2)), slots_(scheduler_.slots()) {}

  bool run(std::string &error) {
    start_ = Clock::now();
    if (!vips_) {
      const std::string &icc = in_[kBelow]->icc_profile();
      if (!encoder_.write_header(out_.file(), profile_fits(icc, format_.channels) ? icc : std::string()))
        fail(out_.write_error());
    }
    std::vector<std::thread> pool;
    pool.reserve(threads_ - 1);
    try {
      for (unsigned t = 1; t < threads_; ++t)
        pool.emplace_back([this] {
          // The module's code runs here: a fault in it (its stack overflowed among them) is
          // handled on a stack of this thread's own.
          const AlternateSignalStack stack;
          work();
        });
    } catch (const std::system_error &) {
      // The system would start no more: the threads that run share the work.
    } catch (const std::bad_alloc &) {
    }
    work();
    for (auto &t : pool) t.join();
    if (vips_) {
      std::string problem;
      if (failed_)
        vips_->stop();
      else if (!vips_->finish(problem))
        fail(out_.name() + ": cannot be written as " + format_name(job_.format) + " (" + problem + ")");
    } else if (!failed_ && !encoder_.write_end(out_.file())) {
      fail(out_.write_error());
    }
    if (progress_shown_) std::fputs("\n", stderr);
    report_.threads = unsigned(pool.size()) + 1;
    report_.band_rows = band_rows_;
    report_.bands = bands_;
    report_.wall = seconds(Clock::now() - start_);
    if (out_of_memory_) error_ = out_of_memory(out_of_memory_in_);
    if (failed_) error = error_;
    return !failed_;
  }

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> rows[2];  // the band's rows of each input by Role, `stride_` apart
    EncodedBand encoded;
  };

  // More threads than the processors this process may run on would only wait for one another.
  static unsigned thread_count(unsigned asked, std::uint32_t bands) {
    const unsigned cores = pallemo_hostkit::usable_cpus();
    return std::max(1u, std::min({asked ? asked : cores, cores, unsigned(bands)}));
  }

  std::uint32_t rows_in(std::uint32_t band) const { return std::min(band_rows_, height_ - band * band_rows_); }
  Slot &slot(std::uint32_t band) { return slots_[band % slots_.size()]; }

  void work() {
    std::unique_ptr<EncoderScratch> scratch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::uint32_t band = 0;
      Step step = Step::none;
      while (!failed_ && !scheduler_.done() && (step = scheduler_.next(band)) == Step::none) wake_.wait(lock);
      if (failed_ || scheduler_.done()) break;
      scheduler_.claim(step);
      lock.unlock();
      const auto t0 = Clock::now();
      std::string problem;
      bool ok = false, out_of_memory = false;
      try {
        ok = perform(step, band, scratch, problem);
      } catch (const std::bad_alloc &) {
        // Said once the threads are done: here nothing more may be asked of the heap.
        out_of_memory = true;
      }
      const double spent = seconds(Clock::now() - t0);
      lock.lock();
      if (out_of_memory && !failed_) out_of_memory_ = true, out_of_memory_in_ = step;
      if (!ok) fail_locked(std::move(problem));
      scheduler_.finish(step, band);
      (step == Step::composite ? report_.composite : step == Step::encode || step == Step::write ? report_.encode
                                                                                                  : report_.read) += spent;
      wake_.notify_all();
    }
    wake_.notify_all();
  }

  std::string out_of_memory(Step step) const {
    switch (step) {
      case Step::read_layer: return in_[kLayer]->path() + ": out of memory reading its rows";
      case Step::read_below: return in_[kBelow]->path() + ": out of memory reading its rows";
      case Step::composite: return out_.name() + ": out of memory compositing";
      case Step::encode: return out_.name() + ": out of memory compressing";
      case Step::write:
      case Step::none: break;
    }
    return out_.name() + ": out of memory writing";
  }

  bool perform(Step step, std::uint32_t band, std::unique_ptr<EncoderScratch> &scratch, std::string &problem) {
    Slot &s = slot(band);
    switch (step) {
      case Step::read_layer: return read_layer(band, s, problem);
      case Step::read_below:
        if (!s.rows[kBelow]) s.rows[kBelow] = rows_for(stride_ * band_rows_);
        return in_[kBelow]->read_rows(s.rows[kBelow].get(), stride_, rows_in(band), problem);
      case Step::composite:
        composite(band, s);
        return true;
      case Step::encode: {
        // The result lies in the rows of the image below.
        if (vips_) {
          to_file_order(band, s);
          return true;
        }
        if (!scratch) scratch = std::make_unique<EncoderScratch>();
        const std::uint8_t *above = band ? slot(band - 1).rows[kBelow].get() : nullptr;
        if (encoder_.encode_band(band, s.rows[kBelow].get(), above, stride_, *scratch, s.encoded)) return true;
        problem = out_.name() + ": compression failed";
        return false;
      }
      case Step::write:
        if (vips_) {
          if (!vips_->write_rows(s.encoded.deflated.get(), std::size_t(width_) * std::size_t(format_.channels),
                                 rows_in(band))) {
            problem = out_.name() + ": the saver stopped";  // its own reason comes from finish()
            return false;
          }
        } else if (!encoder_.write_band(out_.file(), band, s.encoded)) {
          problem = out_.write_error();
          return false;
        }
        show_progress(band);
        return true;
      case Step::none: break;
    }
    return true;
  }

  // Rows for a slot, taken when first needed and left uninitialised: only pages read into are
  // used.
  static std::unique_ptr<std::uint8_t[]> rows_for(std::size_t bytes) {
    std::unique_ptr<std::uint8_t[]> rows(new (std::nothrow) std::uint8_t[std::max<std::size_t>(bytes, 1)]);
    if (!rows) throw std::bad_alloc();
    return rows;
  }

  // The rows of the image below that the layer covers in `band`: [first, end).
  void covered(std::uint32_t band, std::int64_t &first, std::int64_t &end) const {
    const std::int64_t top = std::int64_t(band) * band_rows_;
    first = std::max(top, placement_.y0);
    end = std::min(top + rows_in(band), placement_.y1);
  }

  // The layer's rows that lie on `band`, each at the slot's row of the row below it; the rows
  // above them are read past first, and after the last band the rest of the file, so that every
  // layer is read, and checked, to its end.
  bool read_layer(std::uint32_t band, Slot &s, std::string &problem) {
    RowReader &in = *in_[kLayer];
    const auto skip_to = [&](std::int64_t row) {
      if (std::int64_t(in.next_row()) >= row) return true;
      if (!skip_row_) skip_row_ = rows_for(layer_stride_);
      return in.read_rows(skip_row_.get(), 0, std::uint32_t(row - in.next_row()), problem);
    };
    std::int64_t first, end;
    covered(band, first, end);
    if (first < end) {
      if (!s.rows[kLayer]) s.rows[kLayer] = rows_for(layer_stride_ * band_rows_);
      const std::int64_t top = std::int64_t(band) * band_rows_;
      if (!skip_to(first - job_.y) ||
          !in.read_rows(s.rows[kLayer].get() + layer_stride_ * std::size_t(first - top), layer_stride_,
                        std::uint32_t(end - first), problem))
        return false;
    }
    return band + 1 < bands_ || skip_to(in.height());
  }

  // The layer over the rows of the image below that it covers, in place, its alpha scaled by
  // its opacity first.
  void composite(std::uint32_t band, Slot &s) {
    std::int64_t first, end;
    covered(band, first, end);
    if (first >= end || placement_.empty()) return;
    const pallemo_hostkit::Compositor c{module_.blend, module_.merge,
                                        job_.command == Command::blend ? pallemo_hostkit::Op::kBlend
                                                                       : pallemo_hostkit::Op::kMerge,
                                        job_.func};
    const pallemo_hostkit::Coverage coverage{job_.opacity};
    const std::int64_t top = std::int64_t(band) * band_rows_;
    const std::uint32_t count = std::uint32_t(placement_.width());
    for (std::int64_t y = first; y < end; ++y) {
      std::uint8_t *layer = s.rows[kLayer].get() + layer_stride_ * std::size_t(y - top) +
                            std::size_t(placement_.upper_x) * step_;
      std::uint8_t *below = s.rows[kBelow].get() + stride_ * std::size_t(y - top) + std::size_t(placement_.x0) * step_;
      pallemo_hostkit::apply_coverage(layer + samples_, step_, count, coverage);
      // blend: the layer's alpha read in place, after its samples, and the canvas's rides along;
      // merge writes over the lower layer, each pixel after reading it.
      pallemo_hostkit::compose_packed(c, samples_, layer, layer + samples_, std::int32_t(step_), below, count);
    }
  }

  // A band's result in the file's channels, red first, for a saver of libvips (as the PNG
  // encoder turns them on its way).
  void to_file_order(std::uint32_t band, Slot &s) {
    const std::size_t channels = std::size_t(format_.channels), row = std::size_t(width_) * channels;
    s.encoded.reserve(row * rows_in(band), 0);
    std::uint8_t *to = s.encoded.deflated.get();
    for (std::uint32_t r = 0; r < rows_in(band); ++r) {
      const std::uint8_t *from = s.rows[kBelow].get() + stride_ * r;
      for (std::uint32_t x = 0; x < width_; ++x, from += step_, to += channels) {
        if (samples_ == 3)
          to[0] = from[2], to[1] = from[1], to[2] = from[0];
        else
          to[0] = from[0];
        if (channels == std::size_t(samples_) + 1) to[samples_] = from[samples_];
      }
    }
  }

  // On a terminal, once the run has taken over a second: how much of the output is written, and
  // the last band always, so that a line once shown ends at 100%.
  void show_progress(std::uint32_t band) {
    if (!job_.progress) return;
    const auto now = Clock::now();
    const bool last = band + 1 == bands_;
    if (now - start_ < std::chrono::seconds(1) || (!last && now - last_progress_ < std::chrono::milliseconds(200)))
      return;
    last_progress_ = now;
    progress_shown_ = true;
    const std::uint32_t done = std::min(height_, (band + 1) * band_rows_);
    std::fprintf(stderr, "\r\033[Kpallemo-host: %s %3u%% (row %u of %u)", pallemo_hostkit::printable(out_.name()).c_str(),
                 unsigned(std::uint64_t(done) * 100 / height_), done, height_);
  }

  void fail(std::string problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_locked(std::move(problem));
  }
  void fail_locked(std::string &&problem) {
    if (!failed_) error_ = std::move(problem);  // a move: no memory taken under the lock
    failed_ = true;
  }

  const pallemo_hostkit::Exports &module_;
  const StreamJob &job_;
  RowReader *const in_[2];
  OutputFile &out_;
  PictureWriter *const vips_;
  const int samples_;
  const std::uint32_t step_;
  const PixelFormat format_;
  const std::uint32_t width_, height_;
  const std::size_t stride_, layer_stride_;
  const pallemo_hostkit::Placement placement_;
  std::unique_ptr<std::uint8_t[]> skip_row_;  // where the layer's rows outside the image below are read to
  PngEncoder encoder_;
  StreamReport &report_;
  const std::uint32_t bands_, band_rows_;
  const unsigned threads_;
  Clock::time_point start_, last_progress_;
  bool progress_shown_ = false;

  // Under the lock.
  std::mutex mutex_;
  std::condition_variable wake_;
  BandScheduler scheduler_;
  bool failed_ = false, out_of_memory_ = false;
  Step out_of_memory_in_ = Step::none;
  std::string error_;

  std::vector<Slot> slots_;
};

std::string size_of(const RowReader &r) { return std::to_string(r.width()) + "x" + std::to_string(r.height()); }

// An input by its content: PNG through libpng, any other picture through libvips.
std::unique_ptr<RowReader> open_input(const std::string &path, std::string &error) {
  auto png = std::make_unique<PngReader>();
  if (png->open(path, error)) return png;
  if (!png->not_png()) return nullptr;
  std::string why;
  const VipsFormats *formats = vips_formats(why);
  if (!formats) {
    error += " (" + why + ")";
    return nullptr;
  }
  return formats->open(path, png->signature(), error);
}

}  // namespace

bool composite_files(const pallemo_hostkit::Exports &module, const StreamJob &job, StreamReport &report, std::string &error) {
  // Both headers first: nothing is taken for pixels until the two are known to fit together.
  std::unique_ptr<RowReader> in[2];
  for (Role r : {kLayer, kBelow})
    if (!(in[r] = open_input(job.inputs[r], error))) return false;
  RowReader &layer = *in[kLayer], &below = *in[kBelow];
  // The output's channels by the host kit's rule: colour where either input is, with the canvas's
  // alpha for blend (if it has one) and always an alpha for merge.
  const int channels = pallemo_hostkit::result_samples(
      job.command == Command::merge ? pallemo_hostkit::Op::kMerge : pallemo_hostkit::Op::kBlend, layer.channels(),
      below.channels());
  const int samples = pallemo_hostkit::has_colour(channels) ? 3 : 1;
  // Every pixel as samples and an alpha byte: the layer's alpha, or a filler the module never
  // reads (blend's canvas) or 255 (an input without alpha).
  const int step = samples + 1;
  if (!layer.deliver_samples(samples, step, error) || !below.deliver_samples(samples, step, error)) return false;
  report.width = below.width();
  report.height = below.height();
  report.channels = channels;
  for (Role r : {kLayer, kBelow}) report.interlaced[r] = in[r]->interlaced();
  for (Role r : {kLayer, kBelow})
    if (const int o = in[r]->orientation(); o != 1)
      report.warnings.push_back(in[r]->path() + ": its EXIF orientation (" + std::to_string(o) +
                                ") is not applied: pixels are composited as stored (to turn it first: vips autorot)");

  if (job.format == Format::jpeg && pallemo_hostkit::has_alpha(channels)) {
    error = job.output + ": JPEG holds no alpha, and the result has one (merge's always, blend's where the canvas "
                         "has one); write PNG, TIFF or WebP";
    return false;
  }

  // The output is checked, and its temporary file made, before any pixel is read.
  OutputFile out;
  if (!out.open(job.output, error)) return false;
  std::unique_ptr<PictureWriter> vips;
  if (job.format != Format::png) {
    const VipsFormats *formats = vips_formats(error);
    if (!formats) {
      error = out.name() + ": " + format_name(job.format) + " cannot be written: " + error;
      return false;
    }
    vips = formats->writer();
    if (!vips->start(fileno(out.file()), out.name(), job.format, job.save, below.width(), below.height(), channels,
                     below, error))
      return false;
  }
  Stream stream(module, job, layer, below, out, vips.get(), samples, PixelFormat{step, channels, samples == 3},
                report);
  const bool ok = stream.run(error) && out.commit(error);
  if (pallemo_hostkit::place(layer.width(), layer.height(), below.width(), below.height(), job.x, job.y).empty())
    report.warnings.push_back(layer.path() + " (" + size_of(layer) + ") at (" + std::to_string(job.x) + ", " +
                              std::to_string(job.y) + ") lies entirely outside " + below.path() + " (" +
                              size_of(below) + "): nothing of it is composited");
  for (Role r : {kLayer, kBelow})
    for (const std::string &w : in[r]->warnings()) report.warnings.push_back(in[r]->path() + ": " + w);
  return ok;
}

}  // namespace pallemo_host
