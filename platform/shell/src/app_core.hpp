#pragma once
// The state shared by an App and its handles.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "main_loop.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/tray.hpp"

namespace zelk::shell {

using CommandHandler = std::variant<SyncCommand, AsyncCommand>;

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppCore(boost::asio::any_io_executor runtime, AppOptions options);

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Any thread.
  std::expected<void, std::string> emit(std::optional<std::string> target, std::string_view name,
                                        const nlohmann::ordered_json& payload);
  void invoke(InvokeRequest request, ReplyCallback on_reply);
  void request_exit(std::optional<int> code, bool restart);
  void on_window_event(WindowEvent event, bool last_window_gone);

  // Main thread.
  void deliver(const RunEvent& event);
  void handle_exit_request(std::optional<int> code, bool restart);

  // From ~App.
  void teardown();

  // --- Set once at construction; read from any thread. ---
  boost::asio::any_io_executor runtime;
  AppMetadata metadata;
  PathResolver paths;
  std::vector<WindowOptions> initial_windows;
  std::optional<Image> default_window_icon;
  WindowManager windows;
  TrayManager trays;
  MainLoop loop;
  std::atomic<std::thread::id> main_thread{};
  // None without permission tables; `authority_error` when its builder thread did not start.
  std::unique_ptr<RuntimeAuthority> authority;
  std::optional<std::string> authority_error;
  // Set once every set-up hook has run; until then asynchronous commands wait on the main
  // loop, as synchronous ones do, so none finds the state set-up registers missing.
  std::atomic<bool> set_up{false};

  // --- Guarded by `mutex`. ---
  // Lock order: `mutex` is always taken alone. It is never held while the window manager's or
  // the main loop's lock is taken, nor while any hook, handler, listener or sink runs.
  mutable std::mutex mutex;
  enum class Phase { Building, Running, Ended } phase = Phase::Building;
  bool torn_down = false;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::map<std::string, CommandHandler, std::less<>> commands;
  std::map<std::string, std::map<std::string, CommandHandler, std::less<>>, std::less<>> plugin_commands;
  std::vector<Plugin> plugins;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  CommandGate gate;
  SetupHook setup;
  struct Listener {
    ListenerId id;
    std::optional<std::string> event;  // none: every event
    EventHandler handler;
  };
  std::vector<Listener> listeners;
  std::vector<std::pair<SinkId, std::shared_ptr<InterfaceSink>>> sinks;
  std::uint64_t next_id = 1;

  // --- Main thread only, while `run` is on the stack (and in teardown, after it). ---
  std::vector<std::pair<std::string, RunEventHook>> run_hooks;
  RunEventHandler run_handler;
  bool exiting = false;
  RunOutcome outcome;
};

}  // namespace zelk::shell
