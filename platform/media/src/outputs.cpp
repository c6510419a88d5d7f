/*
 * Keeps the largest absolute sample of the last block written and a running count of samples
 * written.
 */
#include "zelk/media/outputs.hpp"

#include <cmath>

namespace zelk::media {

void NullAudioOutput::write(std::span<const float> interleaved) {
  float peak = 0.0f;
  for (float s : interleaved) peak = std::max(peak, std::fabs(s));
  last_peak_.store(peak);
  samples_.fetch_add(interleaved.size());
}

}  // namespace zelk::media
