#include "commands/dispatcher.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"

#include "commands/environment_commands.hpp"
#include "diagnostics.hpp"
#include "appearance.hpp"
#include "commands/packaging_commands.hpp"
#include "initialize.hpp"
#include "plugins/commands/enable_commands.hpp"
#include "plugins/commands/extensions_commands.hpp"
#include "plugins/commands/health_commands.hpp"
#include "plugins/commands/invoke_commands.hpp"
#include "plugins/commands/load_commands.hpp"
#include "plugins/commands/management_commands.hpp"
#include "plugins/commands/metadata_queries.hpp"
#include "plugins/commands/rollback_commands.hpp"
#include "plugins/commands/uninstall_commands.hpp"
#include "server_mode.hpp"
#include "zelk/plugin_packaging/platform.hpp"

namespace zelk::host::commands {
namespace {

using shell::CommandResult;
using shell::Invoke;

constexpr std::chrono::milliseconds kProbeTimeout{1500};

CommandResult get_platform_info(const Invoke&) { return plugin_packaging::platform_info_json(plugin_packaging::get_platform_info()); }

CommandResult is_plugin_system_ready(const Invoke& call) {
  auto ready = call.state_arg<PluginSystemReady>(kReadyArg);
  if (!ready) return std::unexpected(ready.error());
  return (*ready)->value.load(std::memory_order_acquire);
}

// Whether a TCP connection to the server opens within the time limit.
boost::asio::awaitable<CommandResult> probe_server(Invoke call) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto host = call.arg<std::string>("host", core::json::reader_for<std::string>());
  if (!host) co_return std::unexpected(host.error());
  auto port = call.arg<std::uint16_t>("port", core::json::reader_for<std::uint16_t>());
  if (!port) co_return std::unexpected(port.error());

  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(executor);
  boost::asio::ip::tcp::socket socket(executor);
  boost::asio::steady_timer timer(executor, kProbeTimeout);
  auto attempt = [&]() -> boost::asio::awaitable<bool> {
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        *host, std::to_string(*port), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (resolve_error) co_return false;
    auto [connect_error, endpoint] =
        co_await boost::asio::async_connect(socket, endpoints, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !connect_error;
  };
  auto outcome = co_await (attempt() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace

shell::CommandSet app_commands() {
  shell::CommandSet table;
  // Each subsystem adds its commands here as it lands.
  table.add_sync("get_platform_info", get_platform_info);
  table.add_sync("is_plugin_system_ready", is_plugin_system_ready);
  table.add_async("probe_server", probe_server);
  add_packaging_commands(table);
  add_server_mode_commands(table);
  add_appearance_commands(table);
  diagnostics::add_diagnostics_commands(table);
  add_environment_commands(table);
  add_health_commands(table);
  add_invoke_commands(table);
  add_rollback_commands(table);
  add_load_commands(table);
  add_management_commands(table);
  add_uninstall_commands(table);
  add_enable_commands(table);
  add_metadata_query_commands(table);
  add_extension_commands(table);
  return table;
}

}  // namespace zelk::host::commands
