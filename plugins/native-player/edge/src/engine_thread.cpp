/*
 * Runs one media engine on a dedicated thread and feeds it commands through a counted queue. Every
 * sender copy adds to a count, the receiver blocks until a command arrives or the count reaches
 * zero, and dropping the receiver makes later sends fail. engine_thread_main builds an
 * EngineThread that creates the video surface and engine, loads the source, hands the surface to
 * the waiting loader through ReadyHandoff, then serves commands until Shutdown or until no sender
 * remains. State read by other threads lives in EngineShared, such as the in-flight call
 * breadcrumb, the pending seek and the buffering and first-frame flags. Helpers convert engine
 * seconds to milliseconds with saturation.
 */
#include "zelk/native_player_edge/engine_thread.hpp"

#include <cmath>
#include <limits>

#include "log.hpp"
#include "zelk/native_player_edge/crash_marker.hpp"
#include "zelk/native_player_edge/records.hpp"
#include "zelk/native_player_edge/url_opener.hpp"

namespace zelk::native_player_edge {

// --- Time conversions.

std::uint64_t engine_seconds_to_ms(double seconds) {
  // Rounds to the nearest millisecond, so 1.2345 s gives 1235. NaN, zero and negative times give
  // 0, and anything at or above 2^64 saturates instead of reaching an out-of-range cast.
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms) || ms <= 0.0) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Signed form of the conversion: NaN gives 0 and values beyond the int64 range saturate at either
// end, so -inf maps to the minimum.
std::int64_t engine_seconds_to_signed_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

double ms_to_engine_seconds(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Equal times or a clock that steps backwards give 0; otherwise the difference is truncated to
// whole milliseconds.
std::uint64_t elapsed_ms(SteadyTime since, SteadyTime now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Picks the shortest readable form: 2000 gives "2s", 1500 gives "1.5s", 1050 gives "1050ms" and
// 500 gives "500ms". One decimal is used only above a second and only on a whole tenth.
std::string short_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms > 1000 && ms % 100 == 0) return fmt::format("{}.{}s", ms / 1000, (ms % 1000) / 100);
  return fmt::format("{}ms", ms);
}

// --- Commands and their channel.

std::string_view command_label(const EngineCommand& command) {
  // Indexed by EngineCommand's alternative index, so the names must stay in the variant's order;
  // the static_assert checks only that the counts match.
  static constexpr std::string_view kLabels[] = {"Play",           "Pause",       "SetPlaybackRate",
                                                 "SetVolume",      "CommitSeek",  "GetSnapshot",
                                                 "DiscoverAudioTracks", "SetAudioTrack", "PreviewSeek",
                                                 "GetFullState",   "UpdateVideoStream", "Shutdown"};
  static_assert(std::size(kLabels) == std::variant_size_v<EngineCommand>);
  return kLabels[command.index()];
}

// Each sender holding a queue adds one to the shared count under the mutex. A sender built from a
// null queue is inert, and its send always returns false.
EngineCommandSender::EngineCommandSender(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
}
// Copies go through the counting constructor, so receive keeps waiting until every copy is gone.
EngineCommandSender::EngineCommandSender(const EngineCommandSender& other) : EngineCommandSender(other.queue_) {}
// Builds a counted copy first, then move-assigns it, which releases this sender's old count before
// taking over the new queue.
EngineCommandSender& EngineCommandSender::operator=(const EngineCommandSender& other) {
  if (this != &other) {
    EngineCommandSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}
// Moving transfers the counted slot without touching the count. The moved-from sender is left with
// no queue, so its destructor does nothing.
EngineCommandSender::EngineCommandSender(EngineCommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}
EngineCommandSender& EngineCommandSender::operator=(EngineCommandSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
EngineCommandSender::~EngineCommandSender() { release(); }

// Decrements the count under the lock, and when it hits zero wakes all waiters so a blocked
// receive sees no senders and returns nullopt. The queue reference is dropped either way.
void EngineCommandSender::release() {
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mutex);
    last = --queue_->senders == 0;
  }
  if (last) queue_->ready.notify_all();
  queue_.reset();
}

