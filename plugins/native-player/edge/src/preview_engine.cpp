/*
 * Runs a muted preview media engine on its own thread and drives it through a command channel.
 * spawn_preview_engine starts the thread, which creates a video surface and an engine and reports
 * setup through a promise before it serves commands. The handle's shutdown queues PreviewShutdown,
 * closes the channel, waits a bounded time for the thread through a watchdog, then destroys the
 * surface. Each seek arms a one-shot waiter keyed by a tick; the engine's notification thread
 * completes it on a first frame, a time update or an error, while the engine thread waits with a
 * timeout. Runs of queued seeks collapse so that only the newest reaches the engine.
 */
#include "zelk/native_player_edge/preview_engine.hpp"

#include <cmath>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "log.hpp"
#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/native_player_edge/sync_util.hpp"
#include "zelk/os/threads.hpp"

// Its own namespace: the session names its view of a preview stack with the same words.
namespace zelk::native_player_edge::preview {

namespace detail {

// The engine thread's command channel: unbounded, many senders, one receiver. Closed by the
// handle when it goes (every sender gone) or by the thread when it ends (receiver gone).
struct PreviewChannel {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::deque<PreviewCommand> queue;
  bool closed = false;

  // Once closed, the command is refused and destroyed with the parameter, so any reply sender
  // inside it goes too. Otherwise one receiver is woken.
  bool send(PreviewCommand command) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      queue.push_back(std::move(command));
    }
    changed.notify_one();
    return true;
  }
  // Waits; none once closed and drained.
  std::optional<PreviewCommand> receive() {
    // Blocks until a command arrives or the channel closes. Commands still queued after close are
    // handed out unless close dropped them.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closed || !queue.empty(); });
    return pop_locked();
  }
  // Never blocks; returns empty when nothing is queued.
  std::optional<PreviewCommand> try_receive() {
    std::lock_guard lock(mutex);
    return pop_locked();
  }
  // The receiver's end drops what is queued, so the replies queued there close at once.
  void close(bool drop_queued) {
    // Dropped commands are moved out under the lock and destroyed after it is released, so their
    // reply senders close without the mutex held.
    std::deque<PreviewCommand> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (drop_queued) dropped.swap(queue);
    }
    // Wakes every waiter so that a blocked receive sees closed.
    changed.notify_all();
  }

 private:
  std::optional<PreviewCommand> pop_locked() {
    if (queue.empty()) return std::nullopt;
    std::optional<PreviewCommand> next(std::move(queue.front()));
    queue.pop_front();
    return next;
  }
};

}  // namespace detail

namespace {

using media::HResult;
using media::MediaEngineEvent;

// Whole seconds print as e.g. 2s; anything else prints in milliseconds, e.g. 1500ms.
std::string limit_text(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? fmt::format("{}s", wait.count() / 1000) : fmt::format("{}ms", wait.count());
}

// The seek waiting for a frame: its tick and the sending end of its wake-up channel.
struct PendingPreview {
  // Tick of the seek whose waiter is armed, compared with the tick a notification carries.
  std::uint64_t tick = 0;
  // Empty when no seek waits; complete_pending_preview takes it out at most once.
  std::optional<core::OneShotSender<PreviewReply>> wake;
};

// Shared by the engine thread and the media engine's notification thread.
struct PreviewShared {
  // Incremented once per seek by the engine thread and read by the notification thread to tag
  // events.
  std::atomic<std::uint64_t> preview_tick{0};
  core::PoisonableMutex<PendingPreview> pending{PendingPreview{}};

  // Wakes the waiting seek with `code` when one waits and, with a tick, when it is that seek.
  void complete_pending_preview(PreviewResultCode code, std::optional<std::uint64_t> tick) {
    std::optional<core::OneShotSender<PreviewReply>> wake;
    {
      auto guard = lock_recover(pending);
      // Without a tick, any armed waiter is woken; with a tick, a mismatch leaves the waiter
      // alone. The sender is taken under the lock and used after the lock is released.
      if (!guard->wake || (tick && guard->tick != *tick)) return;
      wake = std::move(guard->wake);
      guard->wake.reset();
    }
    wake->send(PreviewReply{code, 0});
  }

