// The band scheduler on its own, no files: threads simulated by taking every step it offers and
// finishing the steps in flight in a random order, against the rules a run depends on.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "band_scheduler.h"

namespace {

using pallemo_host::BandScheduler;
using pallemo_host::Step;

// What has happened to each band, kept apart from the scheduler's own books.
struct Books {
  explicit Books(std::uint32_t bands) : read(2, std::vector<bool>(bands)), composited(bands), encoded(bands), written(bands) {}
  std::vector<std::vector<bool>> read;
  std::vector<bool> composited, encoded, written;
  // A slot of band b may be filled again once b is written and the band after it encoded.
  bool slot_free(std::uint32_t b) const { return written[b] && (b + 1 == written.size() || encoded[b + 1]); }
};

struct Taken {
  Step step;
  std::uint32_t band;
};

// Runs `bands` bands through `slots` slots with up to `threads` steps in flight, checking each
// step as it is offered; returns the number of steps taken.
int simulate(std::uint32_t bands, std::uint32_t slots, unsigned threads, unsigned seed) {
  BandScheduler s(bands, slots);
  Books b(bands);
  std::mt19937 rng(seed);
  std::vector<Taken> in_flight;
  int steps = 0;
  while (!s.done()) {
    std::uint32_t band = 0;
    Step step = in_flight.size() < threads ? s.next(band) : Step::none;
    // Writing comes first, since it frees a slot.
    std::uint32_t written = 0;
    while (written < bands && b.written[written]) ++written;
    bool writing = false;
    for (const Taken &t : in_flight) writing = writing || t.step == Step::write;
    if (in_flight.size() < threads && written < bands && b.encoded[written] && !writing) {
      EXPECT_EQ(int(step), int(Step::write));
    }
    if (step != Step::none) {
      // The rules: reads in order and within the slots, composites after both reads, encodes
      // after this band and the one above are composited, writes in order after encoding.
      switch (step) {
        case Step::read_layer:
        case Step::read_below: {
          const int r = step == Step::read_layer ? 0 : 1;
          EXPECT_TRUE(band == 0 || b.read[r][band - 1]) << "band " << band;
          if (band >= s.slots()) {
            EXPECT_TRUE(b.slot_free(band - s.slots())) << "slot of band " << band - s.slots() << " reused early";
          }
          for (const Taken &t : in_flight) EXPECT_FALSE(t.step == step) << "one input read by two threads";
          break;
        }
        case Step::composite: EXPECT_TRUE(b.read[0][band] && b.read[1][band]) << "band " << band; break;
        case Step::encode:
          EXPECT_TRUE(b.composited[band] && (band == 0 || b.composited[band - 1])) << "band " << band;
          break;
        case Step::write: EXPECT_TRUE(b.encoded[band] && (band == 0 || b.written[band - 1])) << "band " << band; break;
        case Step::none: break;
      }
      s.claim(step);
      in_flight.push_back({step, band});
      ++steps;
      continue;
    }
    if (in_flight.empty()) {
      ADD_FAILURE() << "nothing offered and nothing in flight: the run is stuck";
      return steps;
    }
    // One step in flight finishes, any of them.
    const std::size_t k = rng() % in_flight.size();
    const Taken t = in_flight[k];
    in_flight.erase(in_flight.begin() + long(k));
    switch (t.step) {
      case Step::read_layer: b.read[0][t.band] = true; break;
      case Step::read_below: b.read[1][t.band] = true; break;
      case Step::composite: b.composited[t.band] = true; break;
      case Step::encode: b.encoded[t.band] = true; break;
      case Step::write: b.written[t.band] = true; break;
      case Step::none: break;
    }
    s.finish(t.step, t.band);
  }
  for (std::uint32_t k = 0; k < bands; ++k) EXPECT_TRUE(b.written[k]) << "band " << k;
  return steps;
}

// Every band takes exactly its five steps, whatever the bands, slots (one is taken as two: a
// band is encoded with the rows above it), threads and the order in which steps finish, and
// no rule is broken on the way.
TEST(BandScheduler, EveryOrderOfFinishingKeepsTheRules) {
  for (std::uint32_t bands : {1u, 2u, 3u, 7u, 40u})
    for (std::uint32_t slots : {1u, 2u, 3u, 6u})
      for (unsigned threads : {1u, 2u, 5u, 16u})
        for (unsigned seed = 0; seed < 20; ++seed) {
          SCOPED_TRACE(testing::Message() << bands << " bands, " << slots << " slots, " << threads << " threads, seed " << seed);
          ASSERT_EQ(simulate(bands, slots, threads, seed), int(bands) * 5);
        }
}

}  // namespace
