#pragma once
// The player's command results and event payloads, written straight to compact JSON text.
//
// Keys go out in the order of each record's fields; integers in decimal, f32 values in their
// shortest single-precision form (0.0 for zero) and null when not finite. Where an absent value
// is a left-out key and where it is a null is fixed per field below. Writing cannot fail.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk/native_player_edge/runtime.hpp"

namespace zelk::native_player_edge {

struct NativePlayerBufferedRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const NativePlayerBufferedRange&, const NativePlayerBufferedRange&) = default;
};

// The answer of native_player_get_state; every key is always written.
struct NativePlayerState {
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t buffered_position_ms = 0;
  std::vector<NativePlayerBufferedRange> buffered_ranges{};  // the engine's order; [] when none
  bool is_playing = false;
  bool is_buffering = false;
  bool is_ready = false;
  std::uint32_t video_width = 0;
  std::uint32_t video_height = 0;
  float playback_rate = 1.0f;          // null when not finite
  std::optional<std::string> error{};  // null when none
  std::int32_t current_audio_track_index = -1;
  std::string video_codec{};
};

struct NativeVideoCodecCapability {
  std::string codec{};
  std::optional<std::string> profile{};    // left out when absent
  std::optional<std::string> max_level{};  // left out when absent
};

struct NativePlayerResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The answer of native_player_probe_capabilities.
struct NativePlayerCapabilities {
  std::vector<NativeVideoCodecCapability> video_codecs{};  // [] when empty
  std::vector<std::string> audio_codecs{};                 // [] when empty
  std::vector<std::string> hdr_formats{};                  // [] when empty
  std::optional<NativePlayerResolution> max_resolution{};  // left out when absent
  std::uint32_t max_pcm_output_channels = 0;
  // The audio sink record as its own writer gives it (one compact JSON object), inserted as it
  // is; left out when absent.
  std::optional<std::string> audio_sink_json{};
  std::vector<std::string> software_only_video_codecs{};  // left out when empty
};

// The payload of plugin:native-player:error.
struct NativePlayerErrorPayload {
  std::string code{};
  std::string message{};
  bool recoverable = false;
  std::optional<std::uint16_t> http_status{};  // left out when absent
  std::optional<std::string> reason{};         // left out when absent
};

struct NativeAudioTrack {
  std::int32_t index = 0;
  std::string language{};
  std::string label{};
  bool selected = false;
  friend bool operator==(const NativeAudioTrack&, const NativeAudioTrack&) = default;
};

// The payload of plugin:native-player:tracks-changed.
struct NativeAudioTracks {
  std::vector<NativeAudioTrack> tracks{};  // discovery order
  std::int32_t current_index = -1;         // -1 when none is selected
  friend bool operator==(const NativeAudioTracks&, const NativeAudioTracks&) = default;
};

[[nodiscard]] std::string write_json(const NativePlayerState& state);
[[nodiscard]] std::string write_json(const NativePlayerCapabilities& capabilities);
// The answer of native_player_get_spectrum_snapshot (its key order is `to_json`'s).
[[nodiscard]] std::string write_json(const SpectrumSnapshotResult& snapshot);
[[nodiscard]] std::string write_json(const NativePlayerErrorPayload& payload);
[[nodiscard]] std::string write_json(const NativeAudioTracks& tracks);

}  // namespace zelk::native_player_edge
