#pragma once
// invoke_plugin_command: the interface's one road into plugin code.
//
// The store is asked first (and released), then the registry is locked only
// to find the command and raise its plugin's in-flight count; no lock is held
// while plugin code runs. A synchronous handler runs on the registry's
// blocking pool; an asynchronous one marked long-running is awaited without a
// limit; any other asynchronous one gets `Timings::invoke_limit`, after which
// the caller is answered with the time-out record while a waiter keeps the
// in-flight count raised until the plugin's call really ends. Panics and
// time-outs count strikes (strikes.hpp).
//
// The answer is the JSON value of the command, or a text: the compact JSON of
// a `PluginCommandError` (not-found, blocked, panic, timeout, lock, unknown),
// or a plain text ("Plugin returned invalid JSON: {}", a plugin error's text).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_runtime/strikes.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

// Why the store refuses a plugin's commands.
struct InvocationRefusal {
  plugin_api::BlockReason reason = plugin_api::BlockReason::Failed;
  std::string message;  // "Plugin '{}' is quarantined", ...
  bool operator==(const InvocationRefusal&) const = default;
};

// What invocation, dispatch and strikes need of the plugin store; the host
// implements it over its store (this library does not depend on the store).
// Each call takes the store's lock and releases it before returning. Any
// thread; blocking (the store writes files).
class PluginStoreAccess {
 public:
  virtual ~PluginStoreAccess() = default;
  // None when the plugin may take commands; error: the lock's own text.
  [[nodiscard]] virtual std::expected<std::optional<InvocationRefusal>, std::string> invocation_block(
      std::string_view plugin_id) = 0;
  // Quarantines the plugin with `last_error`. None when the lock is poisoned
  // (nothing written); otherwise the store's result.
  [[nodiscard]] virtual std::optional<std::expected<void, std::string>> quarantine(std::string_view plugin_id,
                                                                                   QuarantineCause cause,
                                                                                   std::string last_error) = 0;
};

using InvokeAnswer = std::expected<nlohmann::ordered_json, std::string>;

// Runs one plugin command for the interface (see above). `store` may be null:
// no store check and no store write. Any executor of the app's runtime; the
// registry and the app must outlive the call (a time-out waiter keeps what it
// needs).
[[nodiscard]] boost::asio::awaitable<InvokeAnswer> invoke_plugin_command(
    std::shared_ptr<SharedPluginRegistry> registry, std::shared_ptr<PluginStoreAccess> store, shell::AppHandle app,
    std::string plugin_id, std::string command, nlohmann::ordered_json args);

// The answer text of a command error record (compact JSON, or its display
// text should writing fail).
[[nodiscard]] std::string command_error_answer(const plugin_api::PluginCommandError& error);

// A list in debug form: ["a", "b"].
[[nodiscard]] std::string debug_list(const std::vector<std::string>& items);

}  // namespace zelk::plugin_runtime
