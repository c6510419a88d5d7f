#include "client/commands.hpp"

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

#include "zelk/client/web_trust.hpp"
#include "zelk/core/json/reader.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

constexpr std::chrono::milliseconds kProbeTimeout{1500};

// Whether a TCP connection to the server opens within the time limit.
boost::asio::awaitable<CommandResult> cmd_probe_server(Invoke call) {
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

// Main thread. Origin and pin both given set the trust; either missing clears it.
CommandResult cmd_set_web_server_trust(const Invoke& call) {
  auto origin = call.optional_arg<std::string>("origin", shell::read::string);
  if (!origin) return std::unexpected(origin.error());
  auto pin = call.optional_arg<std::string>("certSha256", shell::read::string);
  if (!pin) return std::unexpected(pin.error());
  auto token = call.optional_arg<std::string>("token", shell::read::string);
  if (!token) return std::unexpected(token.error());
  auto trust = call.state_arg<client::WebTrust>("webTrust");
  if (!trust) return std::unexpected(trust.error());
  (*trust)->store_web_server_trust(std::move(*origin), std::move(*pin), std::move(*token));
  return nullptr;
}

}  // namespace

void add_client_commands(shell::CommandSet& table) {
  table.add_async("probe_server", cmd_probe_server);
  table.add_sync("set_web_server_trust", cmd_set_web_server_trust);
}

}  // namespace zelk::host
