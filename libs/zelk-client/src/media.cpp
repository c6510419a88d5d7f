/*
 * Reads and writes media records and their audio tracks as JSON through declarative field tables.
 * The same table builds the reader and drives the writer, so field names, their order and the
 * array form stay in step on both sides. Media types are read leniently from text and written by
 * name. Readers are built once, on first use, in function-local statics.
 */
#include "zelk/client/media.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "record_table.hpp"

namespace zelk::client {

namespace {

using detail::field;
using detail::table;

// wire_name indexes this by the enum's numeric value, so the order here must follow MediaType's.
constexpr std::array<std::string_view, 5> kMediaTypes = {"MOVIE", "EPISODE", "VIDEO", "AUDIO", "OTHER"};

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point whose UTF-8 sequence starts at text[at] and the sequence's
// length; a byte that starts no sequence counts as one non-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t c = lead;
  // A lead of 0xF0 or above starts four bytes, 0xE0 three and 0xC0 two. The lead's payload bits
  // are kept and each continuation adds six: 0xC2 0xA0 gives (0x02 << 6) | 0x20 = 0xA0, the
  // no-break space.
  if (lead >= 0xF0) {
    length = 4;
    c = lead & 0x07u;
  } else if (lead >= 0xE0) {
    length = 3;
    c = lead & 0x0Fu;
  } else if (lead >= 0xC0) {
    length = 2;
    c = lead & 0x1Fu;
  }
  // An ASCII byte, or a lead whose sequence would run past the end, counts as one byte. A
  // non-ASCII byte here becomes U+FFFD, which is not white space, so trimming stops on it.
  if (length == 1 || at + length > text.size()) return {lead >= 0x80 ? 0xFFFD : c, 1};
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  return {c, length};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = decode_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    const auto [c, length] = decode_at(text, start);
    // If the decoded sequence does not end exactly at the end, as with stray continuation bytes,
    // trimming stops there.
    if (start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// lower must already be lowercase ASCII; only text is folded, and only A to Z.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The array form must hold all eight values.
constexpr auto kAudioTrack = table<AudioTrack>("AudioTrack",
    field("index", &AudioTrack::index),
    field("language", &AudioTrack::language).optional(),
    field("codec", &AudioTrack::codec).optional(),
    field("channels", &AudioTrack::channels).optional(),
    field("channelLayout", &AudioTrack::channel_layout).optional(),
    field("bitrate", &AudioTrack::bitrate).optional(),
    field("sampleRate", &AudioTrack::sample_rate).optional(),
    field("name", &AudioTrack::name).optional());

}  // namespace

// Found by the kit's reader lookup and the table writer for `mediaType` and
// `audioTracks`.
const json::Reader<MediaType>& zelk_json_reader(std::type_identity<MediaType>) {
  static const auto r = json::string_parsed<MediaType>(
      "a string",
      [](std::string_view text) -> std::expected<MediaType, std::string> { return parse_media_type_text(text); });
  return r;
}

const json::Reader<AudioTrack>& zelk_json_reader(std::type_identity<AudioTrack>) {
  // Built once from kAudioTrack, the same table write_audio_track uses.
  static const auto r = detail::build_reader(kAudioTrack);
  return r;
}

// Writes a track with the same table its reader is built from.
Json wire_value(const AudioTrack& track) { return write_audio_track(track); }

namespace {

// `optional()`: absent or null is empty, but the array form must hold it;
// `defaulted()`: may also be left off at the end of the array form.
constexpr auto kMedia = table<Media>("Media",
    field("id", &Media::id),
    field("libraryId", &Media::library_id),
    field("contentId", &Media::content_id).defaulted(),
    field("title", &Media::title),
    field("fileName", &Media::file_name),
    field("filePath", &Media::file_path).optional(),
    field("fileSize", &Media::file_size),
    field("addedAt", &Media::added_at),
    field("fileModified", &Media::file_modified),
    field("tmdbId", &Media::tmdb_id).optional(),
    field("originalTitle", &Media::original_title).optional(),
    field("overview", &Media::overview).optional(),
    field("posterPath", &Media::poster_path).optional(),
    field("backdropPath", &Media::backdrop_path).optional(),
    field("voteAverage", &Media::vote_average).optional(),
    field("year", &Media::year).optional(),
    field("mediaType", &Media::media_type).defaulted(),
    field("streamUrl", &Media::stream_url),
    field("duration", &Media::duration).optional(),
    field("playbackProgress", &Media::playback_progress).optional(),
    field("lastPlayedAt", &Media::last_played_at).optional(),
    field("enrichedAt", &Media::enriched_at).optional(),
    field("matchConfidence", &Media::match_confidence).optional(),
    field("serverId", &Media::server_id).optional(),
    field("audioTracks", &Media::audio_tracks).defaulted(),
    field("videoCodec", &Media::video_codec).optional(),
    field("resolution", &Media::resolution).optional(),
    field("videoWidth", &Media::video_width).optional(),
    field("videoHeight", &Media::video_height).optional(),
    field("isHdr", &Media::is_hdr).defaulted(),
    field("hasDolbyVision", &Media::has_dolby_vision).defaulted(),
    field("bitDepth", &Media::bit_depth).optional(),
    field("container", &Media::container).optional(),
    field("isAnalyzed", &Media::is_analyzed).defaulted(),
    field("fileIncomplete", &Media::file_incomplete).defaulted(),
    field("targetKey", &Media::target_key).defaulted(),
    field("seasonNumber", &Media::season_number).defaulted(),
    field("episodeNumber", &Media::episode_number).defaulted(),
    field("episodeTitle", &Media::episode_title).defaulted(),
    field("seriesTitle", &Media::series_title).defaulted(),
    field("positionSeconds", &Media::position_seconds).defaulted(),
    field("isCompleted", &Media::is_completed).defaulted(),
    field("artistCredit", &Media::artist_credit).defaulted(),
    field("albumTitle", &Media::album_title).defaulted());

const json::Reader<Media>& media_reader() {
  // Built once and shared by parse_media and parse_media_list.
  static const auto r = detail::build_reader(kMedia);
  return r;
}

}  // namespace

MediaType parse_media_type_text(std::string_view text) {
  const std::string_view name = trim_white_space(text);
  if (equals_ignoring_ascii_case(name, "movie")) return MediaType::MOVIE;
  if (equals_ignoring_ascii_case(name, "episode") || equals_ignoring_ascii_case(name, "series"))
    return MediaType::EPISODE;
  if (equals_ignoring_ascii_case(name, "video")) return MediaType::VIDEO;
  if (equals_ignoring_ascii_case(name, "audio")) return MediaType::AUDIO;
  return MediaType::OTHER;
}

// at throws std::out_of_range for a value beyond the five names.
std::string_view wire_name(MediaType type) { return kMediaTypes.at(static_cast<std::size_t>(type)); }

std::expected<Media, std::string> parse_media(const json::Value& value) {
  return json::read_tree<Media>(value, media_reader());
}

std::expected<AudioTrack, std::string> parse_audio_track(const json::Value& value) {
  return json::read_tree<AudioTrack>(value, json::reader_of<AudioTrack>());
}

std::expected<std::vector<Media>, std::string> parse_media_list(std::string_view text) {
  // Built once around media_reader; the document must be a list whose every element reads as a
  // media record.
  static const auto list = json::list_of(media_reader());
  return detail::read_document(text, list);
}

Json write_media(const Media& media) { return detail::write_record(media, kMedia); }

Json write_audio_track(const AudioTrack& track) { return detail::write_record(track, kAudioTrack); }

Json write_media_list(const std::vector<Media>& media) {
  // An empty input writes an empty array; the input order is kept.
  Json out = Json::array();
  for (const Media& m : media) out.push_back(write_media(m));
  return out;
}

}  // namespace zelk::client
