#pragma once
// The engine thread of a native session and what it shares.
//
// Every session has one engine thread, the only caller of its `MediaEngine`. It builds the video
// surface and the engine, sets the source, and then carries out `EngineCommand`s one at a time
// in the order they were queued, until Shutdown or until every sender is gone. While a command
// (or the source call of its start-up) runs, the in-flight breadcrumb names it, so a call that
// blocks is visible to the watchdogs and to the destroy.
//
// `EngineShared` is the per-session state of the engine thread, the notification handler, the
// tick thread and the watchdogs: flags are atomic exchanges, numbers atomics, and each record
// sits behind its own short-held lock (never two at once). The engine thread never takes the
// session slot's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/media/media_engine.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/server_trust.hpp"
#include "zelk/native_player_edge/surface.hpp"
#include "zelk/native_player_edge/timings.hpp"

namespace zelk::native_player_edge {

using SteadyTime = std::chrono::steady_clock::time_point;
struct NativePlayerState;

// --- Time conversions. Engine seconds to milliseconds round half away from zero and saturate;
// NaN gives 0.
[[nodiscard]] std::uint64_t engine_seconds_to_ms(double seconds);
[[nodiscard]] std::int64_t engine_seconds_to_signed_ms(double seconds);
[[nodiscard]] double ms_to_engine_seconds(std::uint64_t ms);
// Whole milliseconds from `since` to `now`, 0 when the clock went backwards.
[[nodiscard]] std::uint64_t elapsed_ms(SteadyTime since, SteadyTime now);

// --- Commands.
struct EngineSnapshotReply {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buffered;  // (start_ms, end_ms)
  std::uint64_t position_ms = 0;
  double playback_rate = 1.0;
  std::uint16_t ready_state = 0;
  std::uint16_t error_code = 0;
  bool is_playing = false;
  bool is_buffering = false;
  bool is_ready = false;
  bool is_presenting = true;
};

namespace command {
struct Play {};
struct Pause {};
struct SetPlaybackRate {
  float rate = 1.0f;
};
struct SetVolume {
  bool muted = false;
  float volume = 1.0f;
};
struct CommitSeek {
  bool tolerant = false;
  bool overlay_held = false;
  std::uint64_t target_ms = 0, seek_id = 0, epoch = 0;
};
struct GetSnapshot {
  std::shared_ptr<std::promise<EngineSnapshotReply>> reply;
};
struct DiscoverAudioTracks {};
struct SetAudioTrack {
  std::int32_t index = 0;
};
struct PreviewSeek {
  bool tolerant = false;
  std::uint64_t target_ms = 0;
};
struct GetFullState {
  std::shared_ptr<std::promise<NativePlayerState>> reply;
};
struct UpdateVideoStream {
  std::uint32_t width = 0, height = 0;  // device pixels
};
struct Shutdown {};
}  // namespace command

using EngineCommand =
    std::variant<command::Play, command::Pause, command::SetPlaybackRate, command::SetVolume, command::CommitSeek,
                 command::GetSnapshot, command::DiscoverAudioTracks, command::SetAudioTrack, command::PreviewSeek,
                 command::GetFullState, command::UpdateVideoStream, command::Shutdown>;

// "Play", "Pause", ...: the breadcrumb's label.
[[nodiscard]] std::string_view command_label(const EngineCommand& command);

namespace detail {
// Guarded by `mutex` (a leaf lock).
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<EngineCommand> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// A sending end of the engine thread's unbounded FIFO. Copies share the queue; the receiver sees
// the end once every copy is gone. Any thread.
class EngineCommandSender {
 public:
  EngineCommandSender() = default;
  explicit EngineCommandSender(std::shared_ptr<detail::CommandQueue> queue);
  EngineCommandSender(const EngineCommandSender& other);
  EngineCommandSender& operator=(const EngineCommandSender& other);
  EngineCommandSender(EngineCommandSender&& other) noexcept;
  EngineCommandSender& operator=(EngineCommandSender&& other) noexcept;
  ~EngineCommandSender();
  // False when the receiver is gone; the command (and its reply) is dropped.
  bool send(EngineCommand command) const;

 private:
  void release();
  std::shared_ptr<detail::CommandQueue> queue_;
};

// The engine thread's receiving end; dropping it fails every later send.
class EngineCommandReceiver {
 public:
  EngineCommandReceiver() = default;
  explicit EngineCommandReceiver(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
  EngineCommandReceiver(EngineCommandReceiver&&) noexcept = default;
  EngineCommandReceiver& operator=(EngineCommandReceiver&&) noexcept = default;
  ~EngineCommandReceiver();
  // Blocks for the next command; none once every sender is gone and the queue is drained.
  [[nodiscard]] std::optional<EngineCommand> receive();

 private:
  std::shared_ptr<detail::CommandQueue> queue_;
};

struct EngineCommandChannel {
  EngineCommandSender sender;
  EngineCommandReceiver receiver;
};
[[nodiscard]] EngineCommandChannel make_engine_command_channel();

// "engine thread is gone" when the command could not be queued.
[[nodiscard]] std::expected<void, NativePlayerError> send_engine_command(const EngineCommandSender& sender,
                                                                         EngineCommand command);
// Queues GetSnapshot and waits for the answer with no limit (the tick thread's use).
[[nodiscard]] std::expected<EngineSnapshotReply, NativePlayerError> request_engine_snapshot(
    const EngineCommandSender& sender);

// --- Shared state.
struct PendingSeek {
  SteadyTime started_at{};
  std::string mode;  // "main-exact" or "main-tolerant"
  std::uint64_t seek_id = 0, epoch = 0, target_ms = 0;
  bool overlay_held = false;
};

struct InFlightCall {
  std::string label;
  SteadyTime started_at{};
};

struct EngineShared {
  EngineShared(std::uint64_t generation, SteadyTime load_started_at, Timings timings, WatchdogClock clock);

