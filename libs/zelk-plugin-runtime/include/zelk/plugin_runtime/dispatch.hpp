#pragma once
// Plugin commands called by host code and by other plugins.
//
// Unlike invoke_plugin_command these catch no panic (a panicked command
// throws `PluginPanic` into the awaiting task), apply no time limit and count
// no strikes. They still ask the store first (a quarantined or disabled
// plugin is never called) and release the registry lock before the handler
// runs, so a command may itself dispatch, even to its own plugin.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/plugin_runtime/host_services.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::plugin_runtime {

// A panic of the called plugin command, carried to the caller's task.
class PluginPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one command with `args` written as compact JSON and parses the reply:
// a synchronous handler on `blocking`, an asynchronous one awaited. Errors:
// "Plugin returned invalid JSON: {}", the plugin's own error unchanged; a
// panic throws PluginPanic. Takes no lock.
[[nodiscard]] boost::asio::awaitable<PluginCommandOutcome> call_command_handler(
    std::shared_ptr<const PluginCommand> command, nlohmann::ordered_json args, boost::asio::any_io_executor blocking);

// Asks `store` (may be null), then finds the command under the registry lock,
// releases the lock and runs it. "Command not found: {} (plugin: {})" (with
// the warning that lists the plugin's commands), or the store's refusal text.
[[nodiscard]] boost::asio::awaitable<PluginCommandOutcome> dispatch_registry_command(
    std::shared_ptr<SharedPluginRegistry> registry, std::shared_ptr<PluginStoreAccess> store, std::string plugin_id,
    std::string command, nlohmann::ordered_json args);

// Finds the store's view in the app state when there is one (null otherwise).
using StoreAccessLookup = std::function<std::shared_ptr<PluginStoreAccess>(const shell::AppHandle&)>;

// The host's PluginDispatcher: the one installed in the dispatcher slot.
// Holds the registry and the app; any thread. The slot lives in every plugin
// context the registry holds, so the registry stays alive until the slot is
// emptied (at process end in the host).
class HostPluginDispatcher final : public PluginDispatcher {
 public:
  HostPluginDispatcher(std::shared_ptr<SharedPluginRegistry> registry, shell::AppHandle app,
                       StoreAccessLookup store_lookup);

  // Locks the registry (blocking) and lists every plugin whose metadata reads.
  [[nodiscard]] std::vector<PluginSummary> plugin_summaries() override;
  // Lazy; the store check (skipped on a poisoned store), the lookup, the call.
  [[nodiscard]] boost::asio::awaitable<PluginCommandOutcome> dispatch_command(std::string plugin_id,
                                                                              std::string command,
                                                                              nlohmann::ordered_json args) override;

 private:
  std::shared_ptr<SharedPluginRegistry> registry_;
  shell::AppHandle app_;
  StoreAccessLookup store_lookup_;
};

}  // namespace zelk::plugin_runtime