// Fails when the sender has no queue or the receiver has been destroyed. Otherwise it appends in
// FIFO order and wakes one waiting receiver after releasing the lock.
bool EngineCommandSender::send(EngineCommand command) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->queue.push_back(std::move(command));
  }
  queue_->ready.notify_one();
  return true;
}

// Marks the receiver gone so later sends fail. Unserved commands move into a local deque declared
// before the lock, so the deque is destroyed after the lock is released. A dropped GetSnapshot's
// promise then breaks, and its requester gets future_error.
EngineCommandReceiver::~EngineCommandReceiver() {
  if (!queue_) return;
  std::deque<EngineCommand> dropped;  // replies close outside the lock
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  dropped.swap(queue_->queue);
}

std::optional<EngineCommand> EngineCommandReceiver::receive() {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  // Queued commands are still handed out after the last sender leaves; nullopt comes only once the
  // queue is empty and no sender remains.
  queue_->ready.wait(lock, [&] { return !queue_->queue.empty() || queue_->senders == 0; });
  if (queue_->queue.empty()) return std::nullopt;
  EngineCommand next = std::move(queue_->queue.front());
  queue_->queue.pop_front();
  return next;
}

// The channel starts with exactly one counted sender.
EngineCommandChannel make_engine_command_channel() {
  auto queue = std::make_shared<detail::CommandQueue>();
  return {EngineCommandSender(queue), EngineCommandReceiver(queue)};
}

std::expected<void, NativePlayerError> send_engine_command(const EngineCommandSender& sender, EngineCommand command) {
  if (!sender.send(std::move(command))) return std::unexpected(NativePlayerError::engine("engine thread is gone"));
  return {};
}

// Blocks the calling thread until the engine thread fulfils the promise. If the command is dropped
// unanswered, the destroyed promise makes get throw future_error, which becomes an engine error
// rather than a hang.
std::expected<EngineSnapshotReply, NativePlayerError> request_engine_snapshot(const EngineCommandSender& sender) {
  auto reply = std::make_shared<std::promise<EngineSnapshotReply>>();
  auto answer = reply->get_future();
  if (auto sent = send_engine_command(sender, command::GetSnapshot{std::move(reply)}); !sent)
    return std::unexpected(sent.error());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(NativePlayerError::engine("engine thread dropped reply channel"));
  }
}

// --- Shared state.

EngineShared::EngineShared(std::uint64_t generation_, SteadyTime load_started_at_, Timings timings_,
                           WatchdogClock clock_)
    : timings(timings_),
      clock(std::move(clock_)),
      load_started_at(std::optional<SteadyTime>(load_started_at_)),
      generation(generation_) {}

// Uses try_lock so reporting never waits on the engine thread while it holds the breadcrumb. A
// busy lock, an empty slot and a live call each produce their own text, the last one with its
// elapsed time.
std::string describe_in_flight(EngineShared& shared) {
  auto attempt = shared.in_flight.try_lock();
  if (!attempt || !*attempt) return "in-flight breadcrumb lock unavailable";
  const auto& call = ***attempt;
  if (!call) return "no MF call in flight";
  return fmt::format("{} (in flight for {}ms)", call->label, elapsed_ms(call->started_at, shared.clock.now()));
}

// Treats the surface as presented once the first frame has been seen. Failing that, it counts as
// presented once first_frame_deadline has passed since CANPLAY was recorded: with a 500ms
// deadline, CANPLAY 300ms ago gives false and 600ms ago gives true. The exchange makes the
// fallback warning log only once per shared state.
bool main_surface_presented(EngineShared& shared) {
  if (shared.first_frame_seen.load()) return true;
  std::optional<SteadyTime> canplay;
  if (auto guard = shared.canplay_at.lock()) canplay = **guard;
  if (!canplay) return false;
  const auto deadline = shared.timings.first_frame_deadline;
  if (shared.clock.now() - *canplay < deadline) return false;
  if (!shared.fallback_warned.exchange(true))
    edge_log()->warn(
        "[native-player] linux FIRSTFRAMEREADY never arrived within              {}ms of CANPLAY — revealing on the "
        "CANPLAY fallback.              This machine does not raise the event for windowed playback; any residual "
        "startup              flash here is the fallback window, not a missing gate.",
        deadline.count());
  return true;
}

