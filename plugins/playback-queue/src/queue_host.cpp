/*
 * Runs the play queue as an actor: QueueHost handles post messages to one HostState that owns the
 * QueueCore reducer, the single timer slot and the save throttle, and each request gets its answer
 * through a one-shot reply. spawn_queue_host queues Start first, so the saved document is loaded
 * before any later message is handled. A Dispatch reduces an event, arms or cancels the timer,
 * emits the effects and then the current snapshot as events, replies, and writes the snapshot only
 * once the throttle window since the last write has passed. Restore writes at once, Flush writes
 * only when dirty, and loads and saves run through run_blocking on the blocking pool.
 */
#include "zelk/playback_queue_plugin/queue_host.hpp"

#include <cstdint>
#include <memory>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelk/core/actor.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/core/oneshot.hpp"
#include "zelk/playback_queue/events.hpp"
#include "zelk/playback_queue/records.hpp"

namespace zelk::playback_queue_plugin {

namespace pq = playback_queue;
using Effects = std::vector<QueueEffect>;
using Ack = std::monostate;

namespace {

core::Logger log() { return core::logger("Zelk::playback_queue::host"); }

}  // namespace

// Returns nullopt when loading fails, when there is no document (LoadSource::None) or when the
// text does not read as a snapshot; the validator reads the text once and the result is read again
// here.
std::optional<QueueSnapshot> load_queue_snapshot(const std::filesystem::path& dir,
                                                 const core::DocumentOptions& options) {
  const core::DocumentValidator validate = [](std::string_view text) -> std::expected<void, std::string> {
    auto read = pq::read_queue_snapshot_text(text);
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
  };
  auto loaded = core::load_document(dir / kQueueDocument, validate, options);
  if (!loaded || loaded->source == core::LoadSource::None) return std::nullopt;
  auto snapshot = pq::read_queue_snapshot_text(loaded->text);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

// A failure to create the directory is ignored here; it surfaces as the save's error. The snapshot
// is saved as compact JSON.
std::expected<void, std::string> persist_queue_snapshot(const std::filesystem::path& dir,
                                                        const QueueSnapshot& snapshot,
                                                        const core::DocumentOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string text = core::json::write_compact(nlohmann::ordered_json(snapshot));
  auto saved = core::save_document(dir / kQueueDocument, text, options);
  if (!saved) return std::unexpected(saved.error().message());
  return {};
}

// ----- the actor -----

struct Start {};
// `timer` carries the arm number of a timer-sent event; handle drops the event when it does not
// match the arm that is current.
struct Dispatch {
  std::unique_ptr<QueueEvent> event;
  core::OneShotSender<Effects> reply;
  std::uint64_t timer = 0;  // the arm that sent it; 0: not the timer
};
struct SnapshotRequest {
  core::OneShotSender<QueueSnapshot> reply;
};
struct Restore {
  std::unique_ptr<QueueSnapshot> snapshot;
  core::OneShotSender<Ack> reply;
};
struct Flush {
  core::OneShotSender<Ack> reply;
};
using QueueHostMessage = std::variant<Start, Dispatch, SnapshotRequest, Restore, Flush>;
using Handle = core::ActorHandle<QueueHostMessage>;

struct QueueHost::Impl {
  Handle handle;
};

namespace {

// The actor's own state. Owned by the actor's strand.
struct HostState {
  QueueHostServices services;
  Timings timings;
  pq::QueueCore core;
  // The time of the last write attempt, set even when the save fails or there is no data dir, so
  // every attempt restarts the throttle window.
  std::chrono::steady_clock::time_point last_write{};
  // Set by every Dispatch and cleared only by a write that succeeds (or by having no data dir).
  bool dirty = false;
  std::function<void()> cancel_armed;  // the one timer slot: cancels the armed timer
  // The handles' shared part, for the timer's Dispatch. Weak: the actor ends
  // once the last handle is gone. Set before the first message.
  std::shared_ptr<std::weak_ptr<QueueHost::Impl>> self;
  // The armed timer's number (0: none). A timer that completes as it is
  // cancelled, or whose timerFired queues behind the message that cancels it,
  // still sends; its number no longer matches and it is dropped.
  std::uint64_t armed = 0;
  // A counter that is incremented before use, so the first arm is numbered 1 and 0 can mean
  // "none".
  std::uint64_t arms = 0;
};

// Gives an empty executor when no blocking service is set.
boost::asio::any_io_executor blocking_pool(const HostState& s) {
  return s.services.blocking ? s.services.blocking() : boost::asio::any_io_executor{};
}

// Both forwarders do nothing when their service is unset.
void emit(HostState& s, std::string_view event, const nlohmann::ordered_json& payload) {
  if (s.services.emit) s.services.emit(event, payload);
}

void sync_repeat_one(HostState& s, Repeat repeat) {
  if (s.services.sync_repeat_one) s.services.sync_repeat_one(repeat);
}

// Fires only when the wait ends without error; a cancelled wait ends with an error and does not
// fire.
boost::asio::awaitable<void> timer_task(std::shared_ptr<boost::asio::steady_timer> timer, std::function<void()> fire) {
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (!ec) fire();
}

std::function<void()> arm_steady_timer(const boost::asio::any_io_executor& executor, std::chrono::milliseconds after,
                                       std::function<void()> fire) {
  // The timer is shared by the waiting coroutine and the returned cancel closure, so it lives
  // until both are done with it.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, after);
  auto task = timer_task(timer, std::move(fire));
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  return [timer] { timer->cancel(); };
}

// Clearing the number makes a late completion from the cancelled arm fail the match in handle and
// be dropped.
void cancel_timer(HostState& s) {
  if (s.cancel_armed) s.cancel_armed();
  s.cancel_armed = nullptr;
  s.armed = 0;
}

// Effects are applied in order, and each SetTimer cancels the one before it, so at most one timer
// is armed; SetTimer followed by CancelTimer leaves none.
void apply_queue_timers(HostState& s, const boost::asio::any_io_executor& executor, const Effects& effects) {
  for (const QueueEffect& effect : effects) {
    if (const auto* set = std::get_if<pq::SetTimer>(&effect)) {
      cancel_timer(s);
      const std::chrono::milliseconds after(set->after_ms);
      // E.g. after two arms `arms` is 2, so this arm is numbered 3 and only a Dispatch carrying 3
      // is acted on.
      const std::uint64_t number = ++s.arms;
      // Weak: a pending timer does not keep the actor alive.
      auto fire = [self = std::weak_ptr(*s.self), number] {
        auto host = self.lock();
        if (!host) return;
        // Nobody waits for this reply: the step's effects reach the interface as events.
        auto [reply, ignored] = core::make_oneshot<Effects>();
        (void)host->handle.send(Dispatch{std::make_unique<QueueEvent>(pq::TimerFired{}), std::move(reply), number});
      };
      // An injected arm_timer replaces the steady timer and must return the function that cancels
      // its arm.
      s.cancel_armed = s.services.arm_timer ? s.services.arm_timer(after, std::move(fire))
                                            : arm_steady_timer(executor, after, std::move(fire));
      s.armed = number;
    } else if (std::holds_alternative<pq::CancelTimer>(effect)) {
      cancel_timer(s);
    }
  }
}

// last_write is set before the save, so a failed save also waits out a full window; it is retried
// by a later Dispatch past the window or by Flush.
boost::asio::awaitable<void> write(HostState& s, QueueSnapshot snapshot) {
  s.last_write = s.services.now();
  // Without a data dir the snapshot counts as written.
  if (!s.services.data_dir) {
    s.dirty = false;
    co_return;
  }
  auto dir = *s.services.data_dir;
  auto options = s.services.document;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto job = [dir, snapshot = std::move(snapshot), options] { return persist_queue_snapshot(dir, snapshot, options); };
  // The outer result is run_blocking's own and the inner one is the save's; both must succeed for
  // the queue to count as clean.
  auto done = co_await core::run_blocking(blocking_pool(s), std::move(job));
  if (done && *done) {
    s.dirty = false;
    co_return;
  }
  // Kept dirty so that the next write retries; the queue itself is not logged.
  s.dirty = true;
  // Logs the error of whichever layer failed.
  log()->warn("could not save the play queue: {}", done ? done->error() : done.error());
}

// Each effect kind maps to one event name; SetTimer and CancelTimer produce no event here, having
// been handled by apply_queue_timers.
void forward_effects(HostState& s, const Effects& effects) {
  for (const QueueEffect& effect : effects) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, pq::LoadItem>) {
            emit(s, "plugin:playback-queue:load-item", nlohmann::ordered_json(effect));
          } else if constexpr (std::is_same_v<E, pq::PreloadNext>) {
            // The warm-up starts before the event goes out, and only for an entry that has a
            // playback URL.
            if (e.entry.item.playback_url && s.services.preload) s.services.preload(*e.entry.item.playback_url);
            emit(s, "plugin:playback-queue:preload-next", nlohmann::ordered_json(effect));
          } else if constexpr (std::is_same_v<E, pq::QueueNeedsMore>) {
            emit(s, "plugin:playback-queue:needs-more", nlohmann::ordered_json(effect));
          } else if constexpr (std::is_same_v<E, pq::QueueEnded>) {
            emit(s, "plugin:playback-queue:ended", nlohmann::ordered_json(effect));
          } else if constexpr (std::is_same_v<E, pq::EmitDelta>) {
            // Only a RepeatChanged delta reaches the player host; every delta is still emitted.
            if (const auto* changed = std::get_if<pq::RepeatChanged>(&e.delta)) sync_repeat_one(s, changed->repeat);
            emit(s, "plugin:playback-queue:delta", nlohmann::ordered_json(e.delta));
          } else if constexpr (std::is_same_v<E, pq::EmitSnapshot>) {
            sync_repeat_one(s, e.snapshot.repeat);
            emit(s, "plugin:playback-queue:snapshot", nlohmann::ordered_json(e.snapshot));
          }
        },
        effect);
  }
}

