/*
 * Lists a media engine's audio streams as numbered tracks and switches between them.
 * `discover_audio_tracks` walks every stream, keeps the audio ones in an `AudioTrackMap` that
 * pairs each track position with its engine stream index, and publishes the tracks-changed event.
 * `select_audio_track` takes a position in that same map, so it needs the map built from the
 * current engine.
 */
#include "zelk/native_player_edge/audio_tracks.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "zelk/native_player_edge/engine_events.hpp"
#include "zelk/os/text.hpp"

namespace zelk::native_player_edge {

using media::to_string;

namespace {

// The stream's language, or the empty text (with the reason at debug level).
std::string language_of(media::MediaEngine& engine, std::uint32_t index) {
  // Empty both when the query fails and when no tag is set; the two cases differ only in the debug
  // text.
  auto tag = engine.stream_language(index);
  if (!tag || !*tag) {
    edge_log()->debug(
        "[native-player] linux GetStreamAttribute(MF_SD_LANGUAGE) failed stream_index={}: {} (stream may "
        "legitimately have no language tag)",
        index, tag ? std::string("not set") : to_string(tag.error()));
    return {};
  }
  // A tag that is not UTF-8 cannot go into the payload as text.
  if (os::to_utf8_lossy(**tag) != **tag) return {};
  return std::move(**tag);
}

}  // namespace

std::expected<AudioTrackMap, NativePlayerError> discover_audio_tracks(media::MediaEngine& engine) {
  const auto count = engine.stream_count();
  if (!count) return std::unexpected(NativePlayerError::engine("GetNumberOfStreams: " + to_string(count.error())));

  AudioTrackMap map;
  // This is a position within the map, not an engine stream index. It stays -1 if no audio stream
  // reports selected, and the last selected one wins if several do. Example: stream 0 video,
  // stream 1 audio, stream 2 audio and selected gives map entries for 1 and 2 and current 1.
  std::int32_t current = -1;
  for (std::uint32_t index = 0; index < *count; ++index) {
    const auto type = engine.stream_major_type(index);
    if (!type) {
      edge_log()->warn("[native-player] linux GetStreamAttribute(MF_MT_MAJOR_TYPE) failed stream_index={}: {}", index,
                       to_string(type.error()));
      continue;
    }
    if (*type != media::StreamMajorType::Audio) continue;
    std::string language = language_of(engine, index);
    // A failed selection query leaves the current index as it is.
    if (const auto selected = engine.stream_selected(index); selected && *selected)
      current = static_cast<std::int32_t>(map.size());
    map.push_back({std::move(language), index});
  }

  NativeAudioTracks tracks{.current_index = current};
  for (std::size_t i = 0; i < map.size(); ++i) {
    const auto position = static_cast<std::int32_t>(i);
    tracks.tracks.push_back({position, map[i].language, "", position == current});
  }
  event_sink().emit(kTracksChangedEventName, write_json(tracks));
  return map;
}

std::expected<void, NativePlayerError> select_audio_track(const AudioTrackMap& map, media::MediaEngine& engine,
                                                          std::int32_t index) {
  // Every mapped stream is set, the chosen one on and the rest off. A failing call returns at
  // once, before `apply_stream_selections` runs, leaving earlier selections set but not applied.
  if (index < 0 || static_cast<std::size_t>(index) >= map.size())
    return std::unexpected(NativePlayerError::engine(fmt::format("audio track index out of range: {}", index)));
  const std::uint32_t chosen = map[static_cast<std::size_t>(index)].stream_index;
  for (const auto& entry : map) {
    if (const auto hr = engine.set_stream_selection(entry.stream_index, entry.stream_index == chosen); hr.failed())
      return std::unexpected(NativePlayerError::engine("SetStreamSelection: " + to_string(hr)));
  }
  if (const auto hr = engine.apply_stream_selections(); hr.failed())
    return std::unexpected(NativePlayerError::engine("ApplyStreamSelections: " + to_string(hr)));
  return {};
}

}  // namespace zelk::native_player_edge