// URLs classified as progressive still count as range streams, so set_up takes the byte-stream
// path for them and start-up fails with this message. Other URLs load through the engine's own
// SetSource.
RangeStreamSource unavailable_range_stream() {
  return {
      .is_range_stream_url = [](std::string_view url) {
        return classify_url_kind(url) == UrlKind::Progressive;
      },
      .open_retry_stream = [](std::string) -> std::expected<std::unique_ptr<media::ByteStream>, std::string> {
        return std::unexpected(std::string("the range byte stream is not available in this build"));
      },
  };
}

// --- The engine thread.

namespace {

using Engine = media::MediaEngine;

// Converts each buffered range to milliseconds; a failed query yields an empty list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> buffered_ranges_ms(Engine& engine) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto ranges = engine.buffered();
  if (!ranges) return out;
  out.reserve(ranges->size());
  for (const auto& r : *ranges) out.emplace_back(engine_seconds_to_ms(r.start), engine_seconds_to_ms(r.end));
  return out;
}

// Playing means both queries succeeded and report neither paused nor ended; any failed query
// counts as not playing.
bool is_playing(Engine& engine) {
  const auto paused = engine.paused();
  if (!paused || *paused) return false;
  const auto ended = engine.ended();
  return ended && !*ended;
}

// A failed query reads as ready state 0, which is below the is_ready threshold of 2.
std::uint16_t ready_state_of(Engine& engine) {
  const auto state = engine.ready_state();
  return state ? static_cast<std::uint16_t>(*state) : 0;
}

std::string_view seek_mode(bool tolerant) { return tolerant ? "main-tolerant" : "main-exact"; }
media::SeekMode engine_seek_mode(bool tolerant) {
  return tolerant ? media::SeekMode::Approximate : media::SeekMode::Exact;
}

// Packs the three flags into bits 0 to 2; for example, ready with video but not presented is 3. It
// logs only when the packed value differs from the last one swapped in, so repeated polls with
// unchanged inputs stay silent.
void log_reveal_inputs(RevealInputsLog& log, bool is_ready, bool has_video, bool presented) {
  const auto packed = static_cast<std::uint8_t>(is_ready | (has_video << 1) | (presented << 2));
  if (log.last.exchange(packed) != packed)
    edge_log()->info("[native-player] linux reveal inputs: isReady={} hasVideo={}          presented={}", is_ready,
                     has_video, presented);
}

// Owns the start bundle plus the engine and audio track map, which are touched only from the
// thread running run.
class EngineThread {
 public:
  explicit EngineThread(EngineThreadStart start) : s_(std::move(start)) {}

  // A start-up error goes to the loader through the handoff. Otherwise the surface is offered
  // there, and the thread serves commands once it is accepted.
  void run() {
    auto surface = start_up();
    if (!surface) {
      s_.ready->deliver(std::unexpected(surface.error()));
      return;
    }
    if (!s_.ready->deliver(*surface)) {
      // The load gave up waiting: nobody will own this surface or shut this engine down.
      (void)engine_->shutdown();
      engine_.reset();
      s_.services.surfaces->destroy_video_surface(*surface);
      return;
    }
    // serve returns after Shutdown has shut the engine down, or when every sender is gone and the
    // queue is drained.
    serve();
    // The receiver, the track map and the engine go first (the engine joins its threads), then the rest.
    { auto receiver = std::move(s_.commands); }
    track_map_.reset();
    engine_.reset();
  }