  const Timings timings;
  const WatchdogClock clock;

  core::PoisonableMutex<std::optional<PendingSeek>> pending_seek;
  core::PoisonableMutex<std::optional<SteadyTime>> load_started_at;
  core::PoisonableMutex<std::optional<SteadyTime>> canplay_at;
  std::atomic<std::uint64_t> last_position_ms{0};
  core::PoisonableMutex<std::optional<InFlightCall>> in_flight;
  std::atomic<std::uint64_t> generation;
  std::atomic<std::uint64_t> landing_target_ms{0};
  std::atomic<bool> canplay_seen{false};
  std::atomic<bool> first_frame_seen{false};
  std::atomic<bool> hls_source{false};
  std::atomic<bool> fallback_warned{false};
  std::atomic<bool> surface_presented{false};
  std::atomic<bool> buffering{false};
  std::atomic<bool> awaiting_landing{false};
};

// The breadcrumb as text without waiting for its lock: "in-flight breadcrumb lock unavailable",
// "no MF call in flight" or "{label} (in flight for {n}ms)".
[[nodiscard]] std::string describe_in_flight(EngineShared& shared);

// True once the first frame was seen, or once the first-frame deadline passed since CANPLAY
// (warning the first time for the session).
[[nodiscard]] bool main_surface_presented(EngineShared& shared);

// The last reveal inputs logged, process-wide in practice (owned by whoever runs sessions).
struct RevealInputsLog {
  std::atomic<std::uint8_t> last{255};
};

// --- The engine thread.
struct EngineWiring {
  media::MediaEngineNotify notify;  // the engine's notification thread
  media::FrameOutput frames;        // the engine's presentation thread
  media::UrlOpener opener;          // the engine's demux thread
};
// Builds the session's engine; the error text follows "CreateInstance(IMFMediaEngine): ".
using EngineFactory = std::function<std::expected<std::unique_ptr<media::MediaEngine>, std::string>(EngineWiring)>;
// The notification handler of a session's engine.
using NotifyFactory =
    std::function<media::MediaEngineNotify(EngineCommandSender, std::shared_ptr<EngineShared>, std::uint64_t)>;

// Range URLs go through the retrying byte stream; both default to "not available" until the
// range stream is wired in.
struct RangeStreamSource {
  std::function<bool(std::string_view url)> is_range_stream_url;
  std::function<std::expected<std::unique_ptr<media::ByteStream>, std::string>(std::string url)> open_retry_stream;
};
[[nodiscard]] RangeStreamSource unavailable_range_stream();

// Audio track discovery and selection on the engine thread; the map is the discovery's own.
struct AudioTrackOps {
  std::function<std::expected<std::shared_ptr<void>, std::string>(media::MediaEngine&)> discover;
  std::function<std::expected<void, std::string>(media::MediaEngine&, const std::shared_ptr<void>& map,
                                                 std::int32_t index)>
      select;
};

struct EngineThreadServices {
  std::shared_ptr<VideoSurfaces> surfaces;  // must outlive the engine thread's surface use
  EngineFactory make_engine;
  NotifyFactory new_engine_notify;
  RangeStreamSource range_stream = unavailable_range_stream();
  AudioTrackOps audio_tracks;
  // What the engine's URL path reads http and https under; none refuses them.
  std::shared_ptr<ServerTrustSlot> trust;
  std::shared_ptr<RevealInputsLog> reveal_inputs = std::make_shared<RevealInputsLog>();
};

// The engine thread's start-up answer, handed to the load once. Any thread.
class ReadyHandoff {
 public:
  using Answer = std::expected<shell::RawWindowHandle, NativePlayerError>;
  // Engine thread: false when the load stopped waiting, so the answer was not taken.
  bool deliver(Answer answer);
  // Engine thread, at its end: a load still waiting sees "engine thread died during setup".
  void close();
  // Load: the answer, or none once `limit` passed (the handoff is then abandoned).
  [[nodiscard]] std::optional<Answer> wait(std::chrono::milliseconds limit);

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Answer> answer_;
  bool abandoned_ = false;
};

struct EngineThreadStart {
  shell::AppHandle app;
  std::shared_ptr<ReadyHandoff> ready;
  EngineCommandSender notify_sender;
  EngineCommandReceiver commands;
  std::string url;
  std::shared_ptr<EngineShared> shared;
  std::uint64_t start_ms = 0;
  std::uint64_t generation = 0;
  EngineThreadServices services;
};

// The thread's body: start-up, then the command loop.
void engine_thread_main(EngineThreadStart start);

}  // namespace zelk::native_player_edge
