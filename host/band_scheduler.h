// The order in which the bands of a run may go through their steps, kept apart from the work
// itself. Each band passes through four steps: both inputs read into its slot (each input by
// one thread at a time, in order), composited, encoded (which also reads the rows of the band
// above), written (in order). A slot is reused once its band is written and the band below it
// encoded; the slots bound the memory of a run.
//
// Not thread-safe: the threads that share a scheduler call it under one lock.
#ifndef PALLEMO_HOST_BAND_SCHEDULER_H
#define PALLEMO_HOST_BAND_SCHEDULER_H

#include <cstdint>
#include <vector>

namespace pallemo_host {

// The two inputs of a run, by role: the layer applied, and the image below it (blend's canvas,
// merge's lower layer), whose rows the result is written over.
enum Role { kLayer = 0, kBelow = 1 };

enum class Step { none, read_layer, read_below, composite, encode, write };

class BandScheduler {
 public:
  BandScheduler(std::uint32_t bands, std::uint32_t slots);

  // A step that can run now and its band, without taking it: writing first (it frees a slot),
  // then reading (the one step that cannot be spread), then the rest. Step::none when every
  // step that could run is taken or waits for one that is.
  Step next(std::uint32_t &band) const;
  // Takes the step next() gave, so that no other thread is given it.
  void claim(Step step);
  // The step taken for `band` is done.
  void finish(Step step, std::uint32_t band);

  bool done() const { return written_ == bands_; }
  std::uint32_t slots() const { return slots_; }

 private:
  const std::uint32_t bands_, slots_;
  std::uint32_t read_[2] = {0, 0};  // bands read of each input, by Role
  bool reading_[2] = {false, false};
  std::uint32_t to_composite_ = 0, to_encode_ = 0, written_ = 0;
  std::uint32_t released_ = 0;  // bands whose slot is free again
  std::vector<bool> composited_, encoded_;
  bool writing_ = false;
};

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_BAND_SCHEDULER_H
