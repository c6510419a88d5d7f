#pragma once
// The records the player's commands take as their one argument, and the step
// that reads them from an invocation.
//
// Reading follows the kit's strict record rules (zelk/core/json/reader.hpp):
// camelCase keys, unknown keys passed over unread, values read in document
// order (so a bad value is reported before a missing field), then the first
// absent required field in declaration order; the same record is accepted as
// an array of its fields in declaration order, defaulted fields may be left
// off its end. Enumerations are a value name or {"name": null}. Errors carry
// no path: a fault inside the time line reads as one at the top level.
//
// `read_command_arg` wraps every fault in the shell's argument texts, so a
// command that does not get its record refuses before its body runs.
//
// Pure values and functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/core/expected.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/playback/records.hpp"
#include "zelk/shell/invoke.hpp"

namespace zelk::native_player {

// The core's own types: the request hands them to the core's load unchanged.
using playback::DeliveryKind;
using playback::SeekingMode;
using playback::Timeline;

// playback_session_start (`request`).
struct PlaybackSessionStartRequest {
  std::string playback_url;
  std::uint64_t start_ms = 0;
  bool autoplay = false;
  Timeline timeline;
  DeliveryKind delivery = DeliveryKind::streamed;
  SeekingMode mode = SeekingMode::fast;
  std::uint64_t epoch_seed = 0;
  std::optional<std::string> keyframes_url;
  std::optional<std::string> seek_notify_url;
  std::optional<std::string> iframe_playlist_base;
  bool audio_only = false;
  bool slow_source = false;
  friend bool operator==(const PlaybackSessionStartRequest&, const PlaybackSessionStartRequest&) = default;
};

// native_player_set_bounds (`bounds`): page pixels.
struct NativePlayerBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const NativePlayerBounds&, const NativePlayerBounds&) = default;
};

// The small requests, each under the argument key `request`. Floats are not
// range-checked: the engine clamps what it must.
struct NativePlayerVolumeRequest {
  float volume = 0;
  bool muted = false;
  friend bool operator==(const NativePlayerVolumeRequest&, const NativePlayerVolumeRequest&) = default;
};
struct NativePlayerRateRequest {
  float rate = 0;
  friend bool operator==(const NativePlayerRateRequest&, const NativePlayerRateRequest&) = default;
};
struct NativePlayerAudioTrackRequest {
  std::int32_t index = 0;
  friend bool operator==(const NativePlayerAudioTrackRequest&, const NativePlayerAudioTrackRequest&) = default;
};
struct NativePlayerDestroyRequest {
  bool restore_web_view_shell = true;
  friend bool operator==(const NativePlayerDestroyRequest&, const NativePlayerDestroyRequest&) = default;
};
// Never logged: `token` is a bearer secret.
struct NativePlayerServerTrustRequest {
  std::optional<std::string> origin;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> token;
  friend bool operator==(const NativePlayerServerTrustRequest&, const NativePlayerServerTrustRequest&) = default;
};
struct NativePlayerDiagnosticsRequest {
  bool auto_compositor_dumps = false;
  friend bool operator==(const NativePlayerDiagnosticsRequest&, const NativePlayerDiagnosticsRequest&) = default;
};
struct NativeThumbnailRequest {
  std::string media_id;
  std::string file_path;
  std::optional<std::string> plan_json;  // a JSON document as text, not parsed here
  friend bool operator==(const NativeThumbnailRequest&, const NativeThumbnailRequest&) = default;
};
struct NativeThumbnailCancelRequest {
  std::string media_id;
  friend bool operator==(const NativeThumbnailCancelRequest&, const NativeThumbnailCancelRequest&) = default;
};
struct NativePlayerZoomRequest {
  bool fill = false;
  friend bool operator==(const NativePlayerZoomRequest&, const NativePlayerZoomRequest&) = default;
};
struct NativePlayerZoomPreviewRequest {
  float scale = 0;
  friend bool operator==(const NativePlayerZoomPreviewRequest&, const NativePlayerZoomPreviewRequest&) = default;
};
struct NativePlayerAmbientGlowRequest {
  bool enabled = false;
  friend bool operator==(const NativePlayerAmbientGlowRequest&, const NativePlayerAmbientGlowRequest&) = default;
};
struct NativePlayerPipAutoRequest {
  bool enabled = false;
  friend bool operator==(const NativePlayerPipAutoRequest&, const NativePlayerPipAutoRequest&) = default;
};
struct NativePlayerHapticRequest {
  std::int32_t style = 0;
  friend bool operator==(const NativePlayerHapticRequest&, const NativePlayerHapticRequest&) = default;
};

