// Session load and teardown of `EngineSessions`.

#include <unistd.h>

#include "log.hpp"
#include "zelk/native_player_edge/engine_notify.hpp"
#include "zelk/native_player_edge/engine_session.hpp"
#include "zelk/native_player_edge/sync_util.hpp"
#include "zelk/native_player_edge/watchdogs.hpp"
#include "zelk/os/crash_dump.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::native_player_edge {
namespace {

// Wall-clock milliseconds since the Unix epoch, used for the crash breadcrumb. A clock set before
// 1970 gives 0 instead of wrapping when cast to unsigned.
std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A watchdog that cannot start leaves the session running without it.
void spawn_detached(std::string name, std::function<void()> body, std::string_view failure_line) {
  auto thread = os::spawn_named_thread(std::move(name), std::move(body));
  if (!thread) {
    edge_log()->warn("{}", failure_line);
    return;
  }
  // Detached, so a watchdog is never joined at teardown. Each one is given the generation, so it
  // can tell when its session has been replaced or destroyed.
  thread->detach();
}

}  // namespace

// Returns nullopt when the shell has no app data directory. Every crash-marker step is then
// skipped, but loads and teardown still go ahead.
std::optional<std::filesystem::path> EngineSessions::data_dir() const {
  auto dir = app_.paths().app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

// The hook is optional, and its result is discarded, so a failed release never changes the outcome
// of a load or teardown.
void EngineSessions::release_player_hole() {
  if (services_.compositing.release_player_hole) (void)services_.compositing.release_player_hole();
}

// Holds lifecycle_ so a load can't interleave with destroy_player or another load. It wraps
// load_session with crash-marker bookkeeping. On failure, any marker is disarmed and the hole
// released. On success, a breadcrumb is armed in the data dir holding the pid, URL kind, start
// time, adapter and decode tier; it stays there until destroy_player disarms it.
std::expected<void, NativePlayerError> EngineSessions::load_blocking(const std::string& url, std::uint64_t start_ms) {
  std::lock_guard lifecycle(lifecycle_);
  const auto& diag = services_.diagnostics;
  // Installed before the engine thread exists, so a crash during start-up is also covered.
  if (diag.install_minidump_filter) diag.install_minidump_filter();
  auto loaded = load_session(url, start_ms);
  if (!loaded) {
    // load_session has already torn down any previous session, so a failed load leaves nothing
    // running. A marker left from that earlier session is disarmed too.
    if (const auto dir = data_dir(); dir && diag.disarm_crash_marker) diag.disarm_crash_marker(*dir);
    release_player_hole();
    return loaded;
  }
  const auto dir = data_dir();
  // Without a data dir the load still succeeds, just with no crash marker.
  if (!dir) return {};
  SessionStartFacts facts{
      .pid = static_cast<std::uint32_t>(::getpid()),
      .url_kind = classify_url_kind(url),
      .started_at_unix_ms = unix_ms_now(),
      .adapter_description = diag.primary_adapter_description ? diag.primary_adapter_description() : std::nullopt,
      .decode_tier = {},
  };
  // decode_tier stays empty when no hook is supplied.
  if (diag.decode_tier_for_adapter) facts.decode_tier = diag.decode_tier_for_adapter(*dir, facts.adapter_description);
  if (diag.arm_crash_marker) diag.arm_crash_marker(*dir, facts);
  return {};
}

// First tears down any current session. It then starts the engine thread and waits, bounded, for
// its ready handoff, which yields the video surface. After that come the tick thread, the preview
// stack, publishing the session, replaying held bounds and three detached watchdogs. Each failure
// after the engine thread starts raises the generation, stops and joins what was started, then
// releases the hole.
std::expected<void, NativePlayerError> EngineSessions::load_session(const std::string& url, std::uint64_t start_ms) {
  const auto& diag = services_.diagnostics;
  edge_log()->info("[native-player] linux load url={} start_ms={}",
                   diag.redact_url_for_log ? diag.redact_url_for_log(url) : core::redact_url(url), start_ms);
  // false keeps the held bounds and the player hole for this new session; it only clears the
  // surface-presented sticky flag.
  destroy_session(false);
  if (audio_only_.load())
    edge_log()->info(
        "[native-player] linux load audio-only — skipping video HWND punch; opening WebView2 hole for chrome");
  // A failed begin_session is only logged; the load continues without it.
  if (services_.compositing.begin_session) {
    if (auto begun = services_.compositing.begin_session(); !begun)
      edge_log()->warn("[native-player] linux compositing begin_session failed: {}", begun.error().display());
  }

  // fetch_add returns the old value, so the first session gets 1. If the counter stood at 4, this
  // load becomes generation 5.
  const auto generation = session_counter_.fetch_add(1) + 1;
  auto shared = std::make_shared<EngineShared>(generation, services_.clock.now(), services_.timings, services_.clock);
  auto [sender, receiver] = make_engine_command_channel();
  EngineThreadStart start{
      .app = app_,
      .ready = std::make_shared<ReadyHandoff>(),
      .notify_sender = sender,
      .commands = std::move(receiver),
      .url = url,
      .shared = shared,
      .start_ms = start_ms,
      .generation = generation,
      .services = {.surfaces = surfaces_,
                   .make_engine = services_.make_engine,
                   .new_engine_notify = engine_notify_factory(services_),
                   .range_stream = services_.range_stream,
                   .audio_tracks = services_.audio_tracks,
                   .trust = services_.trust,
                   .reveal_inputs = reveal_inputs_},
  };
  // The ready handoff is kept before start is moved into the heap copy below.
  auto ready = start.ready;
  // Heap-held so the thread lambda can capture it by copy and still move the whole start block
  // into engine_thread_main.
  auto params = std::make_shared<EngineThreadStart>(std::move(start));
  // The session's threads get an alternate signal stack, so an overflow still reaches the crash dump.
  auto engine_thread = os::spawn_named_thread("np-engine", [params] {
    os::ensure_signal_stack();
    engine_thread_main(std::move(*params));
  });
  // No engine thread means nothing else was built yet, so only the hole needs releasing.
  if (!engine_thread) {
    release_player_hole();
    return std::unexpected(NativePlayerError::engine(fmt::format("could not start the engine thread: {}", engine_thread.error())));
  }

  // Bounded: a source call that never returns fails the load instead of hanging it.
  auto answer = ready->wait(services_.timings.ready_wait);
  // Timeout: the engine may still be stuck in start-up. So the generation is raised first,
  // Shutdown is sent, and the join is bounded by the watchdog rather than blocking this load.
  if (!answer) {
    shared->generation.fetch_add(1);
    (void)send_engine_command(sender, command::Shutdown{});
    join_with_watchdog(std::move(*engine_thread), "engine thread", shared);
    release_player_hole();
    return std::unexpected(NativePlayerError::engine(fmt::format("engine thread did not finish its start-up within {}",
                                                                 short_duration(services_.timings.ready_wait))));
  }
  // The engine reported a start-up error of its own. It is joined directly, unlike the timeout
  // path above.
  if (!*answer) {
    // The failed engine's late notifications must not reach the interface as this load's.
    shared->generation.fetch_add(1);
    engine_thread->join();
    release_player_hole();
    return std::unexpected(answer->error());
  }
  // The video surface the engine thread created for this session. Failure paths from here on must
  // destroy it.
  const auto surface = **answer;

  EngineCommandSender commands = sender;  // the session's clone; the tick thread owns the first sender
  os::NamedThread tick_thread;
  {
    auto tick = os::spawn_named_thread("np-tick", [tick_sender = std::move(sender), events = services_.events,
                                                   timings = services_.timings, clock = services_.clock] {
      os::ensure_signal_stack();
      position_logger(tick_sender, events, timings, clock);
    });
    // A tick thread that can't start only costs its periodic work; the load goes on.
    if (tick)
      tick_thread = std::move(*tick);
    else
      edge_log()->warn("[native-player] linux could not spawn the tick thread: {}", tick.error());
  }

  // With no builder the session gets an empty preview stack. A builder error unwinds in order:
  // raise the generation, send Shutdown, join the engine and tick threads, destroy the surface,
  // release the hole.
  std::expected<std::unique_ptr<PreviewStackOps>, NativePlayerError> stack = make_empty_preview_stack();
  if (services_.build_preview_stack) stack = services_.build_preview_stack(*surfaces_, url);
  if (!stack) {
    shared->generation.fetch_add(1);
    (void)send_engine_command(commands, command::Shutdown{});
    engine_thread->join();
    if (tick_thread.joinable()) tick_thread.join();
    surfaces_->destroy_video_surface(surface);
    release_player_hole();
    return std::unexpected(stack.error());
  }
  (*stack)->set_anchor(surface);

  {
    // Publishing under the slot lock is what makes this session visible to destroy_session and the
    // watchdogs.
    auto slot = lock_slot();
    *slot = EngineSession{
        .commands = std::move(commands),
        .surface = surface,
        .engine_thread = std::move(*engine_thread),
        .preview_stack = std::move(*stack),
        .shared = shared,
        .tick_thread = std::move(tick_thread),
    };
  }

  // Swapping with an empty optional takes the held bounds out under their lock, so they are
  // replayed at most once.
  std::optional<SurfaceBounds> held;
  std::swap(held, *lock_recover(held_bounds_));
  if (held) {
    edge_log()->info("[native-player] linux replaying held bounds {}x{} at ({},{}) onto the new surface", held->width,
                     held->height, held->x, held->y);
    auto slot = lock_slot();
    // Checked again, since a destroy can empty the slot between the two lock_slot calls.
    if (*slot) {
      (void)surfaces_->apply_surface_bounds((*slot)->surface, *held, true);
      (*slot)->preview_stack->place_preview_surfaces(*held);
    }
  }

  // The in-flight watchdog holds EngineShared itself. The other two hold only a weak pointer to
  // this object, so they never keep EngineSessions alive.
  spawn_detached("np-inflight-watchdog", [shared, generation] { inflight_watchdog(shared, generation); },
                 "[native-player] linux could not spawn in-flight watchdog");
  spawn_detached("np-bounds-watchdog", [weak = weak_from_this(), generation] { placeholder_size_check(weak, generation); },
                 "[native-player] linux could not spawn the bounds watchdog thread");
  spawn_detached("np-transparency-watchdog",
                 [weak = weak_from_this(), generation] { transparency_watchdog(weak, generation); },
                 "[native-player] linux could not spawn the transparency watchdog thread");
  return {};
}

// Takes the session out of the slot under its lock, then unlocks before any join, so slot users
// aren't held up by a slow engine. Teardown order: raise the generation, send Shutdown, join the
// engine, destroy the surface, join the tick thread, destroy the preview stack. An empty slot
// skips all of these, but the shell step at the end still runs.
void EngineSessions::destroy_session(bool restore_shell) {
  edge_log()->info("[native-player] linux destroy restore_shell={}", restore_shell);
  // restore_shell true hands the view back to the shell: held bounds are dropped and the hole is
  // released. false keeps both for a following load.
  if (restore_shell) clear_held_bounds();
  auto slot = lock_slot();
  std::optional<EngineSession> session;
  std::swap(session, *slot);
  if (session) {
    // Raised before Shutdown, so notifications and watchdog checks racing the teardown stop.
    session->shared->generation.fetch_add(1);
    // A copy kept so EngineShared stays alive for the join watchdog's in-flight description.
    auto shared = session->shared;
    (void)send_engine_command(session->commands, command::Shutdown{});
    { auto released = std::move(slot); }
    join_with_watchdog(std::move(session->engine_thread), "engine thread", shared);
    surfaces_->destroy_video_surface(session->surface);
    if (session->tick_thread.joinable()) join_with_watchdog(std::move(session->tick_thread), "tick thread", shared);
    session->preview_stack->destroy();
  }
  if (restore_shell) {
    release_player_hole();
  } else if (services_.compositing.clear_surface_presented_sticky) {
    services_.compositing.clear_surface_presented_sticky();
  }
}

// Public teardown under lifecycle_, so it can't overlap a load. It also disarms the crash marker,
// so a normal stop leaves no marker behind.
std::expected<void, NativePlayerError> EngineSessions::destroy_player(bool restore_shell) {
  std::lock_guard lifecycle(lifecycle_);
  destroy_session(restore_shell);
  if (const auto dir = data_dir(); dir && services_.diagnostics.disarm_crash_marker)
    services_.diagnostics.disarm_crash_marker(*dir);
  return {};
}

// Joins on a helper thread and waits up to join_wait for its promise. On time it logs at debug and
// returns. On timeout it logs what the engine was in the middle of and returns anyway, leaving the
// detached helper to finish the join later, if ever. The handle and promise are heap-shared so the
// helper owns them beyond this call.
void EngineSessions::join_with_watchdog(os::NamedThread handle, const std::string& name,
                                        const std::shared_ptr<EngineShared>& shared) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto joined = std::make_shared<os::NamedThread>(std::move(handle));
  auto worker = os::spawn_named_thread(fmt::format("np-join-watchdog-{}", name),
                                       [joined, done] { join_signal_worker(std::move(*joined), std::move(*done)); });
  // Without a helper the join can't be bounded, so the thread is detached instead of joined.
  if (!worker) {
    edge_log()->warn(
        "[native-player] linux could not spawn join watchdog for {} — the thread is now unjoined and its handle dropped",
        name);
    joined->detach();
    return;
  }
  worker->detach();
  const auto limit = services_.timings.join_wait;
  if (finished.wait_for(limit) == std::future_status::ready) {
    edge_log()->debug("[native-player] linux {} joined within {}", name, short_duration(limit));
    return;
  }
  edge_log()->error(
      "[native-player] linux {} did not exit within {} wedged inside: {}. Detaching it and continuing teardown rather "
      "than hanging the app; it may finish joining in the background later, or never, if the driver is truly hung.",
      name, short_duration(limit), describe_in_flight(*shared));
}

}  // namespace zelk::native_player_edge
