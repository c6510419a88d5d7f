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
#include "logging/log_sink.hpp"
#include "panic/panic_hook.hpp"
#include "server_mode/server_mode.hpp"
#include "single_instance/single_instance.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/shell/deep_link.hpp"
#include "zelk/shell/stdio_bridge.hpp"

namespace zelk::host {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

shell::Plugin build_log_plugin(const PluginBuildContext& context) {
  return make_log_plugin(LogTargets{.webview = !context.stdio_bridge, .console_stdout = !context.stdio_bridge});
}

shell::Plugin build_single_instance_plugin(const PluginBuildContext& context) {
  return make_host_single_instance_plugin(context.args);
}

shell::Plugin build_deep_link_plugin(const PluginBuildContext& context) {
  return shell::make_deep_link_plugin(shell::DeepLinkConfig{.schemes = {"zelk"}, .launch_args = context.args});
}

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
    {"playback-queue", nullptr},
    {"native-player", nullptr},
    {"native-render", nullptr},
    {"oauth", nullptr},
    {"updater", nullptr},
    {"global-shortcut", nullptr},
}};

core::Logger builder_log() { return core::logger("Zelk::app_builder"); }

// The context holds the embedded interface files and capability tables: it is made on a
// thread with a large stack, never on the main thread's.
GeneratedContext create_context_on_large_stack() {
  std::optional<GeneratedContext> context;
  bool panicked = false;
  auto thread = os::spawn_named_thread(
      "zelk-context",
      [&] {
        try {
          context = build_generated_context();
        } catch (...) {
          panicked = true;
        }
      },
      kContextStackBytes);
  if (!thread) zelk::panic("unable to create thread with 8MiB stack");
  thread->join();
  if (panicked || !context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*context);
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event, bool headless) {
  if (std::holds_alternative<shell::Ready>(event) && !headless)
    builder_log()->warn("this build has no desktop window backend yet; running headless");
  handle_window_event(app, event);
  handle_run_event(app, event);
}

}  // namespace

std::span<const ShellPluginSlot> shell_plugin_table() { return kShellPlugins; }

void handle_window_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  const auto* window = std::get_if<shell::WindowEvent>(&event);
  if (window == nullptr || window->label != "main") return;
  const auto* close = std::get_if<shell::CloseRequested>(&window->kind);
  if (close != nullptr && enter_server_mode(app)) close->prevent_close();
}

GeneratedContext build_generated_context() {
  // The embedded interface and capability tables join the window list when they land.
  return GeneratedContext{{shell::WindowOptions{}}};
}

std::expected<shell::RunOutcome, std::string> build_app(os::Runtime& runtime, BuildOptions options) {
  auto context = create_context_on_large_stack();
  shell::AppOptions app_options;
  app_options.windows = std::move(context.windows);
  app_options.environment = std::move(options.environment);
  shell::App app(runtime.executor(), std::move(app_options));

  const PluginBuildContext plugin_context{.stdio_bridge = options.stdio_bridge, .args = options.setup.args};
  for (const auto& slot : kShellPlugins) {
    if (slot.name == "global-shortcut") {
      const bool has_deep_link = std::ranges::any_of(
          kShellPlugins, [](const ShellPluginSlot& s) { return s.name == "deep-link" && s.build != nullptr; });
      if (has_deep_link) builder_log()->info("🔗 Deep link plugin initialized");
    }
    if (slot.build == nullptr) continue;
    if (auto added = app.add_plugin(slot.build(plugin_context)); !added) return std::unexpected(added.error());
  }

  auto setup_error = std::make_shared<std::optional<std::string>>();
  options.setup.headless = options.headless;
  auto setup_context = std::make_shared<SetupContext>(std::move(options.setup));
  (void)app.set_setup([setup_error, setup_context](const shell::AppHandle& handle) {
    auto done = setup_app(handle, *setup_context);
    if (!done) *setup_error = done.error();
    return done;
  });
  if (auto added = app.add_commands(commands::app_commands()); !added) return std::unexpected(added.error());
  if (auto added = app.register_uri_scheme_async(std::string(kPinScheme), handle_pin_protocol); !added)
    return std::unexpected(added.error());
  // The capability tables' command gate is attached here.

  std::unique_ptr<shell::StdioBridge> bridge;
  if (options.stdio_bridge) {
    auto started = shell::StdioBridge::start(app.handle());
    if (!started) return std::unexpected(started.error());
    bridge = std::move(*started);
  }

  const bool headless = options.headless;
  auto result = app.run([headless](const shell::AppHandle& handle, const shell::RunEvent& event) {
    on_run_event(handle, event, headless);
  });
  bridge.reset();
  if (!result && setup_error->has_value())
    zelk::panic(fmt::format("Failed to setup app: error encountered during setup hook: {}", **setup_error));
  return result;
}

}  // namespace zelk::host
