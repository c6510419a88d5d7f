#include "zelk/plugin_runtime/dispatch.hpp"

#include <fmt/format.h>

#include "invoke_calls.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::plugin_runtime {
namespace {

namespace api = plugin_api;

const core::Logger& dispatch_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry::dispatch"));
  return log;
}

api::PluginError message_error(std::string text) { return api::PluginError::from_message(std::move(text)); }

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

// A store that cannot be locked is not asked (the check is skipped).
std::optional<InvocationRefusal> refusal_of(PluginStoreAccess* store, std::string_view plugin_id) {
  if (store == nullptr) return std::nullopt;
  auto block = store->invocation_block(plugin_id);
  if (!block) return std::nullopt;
  return *block;
}

struct Lookup {
  std::optional<InFlightGuard> guard;
  std::vector<std::string> names;  // registered commands, for the not-found log
};

boost::asio::awaitable<Lookup> look_up(SharedPluginRegistry& registry, std::string_view plugin_id,
                                       std::string_view command) {
  auto locked = co_await registry.lock();
  Lookup found;
  found.guard = locked->acquire_plugin_command(plugin_id, command);
  if (!found.guard) found.names = locked->registered_command_names(plugin_id);
  co_return found;
}

}  // namespace

boost::asio::awaitable<PluginCommandOutcome> call_command_handler(std::shared_ptr<const PluginCommand> command,
                                                                  nlohmann::ordered_json args,
                                                                  boost::asio::any_io_executor blocking) {
  const auto input = detail::args_text(args);
  PluginCallResult result;
  if (!command->is_async()) {
    auto body = [command, input]() noexcept { return detail::call_sync_catching(*command, input); };
    auto ran = co_await detail::run_blocking(std::move(blocking), std::move(body));
    if (!ran) co_return std::unexpected(message_error(ran.error()));
    result = std::move(*ran);
  } else {
    auto pending = detail::start_async_catching(*command, input);
    auto received = co_await pending.receive();
    if (!received) co_return std::unexpected(message_error(std::string(core::to_string(received.error()))));
    result = std::move(*received);
  }
  co_return parse_reply(std::move(result));
}

boost::asio::awaitable<PluginCommandOutcome> dispatch_registry_command(std::shared_ptr<SharedPluginRegistry> registry,
                                                                       std::shared_ptr<PluginStoreAccess> store,
                                                                       std::string plugin_id, std::string command,
                                                                       nlohmann::ordered_json args) {
  if (auto refusal = refusal_of(store.get(), plugin_id)) {
    co_return std::unexpected(message_error(refusal->message));
  }
  auto found = co_await look_up(*registry, plugin_id, command);
  if (!found.guard) {
    dispatch_log()->warn("❌ Command '{}' not found on plugin '{}'. Registered commands: {}", command, plugin_id,
                         debug_list(found.names));
    co_return std::unexpected(message_error(fmt::format("Command not found: {} (plugin: {})", command, plugin_id)));
  }
  // The guard lives in this frame, so an abandoned dispatch still lowers the count.
  auto guard = std::move(*found.guard);
  co_return co_await call_command_handler(guard.shared_command(), std::move(args), registry->blocking_executor());
}

HostPluginDispatcher::HostPluginDispatcher(std::shared_ptr<SharedPluginRegistry> registry, shell::AppHandle app,
                                           StoreAccessLookup store_lookup)
    : registry_(std::move(registry)), app_(std::move(app)), store_lookup_(std::move(store_lookup)) {}

std::vector<PluginSummary> HostPluginDispatcher::plugin_summaries() {
  std::vector<PluginSummary> out;
  auto locked = registry_->lock_blocking();
  for (const auto& [id, entry] : locked->plugins()) {
    if (auto metadata = locked->loaded_plugin_metadata(id)) {
      out.push_back(PluginSummary{metadata->id, metadata->name, metadata->version, metadata->capabilities});
    }
  }
  return out;
}

boost::asio::awaitable<PluginCommandOutcome> HostPluginDispatcher::dispatch_command(std::string plugin_id,
                                                                                    std::string command,
                                                                                    nlohmann::ordered_json args) {
  auto store = store_lookup_ ? store_lookup_(app_) : nullptr;
  if (auto refusal = refusal_of(store.get(), plugin_id)) {
    co_return std::unexpected(message_error(refusal->message));
  }
  auto found = co_await look_up(*registry_, plugin_id, command);
  if (!found.guard) {
    co_return std::unexpected(message_error(fmt::format("Command not found: {} (plugin: {})", command, plugin_id)));
  }
  auto guard = std::move(*found.guard);
  co_return co_await call_command_handler(guard.shared_command(), std::move(args), registry_->blocking_executor());
}

}  // namespace zelk::plugin_runtime
