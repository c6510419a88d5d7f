#pragma once
// The audio tracks of the current session: discovery over the media engine's streams, reported
// to the interface as plugin:native-player:tracks-changed, and selection by the index the
// interface sees.
//
// Both run on the engine thread, which owns the engine and keeps the map that discovery
// returns (a new discovery replaces it; a failed one leaves the old one).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zelk/media/media_engine.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/records.hpp"

namespace zelk::native_player_edge {

struct AudioTrackEntry {
  std::string language{};      // empty when the stream has no tag
  std::uint32_t stream_index = 0;  // the engine's stream number
  friend bool operator==(const AudioTrackEntry&, const AudioTrackEntry&) = default;
};
// The session's audio streams in stream order; the position of an entry is its track index.
using AudioTrackMap = std::vector<AudioTrackEntry>;

// Lists the audio streams, logs the streams it leaves out or keeps without a language, and
// emits tracks-changed. Only a failing stream count fails (and emits nothing).
[[nodiscard]] std::expected<AudioTrackMap, NativePlayerError> discover_audio_tracks(media::MediaEngine& engine);

// Selects exactly the audio stream at `index` (other stream kinds untouched) and applies it.
// Emits nothing.
[[nodiscard]] std::expected<void, NativePlayerError> select_audio_track(const AudioTrackMap& map,
                                                                      media::MediaEngine& engine, std::int32_t index);

}  // namespace zelk::native_player_edge