boost::asio::awaitable<void> handle(HostState& s, QueueHostMessage message) {
  // The strand's executor, used when a steady timer has to be armed.
  const auto executor = co_await boost::asio::this_coro::executor;
  if (std::holds_alternative<Start>(message)) {
    // With no data dir, or nothing loaded, the core keeps its initial empty state and the player
    // host is not told anything.
    if (s.services.data_dir) {
      auto dir = *s.services.data_dir;
      auto options = s.services.document;
      auto job = [dir, options] { return load_queue_snapshot(dir, options); };
      auto loaded = co_await core::run_blocking(blocking_pool(s), std::move(job));
      if (loaded && *loaded) {
        s.core.restore(std::move(**loaded));
        sync_repeat_one(s, s.core.snapshot().repeat);
      }
    }
    // Start counts as a write, so no Dispatch writes until write_throttle has passed since
    // start-up.
    s.last_write = s.services.now();
    s.dirty = false;
  } else if (auto* dispatch = std::get_if<Dispatch>(&message)) {
    if (dispatch->timer != 0) {
      // A stale timer event (cancelled or replaced arm) is dropped with no reduce, no events and
      // no reply; its reply sender is discarded.
      if (dispatch->timer != s.armed) co_return;
      // It has fired: the slot is free for what the step arms.
      s.cancel_armed = nullptr;
      s.armed = 0;
    }
    // Runs the reducer first; the timer changes and events below all come from these effects.
    Effects effects = s.core.reduce(std::move(*dispatch->event));
    apply_queue_timers(s, executor, effects);
    forward_effects(s, effects);
    QueueSnapshot current = s.core.snapshot();
    // Sent after the effects on every Dispatch, even one that yields no effects.
    emit(s, "plugin:playback-queue:snapshot", nlohmann::ordered_json(current));
    (void)dispatch->reply.send(std::move(effects));
    // Set even when the event changed nothing, so the next Flush writes.
    s.dirty = true;
    // Strictly greater: with a 400 ms throttle and a write at t=0, a Dispatch at t=400 ms does not
    // write and one at t=401 ms does.
    if (s.services.now() - s.last_write > s.timings.write_throttle) co_await write(s, std::move(current));
  } else if (auto* ask = std::get_if<SnapshotRequest>(&message)) {
    (void)ask->reply.send(s.core.snapshot());
  } else if (auto* restore = std::get_if<Restore>(&message)) {
    // Restore cancels the timer and arms none, even when the restored cursor is on an entry that
    // would need one.
    cancel_timer(s);
    s.core.restore(std::move(*restore->snapshot));
    QueueSnapshot restored = s.core.snapshot();
    sync_repeat_one(s, restored.repeat);
    emit(s, "plugin:playback-queue:snapshot", nlohmann::ordered_json(restored));
    // Written at once, whatever the throttle, and acknowledged only after the attempt.
    co_await write(s, std::move(restored));
    (void)restore->reply.send(Ack{});
  } else if (auto* flush = std::get_if<Flush>(&message)) {
    // Only a Dispatch sets the dirty flag, so a Flush after nothing but snapshot requests writes
    // nothing.
    if (s.dirty) co_await write(s, s.core.snapshot());
    (void)flush->reply.send(Ack{});
  }
}