  void on_preview_engine_event(MediaEngineEvent event, std::uint64_t param1, std::uint32_t param2) {
    // Events carry the newest tick, so a waiter armed by an earlier seek is not woken once a newer
    // seek has taken a tick.
    const std::uint64_t tick = preview_tick.load();
    switch (event) {
      case MediaEngineEvent::Error:
        edge_log()->warn("[native-player] linux preview engine error code={} hr={:#x} tick={}", param1, param2, tick);
        complete_pending_preview(PreviewResultCode::Failed, tick);
        break;
      case MediaEngineEvent::TimeUpdate:
      // Either event counts as a presented frame.
      case MediaEngineEvent::FirstFrameReady: complete_pending_preview(PreviewResultCode::Presented, tick); break;
      default: break;
    }
  }
};

// An unknown current time reads as 0 ms.
std::uint64_t current_ms(media::MediaEngine& engine) {
  const auto now = engine.current_time();
  return now ? media_seconds_to_ms(*now) : 0;
}

// What the engine thread reports to spawn_preview_engine: either an error or the surface it
// created.
struct SetupAnswer {
  std::optional<NativePlayerError> error;
  shell::RawWindowHandle surface = 0;
};

// Everything the engine thread owns; it outlives the handle when the thread is left behind.
class PreviewThread {
 public:
  // The shared state lives in a shared_ptr, so each engine's notify callback keeps it alive
  // independently of this object.
  PreviewThread(PreviewEngineServices services, std::shared_ptr<detail::PreviewChannel> channel)
      : services_(std::move(services)), channel_(std::move(channel)), shared_(std::make_shared<PreviewShared>()) {}

  // The answer is set on both paths before any command is served. On failure, any surface already
  // made is destroyed and the channel is closed with its queue dropped, so later sends fail.
  void run(std::promise<SetupAnswer>& answer) {
    auto setup = set_up();
    if (!setup) {
      edge_log()->warn("[native-player] linux preview engine setup failed: {}", setup.error().text());
      if (surface_ != 0) services_.surfaces->destroy_video_surface(surface_);
      channel_->close(true);
      answer.set_value({setup.error(), 0});
      return;
    }
    answer.set_value({std::nullopt, surface_});
    command_loop();
    // Runs after the loop ends; dropping the queued commands closes their reply channels.
    channel_->close(true);
  }

 private:
  std::expected<void, NativePlayerError> set_up() {
    // The surface is made first, so a later setup failure leaves surface_ set for run to destroy.
    auto surface = services_.surfaces->create_video_surface({0, 0, 1, 1}, false);
    if (!surface) return std::unexpected(surface.error());
    surface_ = *surface;
    if (!services_.factory)
      return std::unexpected(NativePlayerError::engine("CoCreateInstance(MFMediaEngineClassFactory): no engine factory"));
    auto engine = make_engine();
    if (!engine) return std::unexpected(NativePlayerError::engine(fmt::format("CreateInstance(IMFMediaEngine): {}", engine.error())));
    engine_ = std::move(*engine);
    return {};
  }

  std::expected<std::shared_ptr<media::MediaEngine>, std::string> make_engine() {
    std::shared_ptr<PreviewShared> shared = shared_;
    // Each engine gets a callback holding its own copy of shared_. Exceptions inside the callback
    // are logged there instead of escaping into the engine's notification thread.
    media::MediaEngineNotify notify = [shared](MediaEngineEvent event, std::uint64_t p1, std::uint32_t p2) {
      try {
        shared->on_preview_engine_event(event, p1, p2);
      } catch (...) {
        edge_log()->error("[native-player] linux preview notification failed: {}", os::current_exception_text());
      }
    };
    std::expected<std::shared_ptr<media::MediaEngine>, std::string> made;
    try {
      // A throwing factory becomes an error string.
      made = services_.factory(std::move(notify), surface_frame_output(*services_.windows, surface_));
    } catch (...) {
      return std::unexpected(os::current_exception_text());
    }
    if (!made) return made;
    // A successful but null engine is also an error. After that, volume 0 and mute keep the engine
    // silent; their results are ignored.
    if (!*made) return std::unexpected(std::string("null engine"));
    (void)(*made)->set_volume(0.0);
    (void)(*made)->set_muted(true);
    return made;
  }

