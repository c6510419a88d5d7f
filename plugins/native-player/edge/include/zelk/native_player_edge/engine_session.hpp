#pragma once
// The native player's one session at a time.
//
// `EngineSessions` holds the session slot, the bounds that arrived before any session, and the
// session counter; one object serves the whole process (the plugin makes it at set-up). Every
// operation locks the slot, fails with "no active session" when it is empty, and then queues one
// engine command, acts on the session's surface or preview stack, or asks the engine thread
// and waits for a bounded time. Loads and destroys fill and empty the slot.
//
// Threads: every member may be called from any thread and may block (callers use blocking
// workers); none may be called from the engine thread. Lock order: the lifecycle lock (loads
// and destroys only) before the session slot before the held bounds. The slot's lock is held
// across a reply wait only by `get_engine_state` (at most `Timings::state_wait`) and
// `debug_snapshot` (at most `Timings::snapshot_wait`); the engine thread never takes it.
// Watchdog threads hold a weak handle, so make the object with `create`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/native_player_edge/crash_marker.hpp"
#include "zelk/native_player_edge/engine_thread.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/preview_stack_ops.hpp"
#include "zelk/native_player_edge/records.hpp"
#include "zelk/native_player_edge/surface.hpp"
#include "zelk/native_player_edge/timings.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::native_player_edge {

// The web view hole and the surface-presented signal. Any thread. Unset members do nothing
// (and succeed).
struct CompositingSeams {
  std::function<std::expected<void, NativePlayerError>()> begin_session;
  std::function<std::expected<void, NativePlayerError>()> release_player_hole;
  std::function<void(std::string_view reason)> emit_surface_presented;
  std::function<void()> clear_surface_presented_sticky;
  // Null when unset.
  std::function<nlohmann::ordered_json()> compositing_status;
};

// What a running session's crash marker records; the URL itself never.
struct SessionStartFacts {
  std::uint32_t pid = 0;
  UrlKind url_kind = UrlKind::Unknown;
  std::uint64_t started_at_unix_ms = 0;
  std::optional<std::string> adapter_description;  // none when unknown
  std::string decode_tier;
};

// Resilience hooks; each must not fail its caller. Unset members do nothing.
struct DiagnosticsSeams {
  std::function<void()> install_minidump_filter;
  // Unset: the log kit's own URL redaction.
  std::function<std::string(std::string_view url)> redact_url_for_log;
  std::function<std::optional<std::string>()> primary_adapter_description;
  std::function<std::string(const std::filesystem::path& data_dir, const std::optional<std::string>& adapter)>
      decode_tier_for_adapter;
  std::function<void(const std::filesystem::path& data_dir, const SessionStartFacts& facts)> arm_crash_marker;
  std::function<void(const std::filesystem::path& data_dir)> disarm_crash_marker;
  std::function<void(std::string_view trigger)> auto_compositor_dump;
};

// The engine events a session sends, in the order of their payload's fields. Any thread;
// unset members drop the event.
struct EngineEventSeams {
  std::function<void(const EngineSnapshotReply& snapshot)> engine_tick;
  std::function<void()> engine_ended;
  std::function<void(bool recoverable, std::string_view code, std::string_view message)> engine_error;
  std::function<void(bool recoverable, std::string_view code, std::string_view message, std::uint32_t hr)>
      engine_error_report;
  std::function<void(std::uint64_t seek_id, std::uint64_t epoch, std::uint64_t landed, std::string_view mode)>
      seek_settled;
  std::function<void(std::optional<std::uint64_t> load_ms)> load_complete;
  std::function<void(std::uint64_t preview_id, std::uint64_t landed, std::string_view outcome)> preview_settled;
  std::function<void(bool hls)> capabilities_reported;
};

// Builds a session's preview stack; each load calls it with the session's surfaces and source URL.
using PreviewStackBuilder = std::function<std::expected<std::unique_ptr<PreviewStackOps>, NativePlayerError>(
    VideoSurfaces& surfaces, const std::string& source_url)>;

struct SessionServices {
  EngineFactory make_engine;
  RangeStreamSource range_stream = unavailable_range_stream();
  AudioTrackOps audio_tracks;
  std::shared_ptr<ServerTrustSlot> trust;
  // Unset: the empty stack.
  PreviewStackBuilder build_preview_stack;
  CompositingSeams compositing;
  DiagnosticsSeams diagnostics;
  EngineEventSeams events;
  Timings timings;
  WatchdogClock clock;
};

// The route of a preview seek the host asks for.
enum class PreviewSeekRoute { Iframe, MainTolerant, MainExact, None };

// The record in the slot.
struct EngineSession {
  EngineCommandSender commands;
  shell::RawWindowHandle surface = 0;
  os::NamedThread engine_thread;
  std::unique_ptr<PreviewStackOps> preview_stack;
  std::shared_ptr<EngineShared> shared;
  os::NamedThread tick_thread;  // not joinable when there is none
};

