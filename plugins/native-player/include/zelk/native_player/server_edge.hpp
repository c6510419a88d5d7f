#pragma once
// The playback host's calls to the media server during a session: the seek
// notify, the heartbeat, the keyframe map and the session JSON (for the
// i-frame playlist of scrub previews).
//
// Every request is built by the player's server trust (`ServerTrustSlot`), so
// it goes out on the agent the trust picks and carries the bearer token only
// to the trusted origin. Only http and https URLs are called; a server's
// answer that names anything else is refused. A status counts as success only
// when it is exactly 200. No call retries: the caller decides.
//
// Errors are the playback-host variant of `NativePlayerError` ("playback
// host: {}"), except the seek notify's, which is a `SeekNotifyError`; the trust's
// own "failed to build HTTP client: {}" passes through unchanged.
//
// Threading: every call blocks its thread for up to its request's limit
// (330 s for the seek notify, 30 s for the others, plus the connect limit), so
// they run on the blocking pool, never on the actor's strand. Any thread; several
// may run at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/records.hpp"
#include "zelk/native_player_edge/server_trust.hpp"
#include "zelk/playback/records.hpp"

namespace zelk::native_player {

using native_player_edge::NativePlayerError;
using native_player_edge::ServerTrustSlot;

inline constexpr std::string_view kSeekNotConfirmed = "SEEK_NOT_CONFIRMED";
inline constexpr std::string_view kStaleEpoch = "STALE_EPOCH";

// The server's answer to a seek notify (all five keys required, no others).
struct SeekResponse {
  std::uint64_t epoch = 0;
  std::uint64_t quantized_t_ms = 0;
  std::uint64_t segment_index = 0;
  bool splice = false;
  std::uint64_t keyframe_generation = 0;
  friend bool operator==(const SeekResponse&, const SeekResponse&) = default;
};

struct SeekNotifyError {
  std::string code;
  std::string message;
  std::optional<std::string> reason;
  std::uint16_t http_status = 0;  // 0: no HTTP answer was received
  // "{message} [{code}]" or "{message} [{code} {reason}]".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const SeekNotifyError&, const SeekNotifyError&) = default;
};

// "<...>/seek" -> "<...>/heartbeat"; none for any other ending (no heartbeat is sent).
[[nodiscard]] std::optional<std::string> heartbeat_url(std::string_view seek_notify_url);
// "<...>/keyframes" -> "<...>/session.json"; none otherwise.
[[nodiscard]] std::optional<std::string> session_json_url(std::string_view keyframes_url);

// {"epoch", "intent", "tMs", "mode"}.
[[nodiscard]] nlohmann::ordered_json seek_notify_body(playback::SeekEpoch epoch, playback::SeekIntent intent,
                                                      playback::SourceMs t, playback::SeekingMode mode);
// {"playbackState", "playheadSeconds" (null when not finite), "clientInstanceId", "epoch" (left
// out when none)}.
[[nodiscard]] nlohmann::ordered_json heartbeat_body(std::string_view playback_state, double playhead_seconds,
                                                    std::string_view client_instance_id,
                                                    std::optional<playback::SeekEpoch> epoch);

// POST of the seek to the server (330 s limit); 409 is "STALE_EPOCH", an unreachable server
// or unreadable answer "SEEK_NOT_CONFIRMED" with reason "unreachable".
[[nodiscard]] std::expected<SeekResponse, SeekNotifyError> post_seek(ServerTrustSlot& trust, std::string url,
                                                                     playback::SeekEpoch epoch,
                                                                     playback::SeekIntent intent,
                                                                     playback::SourceMs t, playback::SeekingMode mode);
[[nodiscard]] std::expected<void, NativePlayerError> post_heartbeat(ServerTrustSlot& trust, std::string url,
                                                                    std::string_view playback_state,
                                                                    double playhead_seconds,
                                                                    std::string_view client_instance_id,
                                                                    std::optional<playback::SeekEpoch> epoch);
// The keyframe map as a sorted index without repeats.
[[nodiscard]] std::expected<playback::KeyframeIndex, NativePlayerError> get_keyframes(ServerTrustSlot& trust,
                                                                                     std::string url);
// The session JSON's i-frame playlist URL ("iFramePlaylistUrl", else "iframePlaylistUrl"),
// made absolute against `url`; none when it names none, or names something that is not http
// or https.
[[nodiscard]] std::expected<std::optional<std::string>, NativePlayerError> get_session_iframe_url(
    ServerTrustSlot& trust, std::string url);

// The "plugin:native-player:error" payload of a failed seek notify: recoverable, with the
// status only when there was one.
[[nodiscard]] native_player_edge::NativePlayerErrorPayload seek_error_payload(const SeekNotifyError& error);

// Blocking-task body: `post_heartbeat`, a failure logged as a warning and dropped.
void run_heartbeat(ServerTrustSlot& trust, std::string url, std::string_view playback_state,
                   double playhead_seconds, std::string_view client_instance_id, playback::SeekEpoch epoch);

}  // namespace zelk::native_player