 private:
  // Dereferences s_.shared without a check, so the start bundle must carry shared state.
  EngineShared& shared() { return *s_.shared; }

  // Creates the surface first, then builds the engine through set_up. Every failure path,
  // exceptions included, goes through failed, which shuts down and drops any engine and destroys
  // the surface before returning the error.
  std::expected<shell::RawWindowHandle, NativePlayerError> start_up() {
    auto& services = s_.services;
    auto surface = services.surfaces->create_video_surface(kPlaceholderBounds, true);
    if (!surface) return std::unexpected(surface.error());
    auto failed = [&](std::string text) -> std::expected<shell::RawWindowHandle, NativePlayerError> {
      // What was built so far goes with the failed start-up, the surface window included.
      if (engine_) (void)engine_->shutdown();
      engine_.reset();
      services.surfaces->destroy_video_surface(*surface);
      return std::unexpected(NativePlayerError::engine(std::move(text)));
    };
    // A throwing step (an engine, opener or allocation) still takes the surface with it.
    try {
      return set_up(*surface, failed);
    } catch (const std::exception& e) {
      return failed(fmt::format("engine start-up failed: {}", e.what()));
    } catch (...) {
      return failed("engine start-up failed");
    }
  }

  // Wires the engine to the surface's frame output and a URL opener, adding a notify callback only
  // when a factory is provided. It then loads the source and applies the bootstrap seek. Each
  // error must go through failed so the surface is released.
  template <class Failed>
  std::expected<shell::RawWindowHandle, NativePlayerError> set_up(shell::RawWindowHandle surface, Failed& failed) {
    auto& services = s_.services;
    media::MediaEngineNotify notify;
    if (services.new_engine_notify) notify = services.new_engine_notify(s_.notify_sender, s_.shared, s_.generation);
    auto engine = services.make_engine(EngineWiring{
        .notify = std::move(notify),
        .frames = surface_frame_output(s_.app.windows(), surface),
        .opener = make_engine_url_opener(s_.url, services.trust),
    });
    if (!engine) return failed(fmt::format("CreateInstance(IMFMediaEngine): {}", engine.error()));
    engine_ = std::move(*engine);

    // Recorded in shared state before the source is set, so it is already in place when loading
    // starts.
    shared().hls_source.store(classify_url_kind(s_.url) == UrlKind::Hls);

    // The byte-stream path runs only when a predicate is present and accepts the URL.
    if (services.range_stream.is_range_stream_url && services.range_stream.is_range_stream_url(s_.url)) {
      edge_log()->info(
          "[native-player] linux load path=SetSourceFromByteStream (zelk retry/range byte stream — progressive or "
          "/direct)");
      auto stream = services.range_stream.open_retry_stream(s_.url);
      if (!stream) return failed(fmt::format("RetryingByteStream::new: {}", stream.error()));
      // mark and unmark bracket the blocking load call, so describe_in_flight can name it and its
      // duration if it stalls.
      mark("SetSourceFromByteStream");
      const auto hr = engine_->set_source_from_byte_stream(std::move(*stream), s_.url);
      unmark();
      if (hr.failed()) return failed(fmt::format("SetSourceFromByteStream: {}", media::to_string(hr)));
    } else {
      edge_log()->info(
          "[native-player] linux load path=SetSource (MF's own native HTTP — zelk has no retry/visibility into "
          "per-segment fetches on this path, unlike Apple/Android's resource-loader-level interception; see "
          "retry_loader module doc)");
      mark("SetSource");
      const auto hr = engine_->set_source(s_.url);
      unmark();
      if (hr.failed()) return failed(fmt::format("IMFMediaEngine::SetSource: {}", media::to_string(hr)));
    }

    // A start_ms of 0 skips the seek. A failed bootstrap seek only warns, and start-up still
    // succeeds.
    if (s_.start_ms != 0) {
      const auto hr = engine_->set_current_time(ms_to_engine_seconds(s_.start_ms), media::SeekMode::Exact);
      if (hr.failed())
        edge_log()->warn("[native-player] linux bootstrap seek to {}ms failed: {}", s_.start_ms, media::to_string(hr));
    }
    return surface;
  }