// Readers, found by the kit's `reader_of<T>()` (Timeline, DeliveryKind and
// SeekingMode use the playback core's own).
const core::json::Reader<PlaybackSessionStartRequest>& zelk_json_reader(
    std::type_identity<PlaybackSessionStartRequest>);
const core::json::Reader<NativePlayerBounds>& zelk_json_reader(std::type_identity<NativePlayerBounds>);
const core::json::Reader<NativePlayerVolumeRequest>& zelk_json_reader(std::type_identity<NativePlayerVolumeRequest>);
const core::json::Reader<NativePlayerRateRequest>& zelk_json_reader(std::type_identity<NativePlayerRateRequest>);
const core::json::Reader<NativePlayerAudioTrackRequest>& zelk_json_reader(
    std::type_identity<NativePlayerAudioTrackRequest>);
const core::json::Reader<NativePlayerDestroyRequest>& zelk_json_reader(std::type_identity<NativePlayerDestroyRequest>);
const core::json::Reader<NativePlayerServerTrustRequest>& zelk_json_reader(
    std::type_identity<NativePlayerServerTrustRequest>);
const core::json::Reader<NativePlayerDiagnosticsRequest>& zelk_json_reader(
    std::type_identity<NativePlayerDiagnosticsRequest>);
const core::json::Reader<NativeThumbnailRequest>& zelk_json_reader(std::type_identity<NativeThumbnailRequest>);
const core::json::Reader<NativeThumbnailCancelRequest>& zelk_json_reader(
    std::type_identity<NativeThumbnailCancelRequest>);
const core::json::Reader<NativePlayerZoomRequest>& zelk_json_reader(std::type_identity<NativePlayerZoomRequest>);
const core::json::Reader<NativePlayerZoomPreviewRequest>& zelk_json_reader(
    std::type_identity<NativePlayerZoomPreviewRequest>);
const core::json::Reader<NativePlayerAmbientGlowRequest>& zelk_json_reader(
    std::type_identity<NativePlayerAmbientGlowRequest>);
const core::json::Reader<NativePlayerPipAutoRequest>& zelk_json_reader(std::type_identity<NativePlayerPipAutoRequest>);
const core::json::Reader<NativePlayerHapticRequest>& zelk_json_reader(std::type_identity<NativePlayerHapticRequest>);

// One record from a JSON value as a command receives it; the error is the
// reader's message alone.
template <class T>
[[nodiscard]] core::expected<T, std::string> read_request(const nlohmann::ordered_json& value) {
  return core::json::read_value<T>(value, core::json::reader_of<T>());
}

// The record of `command` under `key` in the invocation's argument object,
// or the rejection text "invalid args `{key}` for command `{command}`: {reason}".
template <class T>
[[nodiscard]] core::expected<T, std::string> read_command_arg(std::string_view command, std::string_view key,
                                                              const nlohmann::ordered_json& args) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    return core::unexpected(shell::invalid_args_text(command, key, shell::missing_key_reason(command, key)));
  }
  auto read = read_request<T>(*it);
  if (!read) return core::unexpected(shell::invalid_args_text(command, key, read.error()));
  return read;
}

template <class T>
[[nodiscard]] core::expected<T, std::string> read_command_arg(const shell::Invoke& invoke, std::string_view key) {
  return invoke.arg<T>(key, [](const nlohmann::ordered_json& value) { return read_request<T>(value); });
}

}  // namespace zelk::native_player
