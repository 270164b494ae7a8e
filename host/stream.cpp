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

#include "output_file.h"
#include "png_encoder.h"
#include "png_reader.h"

namespace pallemo_host {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bands of rows on their way from the two inputs to the output. Each band passes through
// four steps: both inputs read into its slot (each input by one thread at a time, in order),
// composited, encoded (which also reads the rows of the band above), written (in order). A slot
// is reused once its band is written and the band below it encoded; the slots bound the memory.
class Stream {
 public:
  Stream(const pallemo_loader::Exports &module, const StreamJob &job, PngReader (&in)[2], OutputFile &out,
         int samples, PixelFormat format, StreamReport &report)
      : module_(module), job_(job), in_(in), out_(out), samples_(samples),
        step_(std::uint32_t(format.step)), width_(in[0].width()), height_(in[0].height()),
        stride_(std::size_t(width_) * step_), encoder_(width_, height_, format, job.level),
        report_(report) {
    bands_ = encoder_.bands();
    band_rows_ = encoder_.band_rows();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // More threads than cores would only wait for one another.
    threads_ = std::max(1u, std::min({job.threads ? job.threads : cores, cores, bands_}));
    // Enough bands in flight to keep every thread encoding while both inputs read ahead.
    slots_.resize(std::min<std::size_t>(bands_, threads_ + 2));
    composited_.assign(bands_, false);
    encoded_.assign(bands_, false);
  }

  bool run(std::string &error) {
    start_ = Clock::now();
    if (!encoder_.write_header(out_.file())) fail(out_.write_error());
    std::vector<std::thread> pool;
    try {
      for (unsigned t = 1; t < threads_; ++t) pool.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      // The system would start no more: the threads that run share the work.
    }
    work();
    for (auto &t : pool) t.join();
    if (!failed_ && !encoder_.write_end(out_.file())) fail(out_.write_error());
    if (progress_shown_) std::fputs("\r\033[K", stderr);
    report_.threads = unsigned(pool.size()) + 1;
    report_.band_rows = band_rows_;
    report_.bands = bands_;
    report_.wall = seconds(Clock::now() - start_);
    if (failed_) error = error_;
    return !failed_;
  }

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> rows[2];  // the band's rows of each input, `stride_` apart
    EncodedBand encoded;
  };
  enum class Step { none, read0, read1, composite, encode, write };

  std::uint32_t rows_in(std::uint32_t band) const { return std::min(band_rows_, height_ - band * band_rows_); }
  Slot &slot(std::uint32_t band) { return slots_[band % slots_.size()]; }

  // Picks a step that can run now, under the lock: writing first (it frees a slot), then
  // reading (the one step that cannot be spread), then the rest.
  Step next(std::uint32_t &band) {
    if (!writing_ && written_ < bands_ && encoded_[written_]) return band = written_, Step::write;
    for (int i = 0; i < 2; ++i)
      if (!reading_[i] && read_[i] < bands_ && read_[i] < released_ + slots_.size())
        return band = read_[i], i == 0 ? Step::read0 : Step::read1;
    if (to_composite_ < std::min(read_[0], read_[1]))
      return band = to_composite_, Step::composite;
    if (to_encode_ < bands_ && composited_[to_encode_] && (to_encode_ == 0 || composited_[to_encode_ - 1]))
      return band = to_encode_, Step::encode;
    return Step::none;
  }