  void command_loop() {
    while (true) {
      std::optional<PreviewCommand> current;
      // Commands already pulled into waiting_ are served before the channel is read again.
      if (!waiting_.empty()) {
        current.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
      } else {
        current = channel_->receive();
      }
      if (!current) break;  // every sender is gone
      while (auto more = channel_->try_receive()) waiting_.push_back(std::move(*more));
      // A burst of seeks comes down to the newest before the engine is touched.
      while (std::holds_alternative<PreviewSeek>(*current) && !waiting_.empty() &&
             std::holds_alternative<PreviewSeek>(waiting_.front())) {
        // Each superseded seek is still answered Failed so its waiter does not hang. E.g. with
        // seek A, seek B, a pause and seek C queued, A is answered Failed, B runs, and C waits
        // behind the pause.
        std::get<PreviewSeek>(*current).reply.send(PreviewReply{PreviewResultCode::Failed, 0});
        current.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      // Any command that is not a seek, park, pause or query, such as PreviewShutdown, ends the
      // loop, after which the engine is shut down.
      if (!carry_out(*current)) break;
    }
    (void)engine_->shutdown();
  }

  // False ends the loop.
  bool carry_out(PreviewCommand& command) {
    if (auto* seek = std::get_if<PreviewSeek>(&command)) {
      seek->reply.send(preview_seek_once(seek->url, seek->position_ms));
    } else if (auto* park = std::get_if<PreviewPark>(&command)) {
      (void)engine_->pause();
      const std::uint64_t now = current_ms(*engine_);
      const std::uint64_t distance = now > park->target_ms ? now - park->target_ms : park->target_ms - now;
      // Parking always pauses but seeks only when the target is at least 51 ms from the current
      // time. E.g. at 10000 ms, a target of 10040 stays put and 10051 seeks.
      if (distance >= 51) (void)engine_->set_current_time(park->target_ms / 1000.0, media::SeekMode::Approximate);
    } else if (std::holds_alternative<PreviewPause>(command)) {
      (void)engine_->pause();
    } else if (auto* query = std::get_if<PreviewQuery>(&command)) {
      const auto ready = engine_->ready_state();
      // Ready means at least HaveCurrentData; an unreadable state counts as not ready.
      query->reply.send(PreviewState{current_ms(*engine_), ready && *ready >= media::ReadyState::HaveCurrentData});
    } else {
      return false;
    }
    return true;
  }

  // Clears whatever waiter is armed, matching any tick, before answering Failed, so nothing is
  // left pending.
  PreviewReply failed_seek() {
    shared_->complete_pending_preview(PreviewResultCode::Failed, std::nullopt);
    return {PreviewResultCode::Failed, 0};
  }

  PreviewReply preview_seek_once(const std::string& url, std::uint64_t position_ms) {
    // Ticks start at 1, so 0 never names a seek.
    const std::uint64_t tick = shared_->preview_tick.fetch_add(1) + 1;
    // A new URL is loaded, then the ready state is polled every ready_poll until it passes
    // HaveMetadata. Exceeding ready_wait answers NotReady before any waiter is armed. loaded_url_
    // is already set at that point, so a later seek to the same URL skips loading.
    if (loaded_url_ != url) {
      auto source = set_source(url);
      if (!source.ok()) {
        edge_log()->warn("[native-player] linux preview SetSource failed tick={} url={}: {}", tick,
                         core::redact_url(url), media::to_string(source));
        return {PreviewResultCode::Failed, 0};
      }
      loaded_url_ = url;
      const auto began = std::chrono::steady_clock::now();
      while (true) {
        const auto ready = engine_->ready_state();
        if (ready && *ready > media::ReadyState::HaveMetadata) break;
        if (std::chrono::steady_clock::now() - began >= services_.timings.ready_wait) {
          edge_log()->warn("[native-player] linux preview item-ready timeout tick={} url={} after={}", tick,
                           core::redact_url(url), limit_text(services_.timings.ready_wait));
          return {PreviewResultCode::NotReady, 0};
        }
        std::this_thread::sleep_for(services_.timings.ready_poll);
      }
    }

    // Armed before SetCurrentTime and Play, so a frame reported straight away still finds its
    // waiter.
    auto [wake, woken] = core::make_oneshot<PreviewReply>();
    {
      auto guard = lock_recover(shared_->pending);
      guard->tick = tick;
      guard->wake.emplace(std::move(wake));  // an earlier waiter's sender goes with the old value
    }
    if (auto hr = engine_->set_current_time(position_ms / 1000.0, media::SeekMode::Approximate); !hr.ok()) {
      edge_log()->warn("[native-player] linux preview SetCurrentTime failed tick={} position_ms={}: {}", tick,
                       position_ms, media::to_string(hr));
      return failed_seek();
    }
    if (auto hr = engine_->play(); !hr.ok()) {
      edge_log()->warn("[native-player] linux preview Play failed tick={}: {}", tick, media::to_string(hr));
      return failed_seek();
    }
    PreviewReply reply{PreviewResultCode::Failed, 0};
    // Waits up to frame_wait. On timeout the waiter is cleared with NoFrame; any other receive
    // error leaves the reply as Failed.
    auto arrived = woken.receive_blocking(services_.timings.frame_wait);
    if (arrived) {
      reply = *arrived;
    } else if (arrived.error() == core::OneShotError::timed_out) {
      edge_log()->warn("[native-player] linux preview frame timeout tick={} position_ms={} after={}", tick, position_ms,
                       limit_text(services_.timings.frame_wait));
      shared_->complete_pending_preview(PreviewResultCode::NoFrame, tick);
      reply.code = PreviewResultCode::NoFrame;
    }
    (void)engine_->pause();
    // Playback is paused in every outcome, and only a presented frame reports where it landed.
    if (reply.code == PreviewResultCode::Presented) reply.landed_ms = current_ms(*engine_);
    return reply;
  }

  // One source per media engine: a second URL replaces the engine with a fresh one.
  HResult set_source(const std::string& url) {
    // The first URL goes to the engine made at setup. Each later URL shuts that engine down and
    // makes a fresh one, clearing loaded_url_ until the caller records the new source.
    if (source_given_) {
      (void)engine_->shutdown();
      auto fresh = make_engine();
      if (!fresh) {
        edge_log()->warn("[native-player] linux preview engine could not be replaced: {}", fresh.error());
        return media::kFail;
      }
      engine_ = std::move(*fresh);
      loaded_url_.reset();
    }
    source_given_ = true;
    return engine_->set_source(url);
  }

  // --- Set once.
  PreviewEngineServices services_;
  std::shared_ptr<detail::PreviewChannel> channel_;
  std::shared_ptr<PreviewShared> shared_;
  // Written during setup and reported to the handle through SetupAnswer.
  shell::RawWindowHandle surface_ = 0;
  // --- Engine thread only.
  std::shared_ptr<media::MediaEngine> engine_;
  // URL whose source was set; empty before the first load and after an engine replacement.
  std::optional<std::string> loaded_url_;
  // True once any source has been set, so the next new URL needs a fresh engine.
  bool source_given_ = false;
  // Commands pulled from the channel ahead of the current one, kept in arrival order.
  std::deque<PreviewCommand> waiting_;
};

}  // namespace

// NotReady and NoFrame both report as timedOut.
std::string_view preview_outcome_name(PreviewResultCode code) {
  switch (code) {
    case PreviewResultCode::Presented: return "presented";
    case PreviewResultCode::NotReady:
    case PreviewResultCode::NoFrame: return "timedOut";
    case PreviewResultCode::Failed: return "failed";
  }
  return "failed";
}

// Rounds to the nearest millisecond, e.g. 1.0006 s gives 1001 ms. NaN and non-positive values give
// 0.
std::uint64_t media_seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // The largest uint64 is not exactly representable as a double, so this literal becomes 2^64, and
  // anything at or above it saturates.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Every engine made by the returned factory gets a copy of opener and the preview profile.
PreviewEngineFactory ffmpeg_preview_engine_factory(media::UrlOpener opener) {
  return [opener = std::move(opener)](media::MediaEngineNotify notify, media::FrameOutput frames)
             -> std::expected<std::shared_ptr<media::MediaEngine>, std::string> {
    media::FfmpegEngineOptions options;
    options.notify = std::move(notify);
    options.opener = opener;
    options.frame_output = std::move(frames);
    options.preview_profile = true;
    return std::make_shared<media::FfmpegMediaEngine>(std::move(options));
  };
}

// Joins with & when the URL already has a query and with ? otherwise. E.g. a.mp4 with 5 becomes
// a.mp4?t=5, and a.mp4?x=1 becomes a.mp4?x=1&t=5.
std::string append_query_param(std::string_view url, std::uint64_t t) {
  return fmt::format("{}{}t={}", url, url.find('?') != std::string_view::npos ? '&' : '?', t);
}

// Blocks until the new thread reports setup. The thread holds services and a share of the channel
// and promise, so it can outlive both this call and the handle. If it ends without answering, the
// promise is destroyed unset with its lambda, and get throws future_error.
std::expected<PreviewEngine, NativePlayerError> spawn_preview_engine(PreviewEngineServices services) {
  if (!services.surfaces || !services.windows) return std::unexpected(NativePlayerError::engine("preview engine without surfaces"));
  auto channel = std::make_shared<detail::PreviewChannel>();
  auto answer = std::make_shared<std::promise<SetupAnswer>>();
  auto answered = answer->get_future();
  PreviewEngine engine;
  engine.surfaces_ = services.surfaces;
  engine.join_wait_ = services.timings.join_wait;
  try {
    // Exceptions that escape the engine thread close the channel and are reported instead of
    // terminating the process.
    engine.thread_ = std::thread([services = std::move(services), channel, answer]() mutable {
      try {
        PreviewThread(std::move(services), channel).run(*answer);
      } catch (...) {
        channel->close(true);
        os::report_thread_panic(os::current_exception_text());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(NativePlayerError::engine(fmt::format("preview engine thread: {}", e.what())));
  }
  SetupAnswer setup;
  try {
    setup = answered.get();
  } catch (const std::future_error&) {
    engine.thread_.join();
    return std::unexpected(NativePlayerError::engine("preview engine thread died during setup"));
  }
  // On these failure paths the local handle has no channel, a joined thread and surface 0, so its
  // destructor does nothing.
  if (setup.error) {
    engine.thread_.join();
    return std::unexpected(*setup.error);
  }
  engine.channel_ = std::move(channel);
  engine.surface_ = setup.surface;
  return engine;
}

std::expected<void, NativePlayerError> send_preview_command(PreviewEngine& engine, PreviewCommand command) {
  // Fails when the handle has no channel (moved from, shut down or never spawned) or when the
  // thread has closed the channel.
  if (!engine.channel_ || !engine.channel_->send(std::move(command)))
    return std::unexpected(NativePlayerError::engine("preview engine thread is gone"));
  return {};
}

void shutdown_preview_engine(PreviewEngine engine) { engine.shutdown(); }

// The source is left with no channel, no thread and surface 0, so its own shutdown returns at
// once.
PreviewEngine::PreviewEngine(PreviewEngine&& other) noexcept
    : channel_(std::move(other.channel_)),
      surface_(std::exchange(other.surface_, 0)),
      thread_(std::move(other.thread_)),
      surfaces_(other.surfaces_),
      join_wait_(other.join_wait_) {}

PreviewEngine& PreviewEngine::operator=(PreviewEngine&& other) noexcept {
  if (this != &other) {
    // The engine this handle already held is shut down before it takes over the other one's.
    shutdown();
    channel_ = std::move(other.channel_);
    surface_ = std::exchange(other.surface_, 0);
    thread_ = std::move(other.thread_);
    surfaces_ = other.surfaces_;
    join_wait_ = other.join_wait_;
  }
  return *this;
}

PreviewEngine::~PreviewEngine() { shutdown(); }

void PreviewEngine::shutdown() {
  // The first call clears channel_, thread_ and surface_, so later calls return here.
  if (!channel_ && !thread_.joinable() && surface_ == 0) return;
  if (channel_) {
    (void)channel_->send(PreviewShutdown{});
    // PreviewShutdown is queued before a close that keeps the queue, so the loop still receives
    // everything sent earlier and then ends.
    channel_->close(false);
    channel_.reset();
  }
  if (thread_.joinable()) {
    // The join runs on a watchdog thread so this call waits at most join_wait_. The thread object
    // is shared so that a detached watchdog can still join it later.
    auto engine_thread = std::make_shared<std::thread>(std::move(thread_));
    auto [joined, on_joined] = core::make_oneshot<bool>();
    auto signal = std::make_shared<core::OneShotSender<bool>>(std::move(joined));
    auto watchdog = os::spawn_named_thread("np-preview-join-watchdog", [engine_thread, signal] {
      engine_thread->join();
      signal->send(true);
    });
    if (!watchdog) {
      edge_log()->warn("[native-player] linux could not spawn preview join watchdog ({}) —{}destroying the surface "
                       "without waiting",
                       watchdog.error(), std::string(26, ' '));
      // With no watchdog available, the engine thread is detached and not waited for.
      engine_thread->detach();
    } else if (!on_joined.receive_blocking(join_wait_)) {
      const std::string blanks(30, ' ');
      edge_log()->error(
          "[native-player] linux preview engine thread did not exit within{}{} — detaching it and destroying its "
          "surface{}anyway, so the orphan cannot occlude the video",
          blanks, limit_text(join_wait_), blanks);
      // On timeout the watchdog is detached and keeps joining the engine thread in the background.
      watchdog->detach();
    } else {
      watchdog->join();
    }
  }
  // The surface is destroyed on every path, even while the engine thread may still be running.
  if (surface_ != 0 && surfaces_) surfaces_->destroy_video_surface(surface_);
  surface_ = 0;
}

}  // namespace zelk::native_player_edge::preview
