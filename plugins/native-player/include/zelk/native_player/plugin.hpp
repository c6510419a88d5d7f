#pragma once
// The "native-player" shell plugin: its commands and its set-up.
//
// Set-up, once, in this order: the host actor and its `PlaybackHostState` in the app's state,
// the listener of "plugin:playback-queue:load-item", the engine's event sink, the panic
// containment line, the audio route watcher (once per process) and the web view's resting
// background. The commands reach the engine side through `NativePlayerServices`, also in
// the app's state.

#include <functional>
#include <memory>

#include "zelk/native_player_edge/diagnostics.hpp"
#include "zelk/native_player_edge/engine_session.hpp"
#include "zelk/native_player_edge/server_trust.hpp"
#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/plugin.hpp"

namespace zelk::native_player {

// The engine side as the commands use it; registered by set-up, every member set, before any
// command can run. `diagnostics` is the one holder of the automatic dump switch, so the
// sessions' `auto_compositor_dump` seam must reach this same object.
struct NativePlayerServices {
  std::shared_ptr<native_player_edge::EngineSessions> sessions;
  std::shared_ptr<native_player_edge::ServerTrustSlot> trust;
  std::shared_ptr<native_player_edge::CompositorDiagnostics> diagnostics;
};

// The plugin's 25 commands, in the invoke handler's order. Each reads its arguments before
// anything else and answers an error as `NativePlayerError`'s display text. The four that
// talk to the host actor (`PlaybackHostState`) wait for it on `core::BlockingPool`; the rest
// call the engine side on their own runtime task. The spectrum answer comes from the app's
// `render_engine::SpectrumStore` when one is managed, else it is the all-zero record.
[[nodiscard]] shell::CommandSet native_player_commands();

struct NativePlayerPluginOptions {
  // Unset: `native_player_edge::default_session_services` (the FFmpeg engine and the rest).
  std::function<native_player_edge::SessionServices(const shell::AppHandle&,
                                                    std::shared_ptr<native_player_edge::ServerTrustSlot>)>
      session_services;
};

[[nodiscard]] shell::Plugin native_player_plugin_init(NativePlayerPluginOptions options = {});

}  // namespace zelk::native_player
