/*
 * Runs background checks on their own threads around a player session; each sleeps on an injected
 * clock, then confirms its session is still current before logging or emitting. The session-scoped
 * checks take a weak_ptr to EngineSessions and lock it again only after the sleep. They compare
 * the live session's generation with the one they were started for, so a session replaced in the
 * meantime ends the check quietly. The EngineShared checks compare against the shared atomic
 * generation, and they use atomic exchanges so a warning or the surface-presented event happens
 * once. position_logger loops until the engine stops answering, and inflight_watchdog loops until
 * the generation moves on.
 */
#include "zelk/native_player_edge/watchdogs.hpp"

#include <thread>

#include "log.hpp"
#include "zelk/native_player_edge/preview_engine.hpp"

namespace zelk::native_player_edge {
namespace {

// Renders pairs as "[(0, 10), (20, 30)]"; an empty list gives "[]".
std::string ranges_text(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i)
    out += fmt::format("{}({}, {})", i == 0 ? "" : ", ", ranges[i].first, ranges[i].second);
  return out + "]";
}

}  // namespace

void transparency_watchdog(std::weak_ptr<EngineSessions> weak, std::uint64_t generation) {
  WatchdogClock clock;
  Timings timings;
  // Clock and timings are copied out so the strong reference ends with this block, and the sleep
  // below does not keep the sessions object alive.
  if (auto sessions = weak.lock()) {
    clock = sessions->services().clock;
    timings = sessions->services().timings;
  } else {
    return;
  }
  clock.sleep(timings.transparency_delay);
  auto sessions = weak.lock();
  if (!sessions) return;
  const auto live = sessions->live_session();
  // A newer load bumps the generation, so a check started for an older load is dropped.
  if (!live || live->generation != generation) return;
  const auto& status_of = sessions->services().compositing.compositing_status;
  // Without a status callback, the null JSON fails the object test below and the check ends in the
  // could-not-read-back warning.
  const nlohmann::ordered_json status = status_of ? status_of() : nlohmann::ordered_json();
  const auto delay = short_duration(timings.transparency_delay);
  // Only a boolean field gives a verdict; a missing key or any other type falls through to the
  // warning.
  if (status.is_object() && status.contains("liveBackgroundTransparent") &&
      status["liveBackgroundTransparent"].is_boolean()) {
    if (status["liveBackgroundTransparent"].get<bool>())
      edge_log()->info(
          "[native-player] linux transparency watchdog: WebView2 background is transparent {} after load, as expected",
          delay);
    else
      edge_log()->error(
          "[native-player] linux transparency watchdog: WebView2 background is STILL OPAQUE {} after load — the child "
          "HWND is likely decoding correctly but hidden behind WebView2's own (opaque) base layer, which reads as a "
          "solid-color window with working audio. {}",
          delay, status.dump());
    return;
  }
  edge_log()->warn(
      "[native-player] linux transparency watchdog: could not read back WebView2 background color to verify the "
      "hole-punch. {}",
      status.dump());
}

void first_frame_watchdog(std::shared_ptr<EngineShared> shared, std::uint64_t generation,
                          std::function<void(std::string_view)> emit_surface_presented) {
  const auto deadline = shared->timings.first_frame_deadline;
  // The shared_ptr is held through the whole sleep, unlike the weak_ptr checks, which let go
  // during it.
  shared->clock.sleep(deadline);
  // A session that ended meanwhile must not reveal the next one early.
  if (shared->generation.load() != generation) return;
  // A first frame that arrived in time leaves the reveal to whatever saw it.
  if (shared->first_frame_seen.load()) return;
  // exchange lets only the caller that flips the flag log, so several watchdogs on the same shared
  // state warn once.
  if (!shared->fallback_warned.exchange(true))
    edge_log()->warn(
        "[native-player] linux FIRSTFRAMEREADY did not arrive within                                  {}ms of CANPLAY "
        "— revealing on the                                  CANPLAY fallback instead",
        deadline.count());
  // surface_presented is also claimed by exchange, so only the first claimant emits; with no
  // callback the flag is still set but nothing is emitted.
  if (!shared->surface_presented.exchange(true) && emit_surface_presented) emit_surface_presented("canplayFallback");
}

void position_logger(EngineCommandSender commands, EngineEventSeams events, Timings timings, WatchdogClock clock) {
  std::uint64_t ticks = 0;
  bool have_logged = false;
  std::uint64_t last_logged = 0;
  for (;;) {
    clock.sleep(timings.tick_interval);
    auto snapshot = request_engine_snapshot(commands);
    // An empty snapshot means the engine no longer answers, and that is the only way this loop
    // ends.
    if (!snapshot) return;
    ++ticks;
    // have_logged keeps the first snapshot from being compared with the initial zero; a stall is
    // judged against the last logged position, not the previous tick.
    const bool stalled = snapshot->is_playing && have_logged && snapshot->position_ms == last_logged;
    // Example: with playback moving and error_code 0, ticks 8, 16 and 24 log; an error logs on
    // every tick it lasts.
    if (stalled || ticks % 8 == 0 || snapshot->error_code != 0) {
      have_logged = true;
      edge_log()->info(
          "[native-player] linux engine snapshot position={}ms playing={} buffering={} readyState={} presenting={} "
          "buffered={} errorCode={}{}",
          snapshot->position_ms, snapshot->is_playing, snapshot->is_buffering, snapshot->ready_state,
          snapshot->is_presenting, ranges_text(snapshot->buffered), snapshot->error_code,
          stalled ? " ⚠ position unchanged since last log while isPlaying" : "");
      last_logged = snapshot->position_ms;
    }
    // engine_tick receives every snapshot, whether or not it was logged.
    if (events.engine_tick) events.engine_tick(*snapshot);
  }
}

