/*
 * Runs one plugin command and turns every way it can end into a PluginCallOutcome.
 * call_plugin_command first asks the store whether the plugin may be invoked. It then holds the
 * registry lock only long enough to acquire the command and an in-flight guard, and runs the
 * command through run_plugin_command with no plugin-system lock held. Synchronous commands run on
 * the blocking executor, while asynchronous ones answer through a one-shot channel that may be
 * bounded by a time limit. When the policy carries an application handle, panics and time-outs are
 * recorded as strikes.
 */
#include "zelk/plugin_runtime/call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "invoke_calls.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/debug_list.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_runtime/invoke.hpp"

namespace zelk::plugin_runtime {

namespace detail {

// Any exception the command throws becomes a Panicked failure carrying its payload text, so no
// exception leaves the blocking task. A command without a synchronous body yields a Message
// failure instead.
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

// A start that throws, or a command without an asynchronous entry, still delivers its failure
// through the returned receiver. The caller therefore handles it the same way as a result sent by
// the plugin.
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

// Dumps compactly, with no indentation and no escaping of non-ASCII text; invalid UTF-8 inside
// strings is replaced instead of throwing, so building the argument text cannot fail on bad
// encoding.
std::string args_text(const nlohmann::ordered_json& args) {
  return args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace detail

namespace {

const core::Logger& invoke_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::invoke"));
  return log;
}

const core::Logger& dispatch_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry::dispatch"));
  return log;
}

// Awaits the plugin's result after the limit passed, then lets the guard go.
boost::asio::awaitable<void> wait_out(core::OneShotReceiver<PluginCallResult> pending,
                                      std::shared_ptr<InFlightGuard> guard) {
  // Channel errors are ignored here; this wait only keeps the guard alive until the receive
  // returns.
  try {
    (void)co_await pending.receive();
  } catch (...) {
  }
  guard.reset();
}

PluginCallOutcome of_kind(PluginCallOutcome::Kind kind, std::string failure = {}) {
  PluginCallOutcome outcome;
  outcome.kind = kind;
  outcome.failure = std::move(failure);
  return outcome;
}

// Invocation mode says whether the plugin is loaded with other commands or not loaded at all, and
// in the second case lists the loaded ids. Dispatch mode copies the command names, releases the
// registry lock and only then logs.
void log_not_found(NotFoundLog how, RegistryGuard& locked, std::string_view plugin_id, std::string_view command) {
  switch (how) {
    case NotFoundLog::Silent: return;
    case NotFoundLog::Invocation: {
      const auto ids = locked->loaded_plugin_ids();
      const auto names = locked->registered_command_names(plugin_id);
      if (!names.empty()) {
        invoke_log()->warn("❓ Command '{}' not found — plugin '{}' is loaded with {} other command(s): {}", command,
                           plugin_id, names.size(), core::debug_list(names));
      } else {
        invoke_log()->warn("❓ Command '{}' not found — plugin '{}' not loaded. Loaded plugins: {}", command,
                           plugin_id, core::debug_list(ids));
      }
      return;
    }
    case NotFoundLog::Dispatch: {
      const auto names = locked->registered_command_names(plugin_id);
      locked.unlock();
      dispatch_log()->warn("❌ Command '{}' not found on plugin '{}'. Registered commands: {}", command, plugin_id,
                           core::debug_list(names));
      return;
    }
  }
}

}  // namespace

std::string command_not_found_text(std::string_view plugin_id, std::string_view command) {
  return fmt::format("Command not found: {} (plugin: {})", command, plugin_id);
}

boost::asio::awaitable<PluginCallOutcome> run_plugin_command(std::shared_ptr<const PluginCommand> command,
                                                             const nlohmann::ordered_json& args,
                                                             boost::asio::any_io_executor blocking,
                                                             std::optional<std::chrono::milliseconds> time_limit,
                                                             std::shared_ptr<InFlightGuard> in_flight) {
  const auto input = detail::args_text(args);
  PluginCallOutcome outcome;
  // Synchronous commands are never time-limited and run to the end on the blocking executor. A
  // failure of the executor itself becomes Failed with its text.
  if (!command->is_async()) {
    auto body = [command, input]() noexcept { return detail::call_sync_catching(*command, input); };
    auto ran = co_await core::run_blocking(std::move(blocking), std::move(body));
    if (!ran) co_return of_kind(PluginCallOutcome::Kind::Failed, ran.error());
    outcome.result = std::move(*ran);
    co_return outcome;
  }
  auto pending = detail::start_async_catching(*command, input);
  // A limit applies only when all three hold: a limit is given, a guard is given to hand to the
  // late waiter, and the command is not marked long-running. call_command_handler passes neither a
  // limit nor a guard, so its calls wait without a limit.
  const bool limited = time_limit && in_flight && !command->long_running;
  // Not a conditional expression: g++ 12 mishandles co_await inside one.
  std::expected<PluginCallResult, core::OneShotError> received;
  if (limited) {
    received = co_await pending.receive_for(*time_limit);
  } else {
    received = co_await pending.receive();
  }
  if (received) {
    outcome.result = std::move(*received);
  } else if (received.error() == core::OneShotError::timed_out) {
    outcome.kind = PluginCallOutcome::Kind::TimedOut;
    // time_limit is set here, because receive_for is the only branch that can report timed_out.
    outcome.limit_ms = static_cast<std::uint64_t>(time_limit->count());
    // The call is not cancelled: a waiter keeps the count raised until it really ends.
    auto executor = co_await boost::asio::this_coro::executor;
    // The detached waiter takes both the receiver and the guard. The in-flight count therefore
    // stays raised after this coroutine returns, until the plugin's result finally arrives.
    boost::asio::co_spawn(executor, wait_out(std::move(pending), std::move(in_flight)), boost::asio::detached);
  } else {
    // Any other channel error becomes Failed with that error's text.
    outcome = of_kind(PluginCallOutcome::Kind::Failed, std::string(core::to_string(received.error())));
  }
  co_return outcome;
}

boost::asio::awaitable<PluginCallOutcome> call_plugin_command(std::shared_ptr<SharedPluginRegistry> registry,
                                                              std::string plugin_id, std::string command,
                                                              nlohmann::ordered_json args, PluginCallPolicy policy) {
  // The store is asked and released before the registry is touched: here when
  // it is free, from the blocking pool while a save holds it.
  if (auto* store = policy.store.get()) {
    // Three layers: the outer error is a failure of the blocking run, the middle one a failure of
    // the store, and the optional holds a refusal when the plugin is blocked.
    std::expected<std::expected<std::optional<InvocationRefusal>, std::string>, std::string> asked;
    // The quick check answers only when it can without waiting. Otherwise the same question goes
    // to the blocking pool, so this coroutine does not stall its thread.
    if (auto quick = store->try_invocation_block(plugin_id)) {
      asked = std::move(*quick);
    } else {
      asked = co_await core::run_blocking(registry->blocking_executor(),
                                          [store, &plugin_id] { return store->invocation_block(plugin_id); });
    }
    // Only a successful answer that carries a refusal ends the call as Refused.
    if (asked && *asked && **asked) {
      auto refused = of_kind(PluginCallOutcome::Kind::Refused);
      refused.refusal = std::move(**asked);
      co_return refused;
    }
    // A store error ends the call only when the policy asks for it; the text reported is from
    // whichever layer failed. Otherwise the call goes on as if the plugin were not blocked.
    if (policy.store_lock_error_ends_call && (!asked || !*asked)) {
      co_return of_kind(PluginCallOutcome::Kind::StoreLockFailed, asked ? asked->error() : asked.error());
    }
  }

  std::shared_ptr<InFlightGuard> guard;
  {
    auto locked = co_await registry->lock();
    auto acquired = locked->acquire_plugin_command(plugin_id, command);
    if (!acquired) {
      log_not_found(policy.not_found_log, locked, plugin_id, command);
      co_return of_kind(PluginCallOutcome::Kind::NotFound);
    }
    // Shared so the same guard can go to run_plugin_command and, after a time-out, on to the
    // detached waiter.
    guard = std::make_shared<InFlightGuard>(std::move(*acquired));
  }
  // No lock of the plugin system is held from here on.

  auto outcome = co_await run_plugin_command(guard->shared_command(), args, registry->blocking_executor(),
                                             policy.time_limit, guard);
  if (policy.strikes_app) {
    const auto& app = *policy.strikes_app;
    // A panic arrives as a Done outcome whose result holds a panicked failure, because
    // run_plugin_command wraps exceptions instead of failing itself.
    if (outcome.kind == PluginCallOutcome::Kind::Done && !outcome.result && outcome.result.error().panicked()) {
      const auto& message = outcome.result.error().message;
      invoke_log()->error("plugin '{}:{}' panicked: {}", plugin_id, command, message);
      co_await record_panic_strike(registry, policy.store, app, plugin_id, message);
    } else if (outcome.kind == PluginCallOutcome::Kind::TimedOut) {
      invoke_log()->warn("plugin '{}:{}' timed out after {}ms", plugin_id, command, outcome.limit_ms);
      co_await record_timeout_strike(registry, policy.store, app, plugin_id, command, outcome.limit_ms);
    }
  }
  co_return outcome;
}

}  // namespace zelk::plugin_runtime
