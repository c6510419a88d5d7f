#pragma once
// The application shell's owner object.
//
// Build an `App` with the runtime's executor, register commands, plugins, schemes and the
// command gate, then call `run` on the thread that is to be the main thread. `run` creates the
// configured windows, runs the plugins' set-up hooks and the app's own set-up (in that order),
// delivers Ready, and serves the main-thread loop until an exit goes ahead; it then delivers
// Exit and returns. Registration is refused once `run` has started. Destroy the `App` only
// after `run` has returned (or was never called): destruction calls the plugins' drop hooks
// and releases all state, listeners and sinks, which breaks cycles through held handles.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/authority.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/paths.hpp"
#include "zelk/shell/plugin.hpp"
#include "zelk/shell/run_event.hpp"
#include "zelk/shell/scheme.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::shell {

struct AppOptions {
  AppMetadata metadata{};
  // Created on the main thread when `run` starts, before any set-up hook.
  std::vector<WindowOptions> windows{WindowOptions{}};
  // The configured default window icon (also the tray's image); none when there is none.
  std::optional<Image> default_window_icon{};
  // Environment for the path resolver; the process environment when empty.
  EnvLookup environment{};
  // Builds the permission tables; the app runs it once on its own thread, and every call
  // (application commands included) passes the runtime authority made from its result.
  // None: no permission tables, every call passes (the command gate below still applies).
  AuthorityBuilder authority_builder{};
  // The pages that count as the application's own.
  LocalOrigins local_origins{};
};

struct RunOutcome {
  int exit_code = 0;
  bool restart = false;  // the caller should start the program again
};

// Main thread, after the plugins' hooks.
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
// Main thread; answer through the responder (from any thread, at any time).
using SchemeHandler = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;
// Consulted for plugin commands only, after the runtime authority, on the invoking thread; an
// error is the reply.
using CommandGate =
    std::function<std::expected<void, std::string>(std::string_view window, std::string_view plugin,
                                                   std::string_view command)>;

class App {
 public:
  // `runtime` runs asynchronous commands; it must outlive the app's use of it.
  explicit App(boost::asio::any_io_executor runtime, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const;

  // Before `run`, from the constructing thread. Duplicate names are refused.
  std::expected<void, std::string> add_commands(CommandSet commands);
  std::expected<void, std::string> add_plugin(Plugin plugin);
  std::expected<void, std::string> register_uri_scheme_async(std::string scheme, SchemeHandler handler);
  // The app's own set-up step, run after the plugins' set-up hooks.
  std::expected<void, std::string> set_setup(SetupHook setup);
  // Any time; the default gate allows everything.
  void set_command_gate(CommandGate gate);

  // Runs the main-thread loop on the calling thread until the app exits. Fails (without
  // running the loop) when called twice, when the permission tables' builder thread could not
  // be started, or when set-up fails, with the failure's text.
  std::expected<RunOutcome, std::string> run(RunEventHandler handler = {});

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace zelk::shell
