/*
 * Finds Jellyfin servers on the local network. One UDP datagram with a fixed probe text is sent,
 * and replies are collected until a time window ends. Each reply that parses as a JSON server
 * description is kept, deduplicated by server id with the first reply winning. The result is
 * sorted by name and then id. Any socket error ends the search with a discovery error and drops
 * what was found so far.
 */
#include "zelk/client/lan_discovery.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "zelk/core/json/parser.hpp"

namespace zelk::client {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Result = std::expected<std::vector<DiscoveredJellyfinServer>, JellyfinError>;

constexpr std::string_view probe = "Who is JellyfinServer?";

JellyfinError discovery_error(const boost::system::error_code& ec) {
  return JellyfinError{JellyfinError::Kind::discovery, ec.message(), 0};
}

// A string or null; anything else makes the reply invalid.
bool read_text(const core::json::Value& v, std::optional<std::string>& out) {
  // Null leaves out as it was, so a null field counts as absent.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.text;
  return true;
}

}  // namespace

// Keys are written in the order id, name, address.
void to_json(nlohmann::ordered_json& j, const DiscoveredJellyfinServer& s) {
  j = nlohmann::ordered_json{{"id", s.id}, {"name", s.name}, {"address", s.address}};
}

// auth_failed and no_active_server ignore message, and other gives the message alone.
std::string JellyfinError::text() const {
  switch (kind) {
    case Kind::invalid_url: return fmt::format("invalid Jellyfin server URL: {}", message);
    case Kind::request: return fmt::format("Jellyfin request failed: {}", message);
    case Kind::http_status: return fmt::format("Jellyfin returned HTTP {}: {}", status, message);
    case Kind::auth_failed: return "Jellyfin authentication failed";
    case Kind::not_found: return fmt::format("Jellyfin item not found: {}", message);
    case Kind::no_active_server: return "no active Jellyfin server";
    case Kind::discovery: return fmt::format("Jellyfin LAN discovery failed: {}", message);
    case Kind::other: break;
  }
  return message;
}

std::optional<DiscoveredJellyfinServer> parse_discovery_reply(std::span<const std::uint8_t> bytes) {
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::nullopt;
  std::optional<std::string> address, id, name;
  if (value->is_object()) {
    // In the object form each known key may appear once; a repeat rejects the whole reply, and
    // other keys are ignored.
    bool seen[3] = {false, false, false};
    for (const auto& m : value->members) {
      int slot = m.key == "Address" ? 0 : m.key == "Id" ? 1 : m.key == "Name" ? 2 : -1;
      if (slot < 0) continue;
      if (seen[slot]) return std::nullopt;
      seen[slot] = true;
      auto& out = slot == 0 ? address : slot == 1 ? id : name;
      if (!read_text(m.value, out)) return std::nullopt;
    }
  } else if (value->is_array() && value->items.size() == 3) {
    // The array form is exactly [address, id, name], in that order.
    if (!read_text(value->items[0], address) || !read_text(value->items[1], id) || !read_text(value->items[2], name)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!id || id->empty() || !address || address->empty()) return std::nullopt;
  return DiscoveredJellyfinServer{*id, name && !name->empty() ? *name : "Jellyfin", *address};
}

asio::awaitable<Result> discover_lan_to(udp::endpoint target, std::chrono::milliseconds window) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  if (socket.open(udp::v4(), ec); ec) co_return std::unexpected(discovery_error(ec));
  // Port 0 lets the system pick the local port that replies come back to.
  if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); ec) co_return std::unexpected(discovery_error(ec));
  if (socket.set_option(asio::socket_base::broadcast(true), ec); ec) co_return std::unexpected(discovery_error(ec));
  auto [send_error, sent] =
      co_await socket.async_send_to(asio::buffer(probe.data(), probe.size()), target, asio::as_tuple(asio::use_awaitable));
  if (send_error) co_return std::unexpected(discovery_error(send_error));

  // One deadline covers the whole window, not each reply.
  asio::steady_timer deadline(executor, window);
  std::array<std::uint8_t, 4096> buffer{};
  std::map<std::string, DiscoveredJellyfinServer> found;
  for (;;) {
    // Checked on each turn, so a steady stream of replies cannot keep the loop past the window.
    if (deadline.expiry() <= asio::steady_timer::clock_type::now()) break;
    udp::endpoint from;
    // The || operator races the receive against the timer and cancels whichever has not finished.
    auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The timer finished first, so the window is over.
    if (outcome.index() == 1) break;
    auto [receive_error, n] = std::get<0>(outcome);
    if (receive_error) co_return std::unexpected(discovery_error(receive_error));
    // Replies that do not parse are skipped, and try_emplace keeps the first reply for an id.
    if (auto server = parse_discovery_reply(std::span(buffer.data(), n))) found.try_emplace(server->id, std::move(*server));
  }

  std::vector<DiscoveredJellyfinServer> servers;
  for (auto& [id, server] : found) servers.push_back(std::move(server));
  // std::string compares as unsigned bytes, a prefix first.
  std::ranges::sort(servers, [](const auto& a, const auto& b) { return std::tie(a.name, a.id) < std::tie(b.name, b.id); });
  co_return servers;
}

asio::awaitable<Result> discover_lan(std::chrono::milliseconds window) {
  // Sends to the IPv4 limited broadcast address on jellyfin_discovery_port.
  return discover_lan_to(udp::endpoint(asio::ip::address_v4::broadcast(), jellyfin_discovery_port), window);
}

}  // namespace zelk::client
