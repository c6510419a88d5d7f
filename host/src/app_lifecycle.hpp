#pragma once
// The app's run-event handler: decides whether an exit request is refused (the app stays in the
// tray) and otherwise stops native playback and shuts the plugins down, bounded, before the
// shell goes on with the exit. It reads `ServerModeState` and `ShutdownHooks` from the
// application state; either may be absent.

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/run_event.hpp"

namespace zelk::host {

// Install as the shell's run-event handler (it has the `RunEventHandler` shape). Main thread.
// Blocks for at most the playback stop wait plus the plugin shutdown wait.
void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace zelk::host