  // Both breadcrumb updates are skipped when the lock cannot be had.
  void mark(std::string_view label) {
    if (auto guard = shared().in_flight.lock()) **guard = InFlightCall{std::string(label), shared().clock.now()};
  }
  void unmark() {
    if (auto guard = shared().in_flight.lock()) (*guard)->reset();
  }

  // Marks each command with its label while it runs. Shutdown returns before unmark, so the
  // breadcrumb keeps naming Shutdown. The loop also ends when receive returns nullopt.
  void serve() {
    while (auto next = s_.commands.receive()) {
      mark(command_label(*next));
      if (std::holds_alternative<command::Shutdown>(*next)) {
        if (const auto hr = engine_->shutdown(); hr.failed())
          edge_log()->warn("[native-player] linux Shutdown failed: {}", media::to_string(hr));
        return;
      }
      // Dispatches to the carry_out overload for the held alternative.
      std::visit([this](auto& cmd) { carry_out(cmd); }, *next);
      unmark();
    }
  }

  // Commands report nothing back to the sender; a failed HRESULT is only logged.
  static void warn_failed(std::string_view what, media::HResult hr) {
    if (hr.failed()) edge_log()->warn("[native-player] linux {} failed: {}", what, media::to_string(hr));
  }

  void carry_out(command::Play&) { warn_failed("Play", engine_->play()); }
  void carry_out(command::Pause&) { warn_failed("Pause", engine_->pause()); }
  void carry_out(command::SetPlaybackRate& c) {
    warn_failed("SetPlaybackRate", engine_->set_playback_rate(static_cast<double>(c.rate)));
  }
  // Volume and mute are applied independently, so one failing does not skip the other.
  void carry_out(command::SetVolume& c) {
    warn_failed("SetVolume", engine_->set_volume(static_cast<double>(c.volume)));
    warn_failed("SetMuted", engine_->set_muted(c.muted));
  }

  void carry_out(command::CommitSeek& c) {
    const auto mode = seek_mode(c.tolerant);
    const auto now_time = engine_->current_time();
    const std::int64_t current = engine_seconds_to_signed_ms(now_time ? *now_time : 0.0);
    // Computes the absolute distance in unsigned arithmetic. For a negative current it adds
    // -(current+1)+1 rather than -current, so INT64_MIN is never negated; current -5 gives
    // target+5. Otherwise, current 12000 with target 9500 gives 2500.
    const std::uint64_t delta = current < 0 ? c.target_ms + static_cast<std::uint64_t>(-(current + 1)) + 1
                                : static_cast<std::uint64_t>(current) >= c.target_ms
                                    ? static_cast<std::uint64_t>(current) - c.target_ms
                                    : c.target_ms - static_cast<std::uint64_t>(current);
    edge_log()->info(
        "[native-player] linux commit seek: target={}ms                      current={}ms delta={}ms mode={}       "
        "               overlay_held={} seek_id={}",
        c.target_ms, current, delta, mode, c.overlay_held, c.seek_id);
    // The pending seek, carrying the command's seek id and epoch, is stored before SetCurrentTime,
    // so it already exists while the call runs.
    const auto started_at = shared().clock.now();
    if (auto guard = shared().pending_seek.lock())
      **guard = PendingSeek{started_at, std::string(mode), c.seek_id, c.epoch, c.target_ms, c.overlay_held};
    const auto hr = engine_->set_current_time(ms_to_engine_seconds(c.target_ms), engine_seek_mode(c.tolerant));
    // Logs how long SetCurrentTime held this thread.
    edge_log()->info("[native-player] linux seek clocks: SetCurrentTimeEx_block={}ms target={}ms mode={} seek_id={}",
                     elapsed_ms(started_at, shared().clock.now()), c.target_ms, mode, c.seek_id);
    // On failure the pending seek and awaiting_landing are cleared, so snapshots report presenting
    // again.
    if (hr.failed()) {
      edge_log()->warn("[native-player] linux commit seek failed: {}", media::to_string(hr));
      if (auto guard = shared().pending_seek.lock()) (*guard)->reset();
      shared().awaiting_landing.store(false);
    }
  }

