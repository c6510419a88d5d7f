#pragma once
// How the engine tells the rest of the system what happens: named events with a JSON text, all
// through one process-wide sink.
//
// The sink is a cell written once, when the plugin is set up (the host's callable forwards to
// its actor and then to the interface), and read without a lock afterwards. Until it is filled
// every event is dropped without a trace; nothing is queued for later. A second install is
// refused and the first callable stays.
//
// Threads: every entry may be called from any thread (the media engine's notification thread,
// the tick thread, the preview settle waiter, the engine thread). A writer returns once the
// sink's call has returned; events of one thread reach the sink in the order sent, events of
// different threads in no particular order. None of the writers reports a failure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::native_player_edge {

inline constexpr std::string_view kEngineEventName = "plugin:native-player:engine-event";
inline constexpr std::string_view kErrorEventName = "plugin:native-player:error";
inline constexpr std::string_view kSurfacePresentedEventName = "plugin:native-player:surface-presented";
inline constexpr std::string_view kTracksChangedEventName = "plugin:native-player:tracks-changed";
inline constexpr std::string_view kAudioSinkChangedEventName = "plugin:native-player:audio-sink-changed";

// Called on the emitting thread with the event name and its payload as compact JSON text; both
// are valid only during the call. Must not block for long.
using EventSink = std::function<void(std::string_view name, std::string_view payload)>;

class EventSinkCell {
 public:
  // Fills the cell; false (and `sink` dropped) when it is already filled or `sink` is empty.
  bool install(EventSink sink);
  [[nodiscard]] bool installed() const { return sink_.load(std::memory_order_acquire) != nullptr; }
  // Calls the sink, or drops the event when the cell is still empty.
  void emit(std::string_view name, std::string_view payload) const;

 private:
  std::mutex install_mutex_;                 // serialises installs only
  std::unique_ptr<const EventSink> owned_;   // guarded by install_mutex_; set once
  std::atomic<const EventSink*> sink_{nullptr};
};

// The process-wide cell (never destroyed, so threads still running at exit may emit).
[[nodiscard]] EventSinkCell& event_sink();

// Writes `event` as compact JSON text and emits it as plugin:native-player:engine-event.
void send_engine_event(const nlohmann::ordered_json& event);

// --- Engine event writers, each one engine event through `send_engine_event`.
using BufferedMs = std::pair<std::uint64_t, std::uint64_t>;  // [start, end] in milliseconds

// The periodic snapshot; a rate that is not finite is written as null.
void emit_engine_tick(std::uint64_t position_ms, const std::vector<BufferedMs>& buffered, bool is_playing,
                      bool is_buffering, std::uint16_t ready_state, bool is_presenting, double playback_rate);
void emit_engine_ended();
// An engine error that is not reported on plugin:native-player:error (no "hr").
void emit_engine_error(bool recoverable, std::string_view code, std::string_view message);
// The engineError with "hr" ("0x" and eight lowercase digits), then the error report
// {code, message, recoverable} as plugin:native-player:error, in that order.
void emit_engine_error_report(bool recoverable, std::string_view code, std::string_view message, std::uint32_t hr);
void emit_seek_settled(std::uint64_t seek_id, std::uint64_t epoch, std::uint64_t landed_ms, std::string_view mode,
                       bool success);
// Each optional key is written only when given.
void emit_load_complete(bool success, std::optional<std::uint64_t> load_ms, std::optional<std::uint64_t> prepare_ms,
                        std::optional<std::uint64_t> first_frame_ms);
void emit_preview_settled(std::uint64_t preview_id, std::uint64_t landed_ms, std::string_view outcome);
// What scrubbing may use: i-frame previews for an HLS source, none otherwise.
void emit_capabilities_reported(bool hls_source);

}  // namespace zelk::native_player_edge
