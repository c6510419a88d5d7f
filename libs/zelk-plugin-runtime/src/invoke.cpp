/*
 * Runs one plugin command for an invocation and turns every outcome into either parsed JSON or an
 * error string. invoke_plugin_command builds a call policy from the store, the registry's invoke
 * time limit and the app, then awaits call_plugin_command. Each outcome kind is mapped to a
 * PluginCommandError, which command_error_answer serializes. A finished call goes through
 * answer_from_result, which parses the plugin's text strictly and keeps plugin errors apart from
 * panics.
 */
#include "zelk/plugin_runtime/invoke.hpp"

#include <fmt/format.h>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_runtime/call.hpp"

namespace zelk::plugin_runtime {

namespace api = plugin_api;

namespace {

const core::Logger& invoke_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::invoke"));
  return log;
}

InvokeAnswer answer_from_result(const PluginCallResult& result, std::string_view plugin_id) {
  if (result) {
    // The strict parser's texts ("expected value at line 1 column 1") are the ones the
    // interface knows.
    auto parsed = core::json::parse_ordered(*result);
    // E.g. a plugin that returns the bare text ok fails parsing and yields "Plugin returned
    // invalid JSON:" followed by the parser's message.
    if (!parsed) return std::unexpected(fmt::format("Plugin returned invalid JSON: {}", parsed.error()));
    return std::move(*parsed);
  }
  const auto& failure = result.error();
  if (!failure.panicked()) {
    // Failures that are not panics are returned as plain plugin error text, not as a JSON error
    // object.
    return std::unexpected(api::plugin_error_text(failure.as_plugin_error()));
  }
  // Logged and counted by call_plugin_command.
  return std::unexpected(command_error_answer(
      api::PluginCommandError::panic(fmt::format("Plugin '{}' panicked: {}", plugin_id, failure.message))));
}

}  // namespace

std::string command_error_answer(const api::PluginCommandError& error) {
  try {
    return error.to_json_text();
  } catch (...) {
    // If serializing to JSON throws, the plain text of the error is used instead.
    return error.text();
  }
}

boost::asio::awaitable<InvokeAnswer> invoke_plugin_command(std::shared_ptr<SharedPluginRegistry> registry,
                                                           std::shared_ptr<PluginStoreAccess> store,
                                                           shell::AppHandle app, std::string plugin_id,
                                                           std::string command, nlohmann::ordered_json args) {
  invoke_log()->debug("🔌 Invoking plugin command: plugin:{}:{}", plugin_id, command);

  PluginCallPolicy policy;
  policy.store = std::move(store);
  // With this set, a failure to lock the store ends the call, and it arrives below as
  // StoreLockFailed.
  policy.store_lock_error_ends_call = true;
  policy.time_limit = registry->timings().invoke_limit;
  policy.strikes_app = app;
  policy.not_found_log = NotFoundLog::Invocation;
  auto outcome = co_await call_plugin_command(registry, plugin_id, command, std::move(args), std::move(policy));

  using Kind = PluginCallOutcome::Kind;
  switch (outcome.kind) {
    case Kind::StoreLockFailed:
      co_return std::unexpected(command_error_answer(
          api::PluginCommandError::lock(fmt::format("Failed to lock registry: {}", outcome.failure))));
    case Kind::Refused:
      co_return std::unexpected(command_error_answer(
          api::PluginCommandError::blocked(outcome.refusal->message, outcome.refusal->reason, plugin_id)));
    case Kind::NotFound:
      co_return std::unexpected(
          command_error_answer(api::PluginCommandError::not_found(command_not_found_text(plugin_id, command))));
    case Kind::Done: co_return answer_from_result(outcome.result, plugin_id);
    case Kind::Failed:
      invoke_log()->error("plugin '{}:{}' join failed: {}", plugin_id, command, outcome.failure);
      co_return std::unexpected(command_error_answer(api::PluginCommandError::unknown(
          fmt::format("Plugin '{}' command '{}' failed: {}", plugin_id, command, outcome.failure))));
    // TimedOut breaks out of the switch, and the timeout answer follows it. The limit appears both
    // in the text and as a field, e.g. "timed out after 5000ms" with 5000.
    case Kind::TimedOut: break;
  }
  co_return std::unexpected(command_error_answer(api::PluginCommandError::timeout(
      fmt::format("Plugin '{}' command '{}' timed out after {}ms", plugin_id, command, outcome.limit_ms),
      outcome.limit_ms)));
}

}  // namespace zelk::plugin_runtime
