/*
 * Builds the shell app from the generated configuration context, adds the plugin table's rows in
 * order, then the set-up step, the app commands and the pin URI scheme, optionally starts the
 * stdio bridge, and runs the event loop on the calling thread. Every run event goes first to the
 * window-event listener and then to the lifecycle handler. A set-up failure is saved in a shared
 * slot by the set-up closure and, once run returns a failure, becomes a panic rather than a
 * returned error.
 */
#include "app_builder.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app_lifecycle.hpp"
#include "auth_session/plugin.hpp"
#include "client/pin_scheme.hpp"
#include "commands/dispatcher.hpp"
#include "config/generated_context.hpp"
#include "logging/log_sink.hpp"
#include "panic/panic_hook.hpp"
#include "server_mode/server_mode.hpp"
#include "single_instance/single_instance.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/native_player/plugin.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/playback_queue_plugin/plugin.hpp"
#include "zelk/shell/deep_link.hpp"
#include "zelk/shell/stdio_bridge.hpp"

namespace zelk::host {
namespace {

// Under the stdio bridge both the web view and the stdout log targets are off, so stdout carries
// only bridge traffic.
shell::Plugin build_log_plugin(const PluginBuildContext& context) {
  return make_log_plugin(LogTargets{.webview = !context.stdio_bridge, .console_stdout = !context.stdio_bridge});
}

shell::Plugin build_single_instance_plugin(const PluginBuildContext& context) {
  return make_host_single_instance_plugin(context.args);
}

shell::Plugin build_deep_link_plugin(const PluginBuildContext& context) {
  return shell::make_deep_link_plugin(shell::DeepLinkConfig{.schemes = {"zelk"}, .launch_args = context.args});
}

// The order of rows is the order in which build_app adds the plugins; rows whose build is null are
// skipped, so their names only hold the place.
constexpr std::array<ShellPluginSlot, 15> kShellPlugins{{
    {"single-instance", build_single_instance_plugin},  // hands a second launch to the running instance
    {"log", build_log_plugin},
    {"opener", nullptr},
    {"deep-link", build_deep_link_plugin},
    {"http", nullptr},
    {"dialog", nullptr},
    {"process", nullptr},
    {"auth-session", [](const PluginBuildContext&) { return build_auth_session_plugin(); }},
    {"store", nullptr},
    {"playback-queue", [](const PluginBuildContext&) { return playback_queue_plugin::build_playback_queue_plugin(); }},
    {"native-player", [](const PluginBuildContext&) { return native_player::native_player_plugin_init(); }},
    {"native-render", nullptr},
    {"oauth", nullptr},
    {"updater", nullptr},
    {"global-shortcut", nullptr},
}};

core::Logger builder_log() { return core::logger("Zelk::app_builder"); }

// The Ready warning appears only when a window was wanted (not headless); every event then reaches
// both handlers, and each ignores kinds it does not handle.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event, bool headless) {
  if (std::holds_alternative<shell::Ready>(event) && !headless)
    builder_log()->warn("this build has no desktop window backend yet; running headless");
  handle_window_event(app, event);
  handle_run_event(app, event);
}

}  // namespace

// The span views the namespace-scope constexpr array, so it stays valid for the whole program.
std::span<const ShellPluginSlot> shell_plugin_table() { return kShellPlugins; }

void handle_window_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  const auto* window = std::get_if<shell::WindowEvent>(&event);
  if (window == nullptr || window->label != "main") return;
  const auto* close = std::get_if<shell::CloseRequested>(&window->kind);
  // Only a CloseRequested of the "main" window is looked at, and the close is held back only when
  // enter_server_mode returns true; other windows close normally.
  if (close != nullptr && enter_server_mode(app)) close->prevent_close();
}

std::expected<shell::RunOutcome, std::string> build_app(os::Runtime& runtime, BuildOptions options) {
  // The context supplies the product name, version, windows, icon, authority builder and local
  // origins used below.
  auto context = create_context_on_large_stack();
  shell::AppOptions app_options;
  // The designated initialiser reads the default identifier before the assignment overwrites
  // metadata, so the shell's default identifier is kept.
  app_options.metadata = shell::AppMetadata{.product_name = context.config.product_name,
                                            .identifier = app_options.metadata.identifier,
                                            .version = context.config.version};
  app_options.windows.clear();  // the configuration's windows replace the shell's default one
  // Configured windows without create set are left out and not opened at start.
  for (const auto& window : context.config.windows)
    if (window.create) app_options.windows.push_back(window.window_options());
  app_options.default_window_icon =
      shell::Image{kIconSide, kIconSide, {context.default_window_icon.begin(), context.default_window_icon.end()}};
  app_options.environment = std::move(options.environment);
  // The shell runs the tables' builder on its own thread; the first command check waits for it.
  app_options.authority_builder = std::move(context.runtime_authority);
  app_options.local_origins = local_origins(context);
  shell::App app(runtime.executor(), std::move(app_options));

  // One context is shared by every builder in the table.
  const PluginBuildContext plugin_context{.stdio_bridge = options.stdio_bridge, .args = options.setup.args};
  for (const auto& slot : kShellPlugins) {
    // At the global-shortcut row this logs the deep-link message once, if the deep-link row has a
    // builder; since deep-link comes earlier in the table, it is already added by then.
    if (slot.name == "global-shortcut") {
      const bool has_deep_link = std::ranges::any_of(
          kShellPlugins, [](const ShellPluginSlot& s) { return s.name == "deep-link" && s.build != nullptr; });
      if (has_deep_link) builder_log()->info("🔗 Deep link plugin initialized");
    }
    if (slot.build == nullptr) continue;
    // The first plugin that fails to add ends the build with its error; later rows are not added.
    if (auto added = app.add_plugin(slot.build(plugin_context)); !added) return std::unexpected(added.error());
  }

  // The slot is shared between this function and the set-up closure, so the error the closure
  // saves can still be read after run returns.
  auto setup_error = std::make_shared<std::optional<std::string>>();
  options.setup.headless = options.headless;
  // The set-up context is moved into a shared pointer so the copyable closure can hold it without
  // copying its arguments.
  auto setup_context = std::make_shared<SetupContext>(std::move(options.setup));
  (void)app.set_setup([setup_error, setup_context](const shell::AppHandle& handle) {
    auto done = setup_app(handle, *setup_context);
    // The error text is saved and still returned, so the shell sees the failure too.
    if (!done) *setup_error = done.error();
    return done;
  });
  if (auto added = app.add_commands(commands::app_commands()); !added) return std::unexpected(added.error());
  if (auto added = app.register_uri_scheme_async(std::string(kPinScheme), handle_pin_protocol); !added)
    return std::unexpected(added.error());

  std::unique_ptr<shell::StdioBridge> bridge;
  // The bridge starts after plugins, commands and scheme are registered but before the loop runs;
  // a failed start ends the build with its error.
  if (options.stdio_bridge) {
    auto started = shell::StdioBridge::start(app.handle());
    if (!started) return std::unexpected(started.error());
    bridge = std::move(*started);
  }

  const bool headless = options.headless;
  auto result = app.run([headless](const shell::AppHandle& handle, const shell::RunEvent& event) {
    on_run_event(handle, event, headless);
  });
  // The bridge is destroyed once the loop has ended, before the set-up error is checked.
  bridge.reset();
  // Only a failed run with a saved set-up error panics; any other failure is returned as is.
  if (!result && setup_error->has_value())
    zelk::panic(fmt::format("Failed to setup app: error encountered during setup hook: {}", **setup_error));
  return result;
}

}  // namespace zelk::host
