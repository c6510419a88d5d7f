/*
 * Runs the play queue as a shell plugin with three async commands, a setup step and an exit hook.
 * Each command reads its argument, finds the queue host through the QueueHostState that setup
 * registered, forwards the request and turns the reply into JSON. Setup builds the host's services
 * from the app (events, player repeat sync, preload, data dir, blocking pool), spawns the host,
 * registers it and listens for playlist-advanced events from any thread. On an exit request the
 * host is flushed with a bounded wait so that the last change is saved.
 */
#include "zelk/playback_queue_plugin/plugin.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelk/core/blocking.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/native_player/host_handle.hpp"
#include "zelk/playback_queue_plugin/preload.hpp"
#include "zelk/shell/paths.hpp"
#include "zelk/playback_queue/events.hpp"
#include "zelk/playback_queue/records.hpp"

namespace zelk::playback_queue_plugin {
namespace {

namespace pq = playback_queue;

// Returns the registered QueueHostState, or kActorGone as the error when no state of that type is
// registered.
std::expected<std::shared_ptr<QueueHostState>, std::string> host_state(const shell::Invoke& call) {
  if (auto state = call.app().try_state<QueueHostState>()) return state;
  // Set-up registers the state before any command can run; without it there is no actor.
  return std::unexpected(std::string(kActorGone));
}

// The "event" argument is read before the host is looked up, so a malformed argument reports its
// own error even when no host exists.
boost::asio::awaitable<shell::CommandResult> cmd_queue_dispatch(shell::Invoke call) {
  auto event = call.arg<pq::QueueEvent>(
      "event", [](const nlohmann::ordered_json& v) { return pq::read_queue_event(v); });
  if (!event) co_return std::unexpected(event.error());
  auto state = host_state(call);
  if (!state) co_return std::unexpected(state.error());
  // The reply comes after the host has emitted the effects and the snapshot as events; a failed
  // send gives kActorGone and a reply closed unanswered gives kActorDropped.
  auto effects = co_await (*state)->host.request(std::move(*event));
  if (!effects) co_return std::unexpected(effects.error());
  co_return pq::effects_to_json(*effects);
}

// Takes no arguments; the host answers from its current state without marking it dirty or emitting
// anything.
boost::asio::awaitable<shell::CommandResult> cmd_queue_snapshot(shell::Invoke call) {
  auto state = host_state(call);
  if (!state) co_return std::unexpected(state.error());
  auto snapshot = co_await (*state)->host.snapshot();
  if (!snapshot) co_return std::unexpected(snapshot.error());
  co_return nlohmann::ordered_json(*snapshot);
}

// Answers JSON null on success; the host writes the restored queue before it acknowledges, so this
// reply comes after the save attempt.
boost::asio::awaitable<shell::CommandResult> cmd_queue_restore(shell::Invoke call) {
  auto snapshot = call.arg<pq::QueueSnapshot>(
      "snapshot", [](const nlohmann::ordered_json& v) { return pq::read_queue_snapshot(v); });
  if (!snapshot) co_return std::unexpected(snapshot.error());
  auto state = host_state(call);
  if (!state) co_return std::unexpected(state.error());
  auto restored = co_await (*state)->host.restore(std::move(*snapshot));
  if (!restored) co_return std::unexpected(restored.error());
  co_return nlohmann::ordered_json(nullptr);
}

// The host is taken by value, so the copy shares the handle and keeps the actor alive until the
// request finishes; any error is discarded.
boost::asio::awaitable<void> playlist_advanced_task(QueueHost host, std::string media_id) {
  // The outcome goes nowhere: the step's effects reach the interface as events.
  (void)co_await host.request(pq::PlaylistAdvanced{std::move(media_id)});
}

// Any thread. Only an object with a string "mediaId" counts.
void on_playlist_advanced(const shell::AppHandle& app, const QueueHost& host, const nlohmann::ordered_json& payload) {
  // Points at the payload itself unless the payload is a string, in which case it points at
  // `parsed`, which lives to the end of this function.
  const nlohmann::ordered_json* value = &payload;
  nlohmann::ordered_json parsed;
  if (payload.is_string()) {
    // A payload handed over as JSON text.
    auto text = core::json::parse_ordered(payload.get_ref<const std::string&>());
    // Text that does not parse is dropped without a log, as is every other shape that fails the
    // checks below.
    if (!text) return;
    parsed = std::move(*text);
    value = &parsed;
  }
  if (!value->is_object()) return;
  const auto id = value->find("mediaId");
  if (id == value->end() || !id->is_string()) return;
  // The id is copied into the task, so the payload does not need to outlive this call.
  auto task = playlist_advanced_task(host, id->get<std::string>());
  // Detached on the app runtime: the listener returns at once and never waits for the actor.
  boost::asio::co_spawn(app.runtime(), std::move(task), boost::asio::detached);
}

}  // namespace

// Sends true only for Repeat::one and false for all and off. With no player host registered it
// does nothing, so a player registered later hears only the next change.
void sync_repeat_one(const shell::AppHandle& app, pq::Repeat repeat) {
  auto player = app.try_state<native_player::PlaybackHostState>();
  if (!player) return;
  // A stopped player host has nothing to keep in step; it logs its own failures.
  (void)player->send_host_message(native_player::host_message::SetRepeatOne{repeat == pq::Repeat::one});
}

shell::Plugin build_playback_queue_plugin(PluginOptions options) {
  shell::CommandSet commands;
  commands.add_async("queue_restore", cmd_queue_restore);
  commands.add_async("queue_dispatch", cmd_queue_dispatch);
  commands.add_async("queue_snapshot", cmd_queue_snapshot);

  // The options are copied into the closure, so later changes to the caller's copy have no effect.
  auto setup = [options](const shell::AppHandle& app) -> std::expected<void, std::string> {
    QueueHostServices services;
    services.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
      // An event the shell refuses is skipped; the step goes on.
      (void)app.emit(event, payload);
    };
    services.sync_repeat_one = [app](pq::Repeat repeat) { sync_repeat_one(app, repeat); };
    // An injected preload is used as given; otherwise each next entry's URL gets an HTTP warm-up
    // on the app runtime.
    services.preload = options.preload ? options.preload : make_preload(app.runtime());
    // Without an app data dir the host's data_dir stays empty, and its writes only clear the dirty
    // flag.
    if (auto dir = app.paths().app_data_dir()) services.data_dir = *dir;
    // The pool is looked up again at each call, so a BlockingPool registered after setup is still
    // found; with none, an empty executor is returned.
    services.blocking = [app]() -> boost::asio::any_io_executor {
      auto pool = app.try_state<core::BlockingPool>();
      return pool ? pool->executor : boost::asio::any_io_executor{};
    };
    services.document = options.document;
    // The host queues its Start (the saved-queue load) here, so any command handled after
    // registration sees the loaded queue.
    auto host = spawn_queue_host(app.runtime(), std::move(services), options.timings);
    app.manage(std::make_shared<QueueHostState>(QueueHostState{host}));
    app.listen(std::string(kPlaylistAdvancedEvent),
               [app, host](const auto& event) { on_playlist_advanced(app, host, event.payload); });
    return {};
  };

  // The timings are copied by value; every run event except ExitRequested is ignored, as is a
  // missing host.
  auto on_run_event = [timings = options.timings](const shell::AppHandle& app, const shell::RunEvent& event) {
    if (!std::holds_alternative<shell::ExitRequested>(event)) return;
    auto state = app.try_state<QueueHostState>();
    if (!state) return;
    // Waited for, with a bound, so that a normal exit never loses the last change.
    (void)state->host.flush_blocking(timings.exit_flush_wait);
  };

  return shell::PluginBuilder("playback-queue")
      .commands(std::move(commands))
      .setup(std::move(setup))
      .on_run_event(std::move(on_run_event))
      .build();
}

}  // namespace zelk::playback_queue_plugin
