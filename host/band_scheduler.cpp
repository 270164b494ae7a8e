#include "band_scheduler.h"

#include <algorithm>

namespace pallemo_host {

BandScheduler::BandScheduler(std::uint32_t bands, std::uint32_t slots)
    // A band is encoded with the rows of the band above: two slots at least, where two bands are.
    : bands_(bands), slots_(std::max(std::min<std::uint32_t>(bands, 2), slots)), composited_(bands, false), encoded_(bands, false) {}

Step BandScheduler::next(std::uint32_t &band) const {
  if (!writing_ && written_ < bands_ && encoded_[written_]) return band = written_, Step::write;
  for (Role r : {kLayer, kBelow})
    if (!reading_[r] && read_[r] < bands_ && read_[r] < released_ + slots_)
      return band = read_[r], r == kLayer ? Step::read_layer : Step::read_below;
  if (to_composite_ < std::min(read_[kLayer], read_[kBelow])) return band = to_composite_, Step::composite;
  // Bands are encoded in order, so the band above, whose rows an encode reads, is composited too.
  if (to_encode_ < bands_ && composited_[to_encode_]) return band = to_encode_, Step::encode;
  return Step::none;
}

void BandScheduler::claim(Step step) {
  switch (step) {
    case Step::read_layer: reading_[kLayer] = true; break;
    case Step::read_below: reading_[kBelow] = true; break;
    case Step::composite: ++to_composite_; break;
    case Step::encode: ++to_encode_; break;
    case Step::write: writing_ = true; break;
    case Step::none: break;
  }
}

void BandScheduler::finish(Step step, std::uint32_t band) {
  switch (step) {
    case Step::read_layer:
    case Step::read_below: {
      const Role r = step == Step::read_layer ? kLayer : kBelow;
      reading_[r] = false;
      ++read_[r];
      break;
    }
    case Step::composite: composited_[band] = true; break;
    case Step::encode: encoded_[band] = true; break;
    case Step::write:
      writing_ = false;
      ++written_;
      break;
    case Step::none: break;
  }
  while (released_ < written_ && (released_ + 1 == bands_ || encoded_[released_ + 1])) ++released_;
}

}  // namespace pallemo_host