// No request has a time limit, so a failed reply is always a dropped one.
std::string reply_error(core::OneShotError) { return std::string(kActorDropped); }

}  // namespace

// A copy shares the same Impl, so every copy talks to the same actor.
QueueHost::QueueHost() = default;
QueueHost::~QueueHost() = default;
QueueHost::QueueHost(const QueueHost&) = default;
QueueHost& QueueHost::operator=(const QueueHost&) = default;

// `self` is filled only after Impl exists; HostState holds the same slot, so timer fires can reach
// the handle without keeping it alive.
QueueHost spawn_queue_host(boost::asio::any_io_executor executor, QueueHostServices services, Timings timings) {
  auto self = std::make_shared<std::weak_ptr<QueueHost::Impl>>();
  // Fills the fields in order (services, timings, core, last_write, dirty, cancel_armed, self);
  // armed and arms start at 0.
  HostState state{std::move(services), timings, {}, {}, false, nullptr, self};
  QueueHost host;
  host.impl_ = std::make_shared<QueueHost::Impl>(QueueHost::Impl{core::spawn_actor<QueueHostMessage>(
      executor, std::move(state), [](HostState& s, QueueHostMessage m) { return handle(s, std::move(m)); })});
  *self = host.impl_;
  (void)host.impl_->handle.send(Start{});
  return host;
}

