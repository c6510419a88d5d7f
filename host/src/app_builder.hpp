#pragma once
// The application builder: registers the shell's plugins in their fixed order, attaches the
// set-up step and the command dispatcher, builds the app and runs its event loop on the
// calling thread (the main thread).

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "initialize.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/plugin.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {

// What a plugin builder may depend on.
struct PluginBuildContext {
  bool stdio_bridge = false;
  std::vector<std::string> args;  // the process command line
};

// One row of the plugin table. `build` is null while that plugin does not exist yet; each
// plugin registers itself by filling in its row.
struct ShellPluginSlot {
  std::string_view name;
  shell::Plugin (*build)(const PluginBuildContext&);
};

// Every shell plugin in registration order, the single-instance guard first and the log sink
// second. Immutable.
[[nodiscard]] std::span<const ShellPluginSlot> shell_plugin_table();

// The window-event listener: a close request of "main" goes to server mode, which may refuse
// it. Main thread, for every run event (others are ignored).
void handle_window_event(const shell::AppHandle& app, const shell::RunEvent& event);

struct BuildOptions {
  bool headless = true;
  bool stdio_bridge = false;  // serve commands and events over standard input and output
  SetupContext setup{};
  // Tests swap the process environment for the path resolver.
  shell::EnvLookup environment{};
};

// Builds and runs the app; returns when its event loop has ended, with the exit code asked
// for, or with the build failure's text. A failed set-up step is a panic: the panic hook runs
// and the process ends. Main thread.
[[nodiscard]] std::expected<shell::RunOutcome, std::string> build_app(os::Runtime& runtime, BuildOptions options);

}  // namespace zelk::host