void placeholder_size_check(std::weak_ptr<EngineSessions> weak, std::uint64_t generation) {
  WatchdogClock clock;
  Timings timings;
  // Same pattern as the transparency check: settings are copied under a short-lived lock, the
  // sleep holds nothing, then the generation is checked.
  if (auto sessions = weak.lock()) {
    clock = sessions->services().clock;
    timings = sessions->services().timings;
  } else {
    return;
  }
  clock.sleep(timings.placeholder_delay);
  auto sessions = weak.lock();
  if (!sessions) return;
  const auto live = sessions->live_session();
  if (!live || live->generation != generation) return;
  if (sessions->surfaces().surface_is_placeholder_size(live->surface))
    edge_log()->error(
        "[native-player] linux video surface still at its placeholder size {} after load — native_player_set_bounds "
        "never landed, so playback is audible but invisible. {}",
        short_duration(timings.placeholder_delay), sessions->surfaces().describe_window(live->surface));
}

void inflight_watchdog(std::shared_ptr<EngineShared> shared, std::uint64_t generation) {
  std::string last_reported;
  for (;;) {
    shared->clock.sleep(shared->timings.inflight_check);
    if (shared->generation.load() != generation) return;
    std::optional<InFlightCall> call;
    {
      // try_lock keeps this thread from blocking; when the lock cannot be taken at once, this tick
      // is skipped.
      auto attempt = shared->in_flight.try_lock();
      if (!attempt || !*attempt) continue;  // never waits on the engine thread
      call = ***attempt;
    }
    // With no call in flight, the last label is cleared so a later long call with the same label
    // is reported again.
    if (!call) {
      last_reported.clear();
      continue;
    }
    const auto elapsed = elapsed_ms(call->started_at, shared->clock.now());
    // A call still under the limit also resets the label.
    if (elapsed < static_cast<std::uint64_t>(shared->timings.inflight_report_after.count())) {
      last_reported.clear();
      continue;
    }
    // Each call is reported once while it stays over the limit, not on every check.
    if (call->label == last_reported) continue;
    edge_log()->warn(
        "[native-player] linux MF call {} has been running for                                  {}ms — the engine "
        "thread is blocked inside it and every other                                  command is queued behind it",
        call->label, elapsed);
    last_reported = call->label;
  }
}

void preview_settle_waiter(std::weak_ptr<EngineSessions> weak, PreviewTicket ticket) {
  // Only the limit is read under the lock; the wait itself holds just the weak_ptr.
  std::chrono::milliseconds limit{};
  if (auto sessions = weak.lock())
    limit = sessions->services().timings.preview_settle_wait;
  else
    return;
  // No wait function, or a wait that ends without a reply, falls back to PreviewReply{3, 0}.
  const auto reply = ticket.wait ? ticket.wait(limit) : std::nullopt;
  const PreviewReply outcome = reply ? *reply : PreviewReply{3, 0};
  auto sessions = weak.lock();
  if (!sessions) return;
  auto settled = sessions->deliver_preview_outcome(ticket.slot, ticket.token, ticket.preview_id, outcome);
  // Both the optional and what it holds must be set before anything is emitted.
  if (!settled || !*settled) return;
  if (const auto& emit = sessions->services().events.preview_settled) {
    const auto code = static_cast<preview::PreviewResultCode>((*settled)->code);
    emit((*settled)->preview_id, (*settled)->landed_ms, preview::preview_outcome_name(code));
  }
}

void spawn_preview_settle_waiter(std::weak_ptr<EngineSessions> sessions, PreviewTicket ticket) {
  // The detached thread captures only the weak_ptr, so it never extends the sessions' lifetime;
  // std::thread throws std::system_error when it cannot start a thread, and the ticket is then
  // dropped after a warning.
  try {
    std::thread([weak = std::move(sessions), t = std::move(ticket)]() mutable {
      preview_settle_waiter(std::move(weak), std::move(t));
    }).detach();
  } catch (const std::system_error& e) {
    edge_log()->warn("[native-player] linux could not start the preview settle waiter: {}", e.what());
  }
}

void join_signal_worker(os::NamedThread thread, std::promise<void> done) {
  // The promise is set only after join returns, so whoever waits on its future knows the worker
  // has finished.
  thread.join();
  done.set_value();
}

}  // namespace zelk::native_player_edge