// Each request sends first and only then waits, so "gone" (the send failed)
// and "dropped" (the reply closed unanswered) stay apart.
boost::asio::awaitable<std::expected<std::vector<QueueEffect>, std::string>> QueueHost::request(
    QueueEvent event) const {
  // A default-constructed QueueHost has no Impl and fails as gone; every request below starts with
  // this check.
  if (!impl_) co_return std::unexpected(std::string(kActorGone));
  auto [reply, answer] = core::make_oneshot<Effects>();
  if (!impl_->handle.send(Dispatch{std::make_unique<QueueEvent>(std::move(event)), std::move(reply)}))
    co_return std::unexpected(std::string(kActorGone));
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(reply_error(got.error()));
  co_return std::move(*got);
}

boost::asio::awaitable<std::expected<QueueSnapshot, std::string>> QueueHost::snapshot() const {
  if (!impl_) co_return std::unexpected(std::string(kActorGone));
  auto [reply, answer] = core::make_oneshot<QueueSnapshot>();
  if (!impl_->handle.send(SnapshotRequest{std::move(reply)})) co_return std::unexpected(std::string(kActorGone));
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(reply_error(got.error()));
  co_return std::move(*got);
}

boost::asio::awaitable<std::expected<void, std::string>> QueueHost::restore(QueueSnapshot snapshot) const {
  if (!impl_) co_return std::unexpected(std::string(kActorGone));
  auto [reply, answer] = core::make_oneshot<Ack>();
  if (!impl_->handle.send(Restore{std::make_unique<QueueSnapshot>(std::move(snapshot)), std::move(reply)}))
    co_return std::unexpected(std::string(kActorGone));
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(reply_error(got.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> QueueHost::flush() const {
  if (!impl_) co_return std::unexpected(std::string(kActorGone));
  auto [reply, answer] = core::make_oneshot<Ack>();
  if (!impl_->handle.send(Flush{std::move(reply)})) co_return std::unexpected(std::string(kActorGone));
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(reply_error(got.error()));
  co_return std::expected<void, std::string>{};
}

// The reply receiver is dropped at once; the result says only whether the Flush was queued.
bool QueueHost::flush_detached() const {
  if (!impl_) return false;
  auto [reply, ignored] = core::make_oneshot<Ack>();
  return impl_->handle.send(Flush{std::move(reply)});
}

// Blocks the calling thread for up to `timeout`; false if the send fails, the reply is dropped or
// the time runs out.
bool QueueHost::flush_blocking(std::chrono::milliseconds timeout) const {
  if (!impl_) return false;
  auto [reply, answer] = core::make_oneshot<Ack>();
  if (!impl_->handle.send(Flush{std::move(reply)})) return false;
  return answer.receive_blocking(timeout).has_value();
}

}  // namespace zelk::playback_queue_plugin
