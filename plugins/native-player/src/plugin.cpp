#include "zelk/native_player/plugin.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zelk/native_player/events.hpp"
#include "zelk/native_player/host_actor.hpp"
#include "zelk/native_player/host_handle.hpp"
#include "zelk/native_player_edge/audio_sink.hpp"
#include "zelk/native_player_edge/diagnostics.hpp"
#include "zelk/native_player_edge/runtime.hpp"
#include "zelk/native_player_edge/session_services.hpp"
#include "zelk/native_player_edge/surface.hpp"
#include "zelk/webview_compositing/hole_arbiter.hpp"

namespace zelk::native_player {
namespace {

namespace edge = native_player_edge;

constexpr std::string_view kQueueLoadItemEvent = "plugin:playback-queue:load-item";

// Engine threads have no shell of their own: their events reach the actor through the app.
void hand_to_host(const shell::AppHandle& app, std::string_view name, std::string_view payload) {
  if (auto host = app.try_state<PlaybackHostState>()) host->ingest_native_event(name, payload);
}

// A payload given as a JSON string is taken as the text it carries.
std::string payload_text(const nlohmann::ordered_json& payload) {
  return payload.is_string() ? payload.get<std::string>() : payload.dump();
}

void listen_queue_load_item(const shell::AppHandle& app) {
  auto host = app.try_state<PlaybackHostState>();
  if (!host) return;
  app.listen(std::string(kQueueLoadItemEvent),
             [host = *host](const shell::Event& event) { on_queue_load_item(host, payload_text(event.payload)); });
}

void ensure_resting_background(const shell::AppHandle& app) {
  // The first arbiter stays when another part of the program managed one already.
  (void)app.manage(std::make_shared<webview_compositing::HoleArbiter>());
  if (auto arbiter = app.try_state<webview_compositing::HoleArbiter>())
    (void)arbiter->ensure_resting_background(app);
}

// The report reads the sessions made after it, so it holds them by a cell filled once at set-up.
std::shared_ptr<edge::CompositorDiagnostics> make_diagnostics(
    std::shared_ptr<std::weak_ptr<edge::EngineSessions>> sessions,
    std::function<nlohmann::ordered_json()> compositing_status) {
  edge::CompositorSources sources;
  sources.debug_snapshot = [sessions]() -> std::expected<edge::CompositorSnapshot, NativePlayerError> {
    auto live = sessions->lock();
    if (!live) return std::unexpected(NativePlayerError::engine("no active session"));
    auto taken = live->debug_snapshot();
    if (!taken) return std::unexpected(taken.error());
    return edge::CompositorSnapshot{std::move(taken->first), std::move(taken->second)};
  };
  sources.compositing_status = std::move(compositing_status);
  return std::make_shared<edge::CompositorDiagnostics>(std::move(sources));
}

std::expected<void, std::string> native_player_setup(const shell::AppHandle& app,
                                                     const NativePlayerPluginOptions& options) {
  auto trust = std::make_shared<edge::ServerTrustSlot>();
  auto services =
      options.session_services ? options.session_services(app, trust) : edge::default_session_services(app, trust);
  auto sessions_cell = std::make_shared<std::weak_ptr<edge::EngineSessions>>();
  auto diagnostics = make_diagnostics(sessions_cell, services.compositing.compositing_status);
  // The engine's automatic dumps and the diagnostics commands share the one switch.
  services.diagnostics.auto_compositor_dump = [diagnostics](std::string_view trigger) {
    diagnostics->auto_compositor_dump(trigger);
  };
  auto sessions = edge::EngineSessions::create(app, std::make_shared<edge::VideoSurfaces>(app), std::move(services));
  *sessions_cell = sessions;
  app.manage(std::make_shared<NativePlayerServices>(
      NativePlayerServices{.sessions = sessions, .trust = trust, .diagnostics = diagnostics}));

  auto host = spawn_playback_host(app, playback_host_actor(HostServices{.engine = host_engine_over(sessions),
                                                                         .trust = trust}));
  app.manage(std::make_shared<PlaybackHostState>(std::move(host)));
  listen_queue_load_item(app);

  (void)install_event_sink(app, hand_to_host);
  edge::log_panic_containment();

  edge::RouteWatcherServices watcher;
  // Weak: the watcher thread outlives every app of the process.
  watcher.has_active_session = [weak = std::weak_ptr(sessions)] {
    auto live = weak.lock();
    return live && live->has_active_session();
  };
  (void)edge::start_route_watcher(std::move(watcher));

  ensure_resting_background(app);
  return {};
}

// The actor's own sender would keep it waiting for ever; at teardown it ends after what is queued.
void shut_down_host(const shell::AppHandle& app) {
  if (auto host = app.try_state<PlaybackHostState>()) host->shut_down();
}

}  // namespace

shell::Plugin native_player_plugin_init(NativePlayerPluginOptions options) {
  return shell::PluginBuilder("native-player")
      .commands(native_player_commands())
      .setup([options = std::move(options)](const shell::AppHandle& app) { return native_player_setup(app, options); })
      .on_drop(shut_down_host)
      .build();
}

}  // namespace zelk::native_player
