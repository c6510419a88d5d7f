/*
 * Serves dispatcher calls by routing them through call_plugin_command, or through
 * run_plugin_command for a handler already in hand. Each outcome is then mapped to a parsed JSON
 * value or a PluginError. Panics are not folded into errors but rethrown as PluginPanic.
 * HostPluginDispatcher also lists summaries of the loaded plugins from the registry.
 */
#include "zelk/plugin_runtime/dispatch.hpp"

#include <fmt/format.h>

#include "zelk/core/json/parser.hpp"
#include "zelk/plugin_runtime/call.hpp"

namespace zelk::plugin_runtime {
namespace {

namespace api = plugin_api;

api::PluginError message_error(std::string text) { return api::PluginError::from_message(std::move(text)); }

// A panicked failure is thrown as PluginPanic, and any other failure becomes its PluginError. A
// successful reply must parse as JSON; otherwise it becomes a message error quoting the parser.
PluginCommandOutcome parse_reply(PluginCallResult result) {
  if (!result) {
    if (result.error().panicked()) {
      throw PluginPanic(result.error().message);
    }
    return std::unexpected(result.error().as_plugin_error());
  }
  auto parsed = core::json::parse_ordered(*result);
  if (parsed) return std::move(*parsed);
  return std::unexpected(message_error(fmt::format("Plugin returned invalid JSON: {}", parsed.error())));
}

// Neither dispatch path has a time limit, so an outcome is never TimedOut.
PluginCommandOutcome dispatch_answer(PluginCallOutcome outcome, std::string_view plugin_id, std::string_view command) {
  using Kind = PluginCallOutcome::Kind;
  switch (outcome.kind) {
    // call_plugin_command sets refusal whenever it returns the Refused kind.
    case Kind::Refused: return std::unexpected(message_error(std::move(outcome.refusal->message)));
    case Kind::NotFound: return std::unexpected(message_error(command_not_found_text(plugin_id, command)));
    case Kind::Done: return parse_reply(std::move(outcome.result));
    case Kind::StoreLockFailed:
    case Kind::Failed:
    case Kind::TimedOut: break;
  }
  // Each remaining kind carries its text in failure.
  return std::unexpected(message_error(std::move(outcome.failure)));
}

// A store that cannot be locked is not asked (the check is skipped).
PluginCallPolicy dispatch_policy(std::shared_ptr<PluginStoreAccess> store, NotFoundLog not_found_log) {
  PluginCallPolicy policy;
  policy.store = std::move(store);
  policy.not_found_log = not_found_log;
  return policy;
}

}  // namespace

boost::asio::awaitable<PluginCommandOutcome> call_command_handler(std::shared_ptr<const PluginCommand> command,
                                                                  nlohmann::ordered_json args,
                                                                  boost::asio::any_io_executor blocking) {
  // The name is copied before the command pointer is moved into the call. The plugin id is left
  // empty because a bare handler has none.
  const auto name = command->name;
  auto outcome = co_await run_plugin_command(std::move(command), args, std::move(blocking), std::nullopt, nullptr);
  co_return dispatch_answer(std::move(outcome), {}, name);
}

boost::asio::awaitable<PluginCommandOutcome> dispatch_registry_command(std::shared_ptr<SharedPluginRegistry> registry,
                                                                       std::shared_ptr<PluginStoreAccess> store,
                                                                       std::string plugin_id, std::string command,
                                                                       nlohmann::ordered_json args) {
  auto outcome = co_await call_plugin_command(registry, plugin_id, command, std::move(args),
                                              dispatch_policy(std::move(store), NotFoundLog::Dispatch));
  co_return dispatch_answer(std::move(outcome), plugin_id, command);
}

HostPluginDispatcher::HostPluginDispatcher(std::shared_ptr<SharedPluginRegistry> registry, shell::AppHandle app,
                                           StoreAccessLookup store_lookup)
    : registry_(std::move(registry)), app_(std::move(app)), store_lookup_(std::move(store_lookup)) {}

std::vector<PluginSummary> HostPluginDispatcher::plugin_summaries() {
  std::vector<PluginSummary> out;
  auto locked = registry_->lock_blocking();
  for (const auto& [id, entry] : locked->plugins()) {
    // Entries without loaded metadata are left out of the summaries.
    if (auto metadata = locked->loaded_plugin_metadata(id)) {
      out.push_back(PluginSummary{metadata->id, metadata->name, metadata->version, metadata->capabilities});
    }
  }
  return out;
}

boost::asio::awaitable<PluginCommandOutcome> HostPluginDispatcher::dispatch_command(std::string plugin_id,
                                                                                    std::string command,
                                                                                    nlohmann::ordered_json args) {
  // The store is looked up on each call; without a lookup function, the invocation check is
  // skipped.
  auto store = store_lookup_ ? store_lookup_(app_) : nullptr;
  // Silent mode: a missing command here is reported only through the returned error.
  auto outcome = co_await call_plugin_command(registry_, plugin_id, command, std::move(args),
                                              dispatch_policy(std::move(store), NotFoundLog::Silent));
  co_return dispatch_answer(std::move(outcome), plugin_id, command);
}

}  // namespace zelk::plugin_runtime
