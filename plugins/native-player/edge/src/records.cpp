/*
 * Turns player records into compact JSON text by appending to a string through json_text::Object.
 * Arrays are written by hand, with a comma before every element but the first and a nested Object
 * closed for each one. Optional fields are left out when absent, except error, which is always
 * written and is null when there is none. The spectrum snapshot goes through to_json and the core
 * compact writer instead.
 */
#include "zelk/native_player_edge/records.hpp"

#include "json_text.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::native_player_edge {

using json_text::Object;

std::string write_json(const NativePlayerState& s) {
  std::string out;
  Object o(out);
  o.integer("positionMs", s.position_ms);
  o.integer("durationMs", s.duration_ms);
  o.integer("bufferedPositionMs", s.buffered_position_ms);
  // key returns the output string positioned after the key, so the array brackets and elements are
  // appended raw.
  auto& ranges = o.key("bufferedRanges");
  ranges += '[';
  for (std::size_t i = 0; i < s.buffered_ranges.size(); ++i) {
    if (i > 0) ranges += ',';
    // Each nested object is closed before the next comma is appended, which keeps the elements
    // separated correctly.
    Object r(ranges);
    r.integer("startMs", s.buffered_ranges[i].start_ms);
    r.integer("endMs", s.buffered_ranges[i].end_ms);
    r.close();
  }
  ranges += ']';
  o.boolean("isPlaying", s.is_playing);
  o.boolean("isBuffering", s.is_buffering);
  o.boolean("isReady", s.is_ready);
  o.integer("videoWidth", s.video_width);
  o.integer("videoHeight", s.video_height);
  o.f32("playbackRate", s.playback_rate);
  // Unlike the other optional fields, error is never omitted, so readers always find the key.
  if (s.error) {
    o.string("error", *s.error);
  } else {
    o.null("error");
  }
  o.integer("currentAudioTrackIndex", s.current_audio_track_index);
  o.string("videoCodec", s.video_codec);
  o.close();
  return out;
}

std::string write_json(const NativePlayerCapabilities& c) {
  std::string out;
  Object o(out);
  auto& codecs = o.key("videoCodecs");
  codecs += '[';
  for (std::size_t i = 0; i < c.video_codecs.size(); ++i) {
    if (i > 0) codecs += ',';
    const auto& v = c.video_codecs[i];
    Object e(codecs);
    e.string("codec", v.codec);
    if (v.profile) e.string("profile", *v.profile);
    if (v.max_level) e.string("maxLevel", *v.max_level);
    e.close();
  }
  codecs += ']';
  // The audio and HDR arrays are written even when empty, unlike softwareOnlyVideoCodecs below.
  json_text::append_string_array(o.key("audioCodecs"), c.audio_codecs);
  json_text::append_string_array(o.key("hdrFormats"), c.hdr_formats);
  if (c.max_resolution) {
    Object r(o.key("maxResolution"));
    r.integer("width", c.max_resolution->width);
    r.integer("height", c.max_resolution->height);
    r.close();
  }
  o.integer("maxPcmOutputChannels", c.max_pcm_output_channels);
  // The sink text is inserted verbatim, so it must already be valid JSON.
  if (c.audio_sink_json) o.key("audioSink") += *c.audio_sink_json;
  if (!c.software_only_video_codecs.empty())
    json_text::append_string_array(o.key("softwareOnlyVideoCodecs"), c.software_only_video_codecs);
  o.close();
  return out;
}

std::string write_json(const SpectrumSnapshotResult& snapshot) { return core::json::write_compact(to_json(snapshot)); }

std::string write_json(const NativePlayerErrorPayload& p) {
  std::string out;
  Object o(out);
  o.string("code", p.code);
  o.string("message", p.message);
  o.boolean("recoverable", p.recoverable);
  // The HTTP status and reason appear only when set.
  if (p.http_status) o.integer("httpStatus", *p.http_status);
  if (p.reason) o.string("reason", *p.reason);
  o.close();
  return out;
}

std::string write_json(const NativeAudioTracks& t) {
  std::string out;
  Object o(out);
  auto& tracks = o.key("tracks");
  tracks += '[';
  for (std::size_t i = 0; i < t.tracks.size(); ++i) {
    if (i > 0) tracks += ',';
    const auto& track = t.tracks[i];
    Object e(tracks);
    e.integer("index", track.index);
    e.string("language", track.language);
    e.string("label", track.label);
    e.boolean("selected", track.selected);
    e.close();
  }
  tracks += ']';
  o.integer("currentIndex", t.current_index);
  o.close();
  return out;
}

}  // namespace zelk::native_player_edge