  void work() {
    std::unique_ptr<EncoderScratch> scratch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::uint32_t band = 0;
      Step step = Step::none;
      while (!failed_ && written_ < bands_ && (step = next(band)) == Step::none) wake_.wait(lock);
      if (failed_ || written_ == bands_) break;
      claim(step);
      lock.unlock();
      const auto t0 = Clock::now();
      std::string problem;
      bool ok = false;
      try {
        ok = perform(step, band, scratch, problem);
      } catch (const std::bad_alloc &) {
        problem = (step == Step::read0 ? in_[0].path() : step == Step::read1 ? in_[1].path() : out_.writing_to()) +
                  ": out of memory";
      }
      const double spent = seconds(Clock::now() - t0);
      lock.lock();
      if (!ok) fail_locked(problem);
      finish(step, band, spent);
      wake_.notify_all();
    }
    wake_.notify_all();
  }

  void claim(Step step) {
    switch (step) {
      case Step::read0: reading_[0] = true; break;
      case Step::read1: reading_[1] = true; break;
      case Step::composite: ++to_composite_; break;
      case Step::encode: ++to_encode_; break;
      case Step::write: writing_ = true; break;
      case Step::none: break;
    }
  }

  void finish(Step step, std::uint32_t band, double spent) {
    switch (step) {
      case Step::read0:
      case Step::read1: {
        const int i = step == Step::read0 ? 0 : 1;
        reading_[i] = false;
        ++read_[i];
        report_.read += spent;
        break;
      }
      case Step::composite:
        composited_[band] = true;
        report_.composite += spent;
        break;
      case Step::encode:
        encoded_[band] = true;
        report_.encode += spent;
        break;
      case Step::write:
        writing_ = false;
        ++written_;
        report_.encode += spent;
        break;
      case Step::none: break;
    }
    while (released_ < written_ && (released_ + 1 == bands_ || encoded_[released_ + 1])) ++released_;
  }

  bool perform(Step step, std::uint32_t band, std::unique_ptr<EncoderScratch> &scratch, std::string &problem) {
    Slot &s = slot(band);
    switch (step) {
      case Step::read0:
      case Step::read1: {
        const int i = step == Step::read0 ? 0 : 1;
        if (!s.rows[i]) {
          // Taken when first needed, and left uninitialised: only pages read into are used.
          s.rows[i].reset(new (std::nothrow) std::uint8_t[stride_ * band_rows_]);
          if (!s.rows[i]) {
            problem = in_[i].path() + ": out of memory for rows of " + std::to_string(width_) + " pixels";
            return false;
          }
        }
        return in_[i].read_rows(s.rows[i].get(), stride_, rows_in(band), problem);
      }
      case Step::composite:
        composite(band, s);
        return true;
      case Step::encode: {
        if (!scratch) scratch = std::make_unique<EncoderScratch>();
        const std::uint8_t *rows = s.rows[output_input()].get();
        const std::uint8_t *above = band ? slot(band - 1).rows[output_input()].get() : nullptr;
        if (encoder_.encode_band(band, rows, above, stride_, *scratch, s.encoded)) return true;
        problem = out_.writing_to() + ": compression failed";
        return false;
      }
      case Step::write:
        if (!encoder_.write_band(out_.file(), band, s.encoded)) {
          problem = out_.write_error();
          return false;
        }
        show_progress(band);
        return true;
      case Step::none: break;
    }
    return true;
  }

  // blend writes over the canvas (the first input), merge over the lower layer (the second).
  int output_input() const { return job_.command == Command::blend ? 0 : 1; }

  void composite(std::uint32_t band, Slot &s) {
    const std::int32_t step = std::int32_t(step_);
    for (std::uint32_t r = 0; r < rows_in(band); ++r) {
      std::uint8_t *first = s.rows[0].get() + stride_ * r, *second = s.rows[1].get() + stride_ * r;
      if (job_.command == Command::blend) {
        // The layer's alpha read in place, after its samples; the canvas's rides along.
        module_.blend(first, second, second + samples_, step_, step, samples_, width_, job_.func);
      } else {
        // merge writes over the lower layer, each pixel after reading it.
        module_.merge(second, first, second, first + samples_, second + samples_, step_, step, step,
                      samples_, width_, job_.func);
      }
    }
  }

  // On a terminal, once the run has taken over a second: how much of the output is written.
  void show_progress(std::uint32_t band) {
    if (!job_.progress) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_progress_ < std::chrono::milliseconds(200)) return;
    last_progress_ = now;
    progress_shown_ = true;
    const std::uint32_t done = std::min(height_, (band + 1) * band_rows_);
    std::fprintf(stderr, "\r\033[Kpallemo-host: %s %3u%% (row %u of %u)", out_.writing_to().c_str(),
                 unsigned(std::uint64_t(done) * 100 / height_), done, height_);
  }

  void fail(const std::string &problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_locked(problem);
  }
  void fail_locked(const std::string &problem) {
    if (!failed_) error_ = problem;
    failed_ = true;
  }

  const pallemo_loader::Exports &module_;
  const StreamJob &job_;
  PngReader (&in_)[2];
  OutputFile &out_;
  const int samples_;
  const std::uint32_t step_, width_, height_;
  const std::size_t stride_;
  PngEncoder encoder_;
  StreamReport &report_;
  std::uint32_t bands_ = 0, band_rows_ = 0;
  unsigned threads_ = 1;
  std::vector<Slot> slots_;
  Clock::time_point start_, last_progress_;
  bool progress_shown_ = false;

  // Under the lock.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t read_[2] = {0, 0};  // bands read of each input
  bool reading_[2] = {false, false};
  std::uint32_t to_composite_ = 0, to_encode_ = 0, written_ = 0, released_ = 0;
  std::vector<bool> composited_, encoded_;
  bool writing_ = false, failed_ = false;
  std::string error_;
};

std::string size_of(const PngReader &r) { return std::to_string(r.width()) + "x" + std::to_string(r.height()); }

}  // namespace

bool composite_files(const pallemo_loader::Exports &module, const StreamJob &job, StreamReport &report, std::string &error) {
  // Both headers first: nothing is taken for pixels until the two are known to fit together.
  PngReader in[2];
  if (!in[0].open(job.first, error) || !in[1].open(job.second, error)) return false;
  if (in[0].width() != in[1].width() || in[0].height() != in[1].height()) {
    error = in[0].path() + " is " + size_of(in[0]) + " but " + in[1].path() + " is " + size_of(in[1]) +
            ": the sizes must match";
    return false;
  }
  const int samples = in[0].colour() || in[1].colour() ? 3 : 1;
  // Every pixel as samples and an alpha byte: the layer's alpha, or a filler the module never
  // reads (blend's canvas) or 255 (an input without alpha).
  const int step = samples + 1;
  if (!in[0].deliver_samples(samples, step, error) || !in[1].deliver_samples(samples, step, error)) return false;
  const int channels = job.command == Command::merge ? step : samples + (in[0].has_alpha() ? 1 : 0);
  report.width = in[0].width();
  report.height = in[0].height();
  report.channels = channels;
  for (int i = 0; i < 2; ++i) report.interlaced[i] = in[i].interlaced();

  OutputFile out;
  if (!out.open(job.output, error)) return false;
  Stream stream(module, job, in, out, samples, PixelFormat{step, channels, samples == 3}, report);
  return stream.run(error) && out.commit(error);
}

}  // namespace pallemo_host