class EngineSessions : public std::enable_shared_from_this<EngineSessions> {
 public:
  [[nodiscard]] static std::shared_ptr<EngineSessions> create(shell::AppHandle app,
                                                              std::shared_ptr<VideoSurfaces> surfaces,
                                                              SessionServices services);
  // Destroys a session still held, leaving the hole as it is.
  ~EngineSessions();
  EngineSessions(const EngineSessions&) = delete;
  EngineSessions& operator=(const EngineSessions&) = delete;

  // --- Operations on the live session. Each fails with "no active session" without one.
  // Always succeeds; without a session the bounds are held for the next load.
  std::expected<void, NativePlayerError> set_bounds(SurfaceBounds bounds);
  std::expected<void, NativePlayerError> engine_play();
  std::expected<void, NativePlayerError> engine_pause();
  std::expected<void, NativePlayerError> engine_set_playback_rate(float rate);
  std::expected<void, NativePlayerError> engine_set_volume(float volume, bool muted);
  std::expected<void, NativePlayerError> engine_set_audio_track(std::int32_t index);
  // Exactly "tolerant" seeks tolerantly; any other text exactly.
  std::expected<void, NativePlayerError> engine_commit_seek(std::uint64_t target_ms, std::uint64_t seek_id,
                                                            std::uint64_t epoch, std::string_view tolerance);
  std::expected<void, NativePlayerError> engine_preview_seek_tolerant(std::uint64_t target_ms);
  std::expected<void, NativePlayerError> engine_preview_seek_exact(std::uint64_t target_ms);
  std::expected<void, NativePlayerError> preview_stack_seek(std::uint64_t preview_id, std::uint64_t target_ms,
                                                            const std::string& iframe_url, std::uint64_t epoch);
  std::expected<void, NativePlayerError> route_preview_seek(std::uint64_t preview_id, std::uint64_t epoch,
                                                            std::uint64_t target_ms, PreviewSeekRoute route,
                                                            const std::optional<std::string>& iframe_url);
  std::expected<void, NativePlayerError> hold_preview_frame();
  std::expected<void, NativePlayerError> release_preview_frame();
  std::expected<void, NativePlayerError> cancel_preview();
  std::expected<std::optional<PreviewSettled>, NativePlayerError> deliver_preview_outcome(PreviewSlot slot,
                                                                                          std::uint64_t token,
                                                                                          std::uint64_t preview_id,
                                                                                          PreviewReply reply);
  // The engine thread's full state; waits at most `Timings::state_wait` for its answer, so a
  // call wedged inside the engine cannot hold the slot for ever.
  [[nodiscard]] std::expected<NativePlayerState, NativePlayerError> get_engine_state();
  // (engine part, preview part); an unresponsive engine thread is reported inside the engine part.
  std::expected<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>, NativePlayerError> debug_snapshot();
  [[nodiscard]] bool has_active_session();
  void clear_held_bounds();

  // --- Lifecycle (bodies in session_load.cpp). Loads and destroys are serialised.
  std::expected<void, NativePlayerError> load_blocking(const std::string& url, std::uint64_t start_ms);
  // Always succeeds; never waits more than `Timings::join_wait` per joined thread.
  std::expected<void, NativePlayerError> destroy_player(bool restore_shell);
  void set_audio_only(bool audio_only) { audio_only_.store(audio_only); }

  // --- For the watchdogs: the live session's generation and surface, read under the slot lock.
  struct LiveSession {
    std::uint64_t generation = 0;
    shell::RawWindowHandle surface = 0;
  };
  [[nodiscard]] std::optional<LiveSession> live_session();
  [[nodiscard]] const SessionServices& services() const { return services_; }
  [[nodiscard]] const shell::AppHandle& app() const { return app_; }
  [[nodiscard]] VideoSurfaces& surfaces() { return *surfaces_; }

 private:
  EngineSessions(shell::AppHandle app, std::shared_ptr<VideoSurfaces> surfaces, SessionServices services);

  using SlotGuard = core::PoisonableMutex<std::optional<EngineSession>>::Guard;
  SlotGuard lock_slot();
  // Locks the slot and runs `work` on the session, or fails with "no active session".
  template <class Work>
  auto with_session(Work&& work) -> decltype(work(std::declval<EngineSession&>()));
  std::expected<void, NativePlayerError> queue(EngineCommand command);

  std::expected<void, NativePlayerError> load_session(const std::string& url, std::uint64_t start_ms);
  void destroy_session(bool restore_shell);
  void join_with_watchdog(os::NamedThread handle, const std::string& name, const std::shared_ptr<EngineShared>& shared);
  [[nodiscard]] std::optional<std::filesystem::path> data_dir() const;
  void release_player_hole();

  // Set once at construction.
  const shell::AppHandle app_;
  const std::shared_ptr<VideoSurfaces> surfaces_;
  const SessionServices services_;
  const std::shared_ptr<RevealInputsLog> reveal_inputs_ = std::make_shared<RevealInputsLog>();

  std::mutex lifecycle_;  // held by every load and destroy, outermost
  core::PoisonableMutex<std::optional<EngineSession>> slot_;
  core::PoisonableMutex<std::optional<SurfaceBounds>> held_bounds_;  // taken inside slot_ only by set_bounds
  std::atomic<std::uint64_t> session_counter_{0};
  std::atomic<bool> audio_only_{false};
};

}  // namespace zelk::native_player_edge
