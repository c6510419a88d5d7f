#pragma once
// The media server's record of one playable item, `Media` (44 members), with
// its `AudioTrack`s. The server's media answers (a library's media, all media,
// search) are JSON arrays of them; the client keeps what it reads and hands it
// to the interface unchanged in meaning, so reading and writing normalises a
// record: unknown keys dropped, every key written, an empty member as null,
// an absent flag as false, an absent track list as [].
//
// Reading: an object (keys exact, unknown keys skipped however deep, a repeated
// key fails, the first absent required key fails) or the array form, the
// values in member order; an array may stop early only where every remaining
// member has an array default (so at least 33 values), else "invalid length
// N, expected struct Media with 44 elements". Integers must be integers in
// range (2001.0 is refused); floats take any number. `mediaType` takes any
// text (see `parse_media_type_text`). Record faults carry no position; syntax
// errors carry the parser's.
//
// Plain values; every function is pure and may run on any thread.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/core/json/parser.hpp"

namespace zelk::client {

// Written as "MOVIE", "EPISODE", "VIDEO", "AUDIO", "OTHER".
enum class MediaType : std::uint8_t { MOVIE, EPISODE, VIDEO, AUDIO, OTHER };

struct AudioTrack {
  std::int32_t index = 0;
  std::optional<std::string> language;
  std::optional<std::string> codec;
  std::optional<std::int32_t> channels;
  std::optional<std::string> channel_layout;
  std::optional<std::int32_t> bitrate;
  std::optional<std::int32_t> sample_rate;
  std::optional<std::string> name;
  bool operator==(const AudioTrack&) const = default;
};

// Members in key order; the meaning and unit of every value are the server's.
struct Media {
  std::string id;
  std::string library_id;
  std::optional<std::string> content_id;
  std::string title;
  std::string file_name;
  std::optional<std::string> file_path;
  std::int64_t file_size = 0;
  std::int32_t added_at = 0;
  std::int32_t file_modified = 0;
  std::optional<std::int32_t> tmdb_id;
  std::optional<std::string> original_title;
  std::optional<std::string> overview;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<double> vote_average;
  std::optional<std::int32_t> year;
  std::optional<MediaType> media_type;
  std::string stream_url;
  std::optional<std::int32_t> duration;
  std::optional<double> playback_progress;
  std::optional<std::string> last_played_at;
  std::optional<std::string> enriched_at;
  std::optional<double> match_confidence;
  std::optional<std::string> server_id;
  std::vector<AudioTrack> audio_tracks;
  std::optional<std::string> video_codec;
  std::optional<std::string> resolution;
  std::optional<std::int32_t> video_width;
  std::optional<std::int32_t> video_height;
  bool is_hdr = false;
  bool has_dolby_vision = false;
  std::optional<std::int32_t> bit_depth;
  std::optional<std::string> container;
  bool is_analyzed = false;
  bool file_incomplete = false;
  std::optional<std::string> target_key;
  std::optional<std::int32_t> season_number;
  std::optional<std::int32_t> episode_number;
  std::optional<std::string> episode_title;
  std::optional<std::string> series_title;
  std::optional<std::int32_t> position_seconds;
  std::optional<std::int32_t> is_completed;  // an integer, not a flag
  std::optional<std::string> artist_credit;
  std::optional<std::string> album_title;
  bool operator==(const Media&) const = default;
};

// Any text names a type: trimmed of Unicode white space and compared without
// ASCII case, "movie", "episode" or "series", "video", "audio"; anything else
// (the empty text too) is OTHER.
[[nodiscard]] MediaType parse_media_type_text(std::string_view text);
[[nodiscard]] std::string_view wire_name(MediaType type);

[[nodiscard]] std::expected<Media, std::string> parse_media(const core::json::Value& value);
[[nodiscard]] std::expected<AudioTrack, std::string> parse_audio_track(const core::json::Value& value);
// A media answer: a JSON array of records; the first record that fails fails
// the whole answer, and nothing of it is returned.
[[nodiscard]] std::expected<std::vector<Media>, std::string> parse_media_list(std::string_view text);

// An object of all 44 keys in member order.
[[nodiscard]] nlohmann::ordered_json write_media(const Media& media);
// An object of all 8 keys in member order.
[[nodiscard]] nlohmann::ordered_json write_audio_track(const AudioTrack& track);
// An array of `write_media` objects, in the list's order.
[[nodiscard]] nlohmann::ordered_json write_media_list(const std::vector<Media>& media);

}  // namespace zelk::client
