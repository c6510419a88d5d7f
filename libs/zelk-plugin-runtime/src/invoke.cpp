#include "zelk/plugin_runtime/invoke.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "invoke_calls.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::plugin_runtime {

namespace api = plugin_api;

namespace detail {

PluginCallResult call_sync_catching(const PluginCommand& command, std::string_view args) noexcept {
  try {
    if (!command.sync) {
      return std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Message,
                                               fmt::format("command '{}' is not synchronous", command.name)});
    }
    return command.sync(args);
  } catch (...) {
    return std::unexpected(
        PluginCallFailure{PluginCallFailure::Kind::Panicked, panic_payload_message(std::current_exception())});
  }
}

core::OneShotReceiver<PluginCallResult> start_async_catching(const PluginCommand& command, std::string_view args) {
  auto [tx, rx] = core::make_oneshot<PluginCallResult>();
  // The completion handler must be copyable; the sender is not.
  auto sender = std::make_shared<core::OneShotSender<PluginCallResult>>(std::move(tx));
  try {
    if (!command.start) {
      sender->send(std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Message,
                                                     fmt::format("command '{}' is not asynchronous", command.name)}));
    } else {
      (void)command.start(args, [sender](PluginCallResult result) { sender->send(std::move(result)); });
    }
  } catch (...) {
    sender->send(std::unexpected(
        PluginCallFailure{PluginCallFailure::Kind::Panicked, panic_payload_message(std::current_exception())}));
  }
  return std::move(rx);
}