  // Seeks the same main engine but records no pending seek and leaves awaiting_landing alone; a
  // failure is only logged.
  void carry_out(command::PreviewSeek& c) {
    const auto mode = seek_mode(c.tolerant);
    edge_log()->info("[native-player] linux preview seek (main engine, {}) to {}ms", mode, c.target_ms);
    const auto hr = engine_->set_current_time(ms_to_engine_seconds(c.target_ms), engine_seek_mode(c.tolerant));
    if (hr.failed())
      edge_log()->warn("[native-player] linux preview seek ({}) to {}ms failed: {}", mode, c.target_ms,
                       media::to_string(hr));
  }

  // Each failed engine query falls back to zero. The position is also stored in last_position_ms,
  // and is_presenting is the inverse of awaiting_landing. The reply is set only when a promise
  // came with the command.
  void carry_out(command::GetSnapshot& c) {
    EngineSnapshotReply reply;
    const auto now_time = engine_->current_time();
    reply.position_ms = engine_seconds_to_ms(now_time ? *now_time : 0.0);
    shared().last_position_ms.store(reply.position_ms);
    reply.is_playing = is_playing(*engine_);
    reply.ready_state = ready_state_of(*engine_);
    reply.buffered = buffered_ranges_ms(*engine_);
    const auto rate = engine_->playback_rate();
    reply.playback_rate = rate ? *rate : 0.0;
    const auto error = engine_->error();
    reply.error_code = error && *error ? static_cast<std::uint16_t>((*error)->code) : 0;
    reply.is_buffering = shared().buffering.load();
    reply.is_ready = reply.ready_state >= 2;
    reply.is_presenting = !shared().awaiting_landing.load();
    if (c.reply) c.reply->set_value(std::move(reply));
  }

  void carry_out(command::GetFullState& c) {
    NativePlayerState state;
    const auto now_time = engine_->current_time();
    state.position_ms = engine_seconds_to_ms(now_time ? *now_time : 0.0);
    const auto duration = engine_->duration();
    // Infinite, NaN and non-positive durations leave duration_ms at its default.
    if (duration && std::isfinite(*duration) && *duration > 0) state.duration_ms = engine_seconds_to_ms(*duration);
    state.is_playing = is_playing(*engine_);
    const auto ready_state = ready_state_of(*engine_);
    for (const auto& [start, end] : buffered_ranges_ms(*engine_))
      state.buffered_ranges.push_back(NativePlayerBufferedRange{.start_ms = start, .end_ms = end});
    // Taken from the end of the last range in the engine's order, or 0 when there are no ranges.
    state.buffered_position_ms = state.buffered_ranges.empty() ? 0 : state.buffered_ranges.back().end_ms;
    const auto rate = engine_->playback_rate();
    state.playback_rate = static_cast<float>(rate ? *rate : 0.0);
    // Video size is read only when some stream is video.
    const bool video = has_video(*engine_);
    if (video) {
      if (const auto size = engine_->native_video_size()) {
        state.video_width = size->width;
        state.video_height = size->height;
      }
    }
    state.is_ready = ready_state >= 2;
    // main_surface_presented may also emit its one-time CANPLAY fallback warning here.
    log_reveal_inputs(*s_.services.reveal_inputs, state.is_ready, video, main_surface_presented(shared()));
    state.is_buffering = shared().buffering.load();
    // The current track goes out with tracks-changed; this engine reports these as constants.
    state.error = std::nullopt;
    state.current_audio_track_index = 0;
    state.video_codec.clear();
    if (c.reply) c.reply->set_value(std::move(state));
  }

