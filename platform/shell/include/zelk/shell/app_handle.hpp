#pragma once
// The application handle: what every part of the host holds to talk to the shell.
//
// Threads. The shell has one main thread, the thread that runs `App::run`; synchronous commands,
// run events, scheme requests and `run_on_main_thread` work run there, one at a time. The
// runtime (an Asio executor handed to the app) runs asynchronous commands and whatever the host
// spawns. An `AppHandle` is a cheap copy of a shared reference; every entry below may be called
// from any thread unless it says otherwise.
//
// Lifetime. Handles may outlive the `App`; once the app is destroyed, state lookups find
// nothing, events reach no sink and main-thread work is refused.

#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <typeindex>
#include <typeinfo>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "zelk/shell/events.hpp"
#include "zelk/shell/scheme.hpp"

namespace zelk::shell {

class WindowManager;
class TrayManager;
class NativeWebView;
class PathResolver;
struct WindowOptions;
struct Image;
struct InvokeRequest;
struct AppCore;

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// Called exactly once per invoke, on whichever thread finished the command.
using ReplyCallback = std::function<void(CommandResult)>;
// Main thread, with the native side of one window's web view; valid only during the call.
using WebViewCallback = std::function<void(NativeWebView&)>;

struct AppMetadata {
  std::string product_name = "Zelk";
  std::string identifier = "zelk";
  std::string version = "1.5.3";  // semantic version text
};

// The shell's text for a missing state, with and without the asking parameter's name.
std::string state_not_managed_text();
std::string state_not_managed_text(std::string_view field);

class AppHandle {
 public:
  // --- Managed state: one shared value per type. ---
  // Registers `value`; when the type is already managed the first value stays and this one is
  // released (false). A null pointer is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // nullptr when absent.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }
  // Error "state not managed" when absent.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state() const {
    if (auto value = try_state<T>()) return value;
    return std::unexpected(state_not_managed_text());
  }
  // Error "state not managed for field `{field}`" when absent.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view field) const {
    if (auto value = try_state<T>()) return value;
    return std::unexpected(state_not_managed_text(field));
  }

  // --- Events. ---
  // Host listeners first (on this thread), then every interface sink; fails on a bad name
  // (nothing is delivered) or with the first sink's delivery error.
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload = {}) const;
  std::expected<void, std::string> emit_to(std::string_view window_label, std::string_view event,
                                           const nlohmann::ordered_json& payload = {}) const;
  // Host listeners; handlers run on the emitting thread.
  ListenerId listen(std::string event, EventHandler handler) const;
  ListenerId listen_any(EventHandler handler) const;
  void unlisten(ListenerId id) const;
  // The app keeps the sink until it is removed or the app is destroyed.
  SinkId add_interface_sink(std::shared_ptr<InterfaceSink> sink) const;
  void remove_interface_sink(SinkId id) const;

  // --- Main thread. ---
  // Queues `work` for the main thread (work queued before `run` starts waits for it). Fails
  // once the loop has ended. Exceptions thrown by `work` are logged and dropped.
  std::expected<void, std::string> run_on_main_thread(std::function<void()> work) const;
  bool is_main_thread() const;
  // Debug builds: aborts, naming `entry`, when called off the main thread while the app runs
  // (before and after the run any thread may call). Release builds: nothing.
  void assert_main_thread(const char* entry) const;

  // --- Lifecycle. ---
  // Ends the run with `code`; hooks see ExitRequested with the code and cannot prevent it.
  void exit(int code) const;
  // Ends the run with code 0 and tells the caller of `run` to start the program again.
  void restart() const;
  // Delivers a Resumed run event (the headless stand-in for the system waking up).
  void notify_resumed() const;

  // --- Commands: the one entry every front end uses. ---
  // `on_reply` is called exactly once: on the main thread for synchronous commands, on the
  // runtime for asynchronous ones, on this thread for refusals decided at once.
  void invoke(InvokeRequest request, ReplyCallback on_reply) const;

  // --- Web views. ---
  // Hands `callback` to the main thread, where it runs with the web view of window `label`.
  // Fails at once when there is no such window or the loop has ended. When the window is
  // gone by the time the callback would run, the callback is destroyed unrun.
  std::expected<void, std::string> with_webview(std::string_view label, WebViewCallback callback) const;

  // --- Custom URI schemes. ---
  // Hands the request to the scheme's handler on the main thread; `on_response` gets the one
  // response (404 for an unregistered scheme, 500 if the handler drops it).
  void dispatch_scheme_request(std::string_view scheme, SchemeRequest request,
                               std::function<void(SchemeResponse)> on_response) const;
  std::future<SchemeResponse> dispatch_scheme_request(std::string_view scheme, SchemeRequest request) const;

  // --- Set once at construction. ---
  const AppMetadata& metadata() const;
  const PathResolver& paths() const;
  WindowManager& windows() const;
  TrayManager& trays() const;
  // The configured windows, as the app was built with them (the window list of its
  // configuration); server mode rebuilds "main" from here.
  const std::vector<WindowOptions>& window_configs() const;
  const std::optional<Image>& default_window_icon() const;
  boost::asio::any_io_executor runtime() const;

 private:
  friend class App;
  friend struct AppCore;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_state(std::type_index type) const;

  std::shared_ptr<AppCore> core_;
};

}  // namespace zelk::shell
