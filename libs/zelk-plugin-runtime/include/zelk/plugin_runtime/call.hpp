#pragma once
// call_plugin_command: the one road into plugin code, shared by invocation
// (invoke.hpp) and dispatch (dispatch.hpp). Each caller turns the outcome
// into its own answer texts; what differs between them is the policy.
//
// Steps: the store is asked first on the blocking pool (and released); the
// registry is locked only to find the command and raise its plugin's
// in-flight count; no lock is held while plugin code runs. A synchronous
// handler runs on the registry's blocking pool; an asynchronous one is awaited,
// with `time_limit` unless it is marked long-running. Past the limit the call
// is not cancelled: a waiter keeps the in-flight count raised until it ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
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
// thread; blocking (the store writes files): callers in coroutines reach it
// through core::run_blocking.
class PluginStoreAccess {
 public:
  virtual ~PluginStoreAccess() = default;
  // None when the plugin may take commands; error: the lock's own text.
  [[nodiscard]] virtual std::expected<std::optional<InvocationRefusal>, std::string> invocation_block(
      std::string_view plugin_id) = 0;
  // The same answer without waiting: none when the store is busy (a save in
  // progress), so the caller asks invocation_block from the blocking pool.
  // Never blocks; any thread, runtime workers included.
  [[nodiscard]] virtual std::optional<std::expected<std::optional<InvocationRefusal>, std::string>>
  try_invocation_block(std::string_view /*plugin_id*/) {
    return std::nullopt;
  }
  // Quarantines the plugin with `last_error`. None when the lock is poisoned
  // (nothing written); otherwise the store's result.
  [[nodiscard]] virtual std::optional<std::expected<void, std::string>> quarantine(std::string_view plugin_id,
                                                                                   QuarantineCause cause,
                                                                                   std::string last_error) = 0;
};

// "Command not found: {} (plugin: {})"
[[nodiscard]] std::string command_not_found_text(std::string_view plugin_id, std::string_view command);

// Which warning a missing command logs.
enum class NotFoundLog : std::uint8_t {
  Silent,
  Invocation,  // "❓ Command '{}' not found — ..." (plugins::commands::invoke), with the loaded ids
  Dispatch,    // "❌ Command '{}' not found on plugin '{}'. ..." (plugins::registry::dispatch)
};

struct PluginCallPolicy {
  // Asked before the lookup; null: no check and no quarantine write.
  std::shared_ptr<PluginStoreAccess> store;
  // A store whose lock fails: the call ends with StoreLockFailed (true) or
  // the check is skipped (false).
  bool store_lock_error_ends_call = false;
  // For asynchronous commands not marked long-running; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // The app a panic or time-out is counted against (strikes.hpp, with the
  // registry's own counters); none: nothing is counted or logged for them.
  std::optional<shell::AppHandle> strikes_app;
  NotFoundLog not_found_log = NotFoundLog::Silent;
};

struct PluginCallOutcome {
  enum class Kind : std::uint8_t { Refused, StoreLockFailed, NotFound, Done, Failed, TimedOut };
  Kind kind = Kind::Done;
  std::optional<InvocationRefusal> refusal;  // Refused
  PluginCallResult result;                   // Done: the plugin's answer, error or panic
  std::string failure;                       // StoreLockFailed: the lock's text; Failed: the runtime's text
  std::uint64_t limit_ms = 0;                // TimedOut
};

// Looks up `command` of `plugin_id` and runs it under `policy` (see above).
// Any executor; the registry must outlive the call.
[[nodiscard]] boost::asio::awaitable<PluginCallOutcome> call_plugin_command(
    std::shared_ptr<SharedPluginRegistry> registry, std::string plugin_id, std::string command,
    nlohmann::ordered_json args, PluginCallPolicy policy);

// Runs a command already found (no store check, no lookup, no strikes). A
// time-out is only possible with `in_flight`, which the waiter then keeps.
[[nodiscard]] boost::asio::awaitable<PluginCallOutcome> run_plugin_command(
    std::shared_ptr<const PluginCommand> command, const nlohmann::ordered_json& args,
    boost::asio::any_io_executor blocking, std::optional<std::chrono::milliseconds> time_limit,
    std::shared_ptr<InFlightGuard> in_flight);

}  // namespace zelk::plugin_runtime
