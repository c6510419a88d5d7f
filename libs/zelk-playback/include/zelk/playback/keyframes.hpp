#pragma once
// Keyframe index lookups. Times are on the server's timeline (`SourceMs`);
// every lookup is a binary search over the sorted times. Pure; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/playback/records.hpp"

namespace zelk::playback {

// Sorts the times ascending and removes repeats; any input order is accepted.
[[nodiscard]] KeyframeIndex keyframe_index_new(std::vector<SourceMs> times, bool complete, std::uint64_t generation);

// The largest keyframe time not above t; none when the index is empty or t lies
// before its first time.
[[nodiscard]] std::optional<SourceMs> keyframe_at_or_before(const KeyframeIndex& index, SourceMs t);
// The smallest keyframe time strictly above t.
[[nodiscard]] std::optional<SourceMs> keyframe_after(const KeyframeIndex& index, SourceMs t);
// The length of the group of pictures that holds t: next keyframe after the
// one at or before t, minus that one. Unknown before the first keyframe, at or
// after the last, and on an empty index.
[[nodiscard]] std::optional<std::uint64_t> keyframe_gap(const KeyframeIndex& index, SourceMs t);

}  // namespace zelk::playback