  // Returns at the first video stream. A failed count gives false, and a failed per-stream query
  // is skipped.
  static bool has_video(media::MediaEngine& engine) {
    const auto count = engine.stream_count();
    if (!count) return false;
    for (std::uint32_t i = 0; i < *count; ++i) {
      const auto type = engine.stream_major_type(i);
      if (type && *type == media::StreamMajorType::Video) return true;
    }
    return false;
  }

  // A missing discover hook counts as a failure. On failure the previous track map is kept; on
  // success it is replaced.
  void carry_out(command::DiscoverAudioTracks&) {
    auto& ops = s_.services.audio_tracks;
    auto found = ops.discover ? ops.discover(*engine_)
                              : std::expected<std::shared_ptr<void>, std::string>(
                                    std::unexpected(std::string("audio track discovery is not available")));
    if (!found) {
      edge_log()->warn("[native-player] linux audio track discovery failed: {}", found.error());
      return;
    }
    track_map_ = std::move(*found);
  }

  void carry_out(command::SetAudioTrack& c) {
    auto& ops = s_.services.audio_tracks;
    std::expected<void, std::string> done;
    // Checked in order: no track map, then no select hook, then the selection itself; every
    // failure is only logged.
    if (!track_map_)
      done = std::unexpected(std::string("no audio track map (load not yet complete)"));
    else if (!ops.select)
      done = std::unexpected(std::string("audio track selection is not available"));
    else
      done = ops.select(*engine_, track_map_, c.index);
    if (!done) edge_log()->warn("[native-player] linux set_audio_track({}) failed: {}", c.index, done.error());
  }

  void carry_out(command::UpdateVideoStream& c) {
    // Clamps to INT32_MAX before the cast, so 3000000000 becomes 2147483647 rather than wrapping
    // negative.
    const auto hr = engine_->update_video_stream(static_cast<std::int32_t>(std::min<std::uint32_t>(c.width, INT32_MAX)),
                                                 static_cast<std::int32_t>(std::min<std::uint32_t>(c.height, INT32_MAX)));
    if (hr.failed())
      edge_log()->debug("[native-player] linux UpdateVideoStream({}x{}) failed: {}", c.width, c.height,
                        media::to_string(hr));
  }

  void carry_out(command::Shutdown&) {}  // handled by the loop

  EngineThreadStart s_;
  // Engine-thread-local.
  std::unique_ptr<Engine> engine_;
  // Opaque map from discover, only ever passed back to select.
  std::shared_ptr<void> track_map_;
};

}  // namespace

// The first answer wins, and a second delivery or one after wait gave up is refused. The check and
// the abandoned flag share the mutex, so either wait sees the answer or deliver returns false,
// never both.
bool ReadyHandoff::deliver(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_ || answer_) return false;
    answer_ = std::move(answer);
  }
  changed_.notify_all();
  return true;
}

// Delivers the died-during-setup error only if nothing was delivered yet, so a real answer is
// never overwritten.
void ReadyHandoff::close() {
  (void)deliver(std::unexpected(NativePlayerError::engine("engine thread died during setup")));
}

// On timeout, marks the handoff abandoned so a later deliver fails and run tears the surface down
// itself. Otherwise it returns a copy of the answer.
std::optional<ReadyHandoff::Answer> ReadyHandoff::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return answer_.has_value(); })) {
    abandoned_ = true;
    return std::nullopt;
  }
  return answer_;
}

void engine_thread_main(EngineThreadStart start) {
  // The handoff pointer is copied before start is moved away, so CloseAtExit can still close it
  // after run returns or throws.
  auto ready = start.ready;
  struct CloseAtExit {
    std::shared_ptr<ReadyHandoff> ready;
    // Destroyed after the EngineThread, so any exit that delivered nothing still wakes the waiter
    // with an error.
    ~CloseAtExit() { ready->close(); }
  } close_at_exit{ready};
  EngineThread thread(std::move(start));
  thread.run();
}

}  // namespace zelk::native_player_edge
