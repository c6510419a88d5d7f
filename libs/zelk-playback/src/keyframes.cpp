/*
 * Builds a sorted, duplicate-free keyframe index and answers neighbour queries on it by binary
 * search, which needs that order.
 */
#include "zelk/playback/keyframes.hpp"

#include <algorithm>

namespace zelk::playback {

KeyframeIndex keyframe_index_new(std::vector<SourceMs> times, bool complete, std::uint64_t generation) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return KeyframeIndex{std::move(times), complete, generation};
}

std::optional<SourceMs> keyframe_at_or_before(const KeyframeIndex& index, SourceMs t) {
  // upper_bound yields the first time after t; the one before it is at or before t.
  const auto it = std::upper_bound(index.times.begin(), index.times.end(), t);
  if (it == index.times.begin()) return std::nullopt;
  return *(it - 1);
}

std::optional<SourceMs> keyframe_after(const KeyframeIndex& index, SourceMs t) {
  const auto it = std::upper_bound(index.times.begin(), index.times.end(), t);
  if (it == index.times.end()) return std::nullopt;
  return *it;
}

std::optional<std::uint64_t> keyframe_gap(const KeyframeIndex& index, SourceMs t) {
  const auto f = keyframe_at_or_before(index, t);
  if (!f) return std::nullopt;
  // The gap runs from the keyframe at or before t to the next one; {0,2000,4000} with t=2500 gives
  // 2000.
  const auto n = keyframe_after(index, *f);
  if (!n) return std::nullopt;
  return n->ms - f->ms;
}

}  // namespace zelk::playback