std::string args_text(const nlohmann::ordered_json& args) {
  return args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace detail

namespace {

const core::Logger& invoke_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::invoke"));
  return log;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// How the plugin's part of an invocation ended.
struct CallOutcome {
  enum class Kind : std::uint8_t { Done, Failed, TimedOut };
  Kind kind = Kind::Done;
  PluginCallResult result;  // Done
  std::string failure;      // Failed: the runtime's description
};

InvokeAnswer answer_from_result(const PluginCallResult& result, std::string_view plugin_id, std::string_view command,
                                const std::shared_ptr<SharedPluginRegistry>& registry, PluginStoreAccess* store,
                                const shell::AppHandle& app) {
  if (result) {
    // The strict parser's texts ("expected value at line 1 column 1") are the ones the
    // interface knows.
    auto parsed = core::json::parse_ordered(*result);
    if (!parsed) return std::unexpected(fmt::format("Plugin returned invalid JSON: {}", parsed.error()));
    return std::move(*parsed);
  }
  const auto& failure = result.error();
  if (!failure.panicked()) {
    return std::unexpected(api::plugin_error_text(failure.as_plugin_error()));
  }
  invoke_log()->error("plugin '{}:{}' panicked: {}", plugin_id, command, failure.message);
  record_panic_strike(registry, store, app, plugin_id, failure.message);
  return std::unexpected(command_error_answer(
      api::PluginCommandError::panic(fmt::format("Plugin '{}' panicked: {}", plugin_id, failure.message))));
}

// Awaits the plugin's result after the limit passed, then lets the guard go.
boost::asio::awaitable<void> wait_out(core::OneShotReceiver<PluginCallResult> pending,
                                      std::shared_ptr<InFlightGuard> guard) {
  try {
    (void)co_await pending.receive();
  } catch (...) {
  }
  guard.reset();
}

}  // namespace

std::string command_error_answer(const api::PluginCommandError& error) {
  try {
    return error.to_json_text();
  } catch (...) {
    return error.text();
  }
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += "]";
  return out;
}

boost::asio::awaitable<InvokeAnswer> invoke_plugin_command(std::shared_ptr<SharedPluginRegistry> registry,
                                                           std::shared_ptr<PluginStoreAccess> store,
                                                           shell::AppHandle app, std::string plugin_id,
                                                           std::string command, nlohmann::ordered_json args) {
  invoke_log()->debug("🔌 Invoking plugin command: plugin:{}:{}", plugin_id, command);

  // The store is asked and released before the registry is touched.
  if (store) {
    auto block = store->invocation_block(plugin_id);
    if (!block) {
      co_return std::unexpected(
          command_error_answer(api::PluginCommandError::lock(fmt::format("Failed to lock registry: {}", block.error()))));
    }
    if (*block) {
      co_return std::unexpected(
          command_error_answer(api::PluginCommandError::blocked((*block)->message, (*block)->reason, plugin_id)));
    }
  }

  std::shared_ptr<InFlightGuard> guard;
  {
    auto locked = co_await registry->lock();
    auto acquired = locked->acquire_plugin_command(plugin_id, command);
    if (!acquired) {
      const auto ids = locked->loaded_plugin_ids();
      const auto names = locked->registered_command_names(plugin_id);
      if (!names.empty()) {
        invoke_log()->warn("❓ Command '{}' not found — plugin '{}' is loaded with {} other command(s): {}", command,
                           plugin_id, names.size(), debug_list(names));
      } else {
        invoke_log()->warn("❓ Command '{}' not found — plugin '{}' not loaded. Loaded plugins: {}", command,
                           plugin_id, debug_list(ids));
      }
      locked.unlock();
      co_return std::unexpected(command_error_answer(
          api::PluginCommandError::not_found(fmt::format("Command not found: {} (plugin: {})", command, plugin_id))));
    }
    guard = std::make_shared<InFlightGuard>(std::move(*acquired));
  }
  // No lock of the plugin system is held from here on.

  const auto input = detail::args_text(args);
  const auto handler = guard->shared_command();
  const auto limit = registry->timings().invoke_limit;
  const auto limit_ms = static_cast<std::uint64_t>(limit.count());

  CallOutcome outcome;
  if (!handler->is_async()) {
    auto body = [handler, input]() noexcept { return detail::call_sync_catching(*handler, input); };
    auto ran = co_await detail::run_blocking(registry->blocking_executor(), std::move(body));
    if (ran) {
      outcome.result = std::move(*ran);
    } else {
      outcome = CallOutcome{CallOutcome::Kind::Failed, {}, ran.error()};
    }
  } else {
    auto pending = detail::start_async_catching(*handler, input);
    std::expected<PluginCallResult, core::OneShotError> received;
    if (handler->long_running) {
      received = co_await pending.receive();
    } else {
      received = co_await pending.receive_for(limit);
    }
    if (received) {
      outcome.result = std::move(*received);
    } else if (received.error() == core::OneShotError::timed_out) {
      outcome.kind = CallOutcome::Kind::TimedOut;
      // The call is not cancelled: a waiter keeps the count raised until it really ends.
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, wait_out(std::move(pending), guard), boost::asio::detached);
    } else {
      outcome = CallOutcome{CallOutcome::Kind::Failed, {}, std::string(core::to_string(received.error()))};
    }
  }

  InvokeAnswer answer;
  switch (outcome.kind) {
    case CallOutcome::Kind::Done:
      answer = answer_from_result(outcome.result, plugin_id, command, registry, store.get(), app);
      break;
    case CallOutcome::Kind::Failed:
      invoke_log()->error("plugin '{}:{}' join failed: {}", plugin_id, command, outcome.failure);
      answer = std::unexpected(command_error_answer(api::PluginCommandError::unknown(
          fmt::format("Plugin '{}' command '{}' failed: {}", plugin_id, command, outcome.failure))));
      break;
    case CallOutcome::Kind::TimedOut:
      invoke_log()->warn("plugin '{}:{}' timed out after {}ms", plugin_id, command, limit_ms);
      record_timeout_strike(registry, store.get(), app, plugin_id, command, limit_ms);
      answer = std::unexpected(command_error_answer(api::PluginCommandError::timeout(
          fmt::format("Plugin '{}' command '{}' timed out after {}ms", plugin_id, command, limit_ms), limit_ms)));
      break;
  }
  guard.reset();
  co_return answer;
}

}  // namespace zelk::plugin_runtime
