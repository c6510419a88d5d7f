#pragma once

// Jellyfin servers on the LAN: one UDP probe "Who is JellyfinServer?" to port
// 7359, then every answer within the window is read as a `DiscoveryReply`.
// Each call has its own socket and map; calls may overlap. The coroutine runs
// on its caller's executor and never blocks a thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

namespace zelk::client {

struct DiscoveredJellyfinServer {
  std::string id;
  std::string name;  // "Jellyfin" when the answer names none
  std::string address;

  friend bool operator==(const DiscoveredJellyfinServer&, const DiscoveredJellyfinServer&) = default;
};

// {"id", "name", "address"} in that order.
void to_json(nlohmann::ordered_json& j, const DiscoveredJellyfinServer& s);

// The error of the Jellyfin calls; LAN discovery only ever gives `discovery`.
struct JellyfinError {
  enum class Kind { invalid_url, request, http_status, auth_failed, not_found, no_active_server, discovery, other };
  Kind kind = Kind::other;
  std::string message;      // the carried text (for http_status, the body)
  std::uint16_t status = 0;  // http_status only

  [[nodiscard]] std::string text() const;
};

struct LanDiscoveryTimings {
  std::chrono::milliseconds window{2000};  // how long answers are collected
};

inline constexpr std::uint16_t jellyfin_discovery_port = 7359;

// One answer datagram; nullopt unless it is a valid reply with a non-empty Id and Address.
[[nodiscard]] std::optional<DiscoveredJellyfinServer> parse_discovery_reply(std::span<const std::uint8_t> bytes);

// Probes `target` once and collects answers for `window`; the first answer for an id wins;
// sorted by name, then id, byte by byte.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<DiscoveredJellyfinServer>, JellyfinError>>
discover_lan_to(boost::asio::ip::udp::endpoint target, std::chrono::milliseconds window);

// discover_lan_to the broadcast address 255.255.255.255:7359.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<DiscoveredJellyfinServer>, JellyfinError>>
discover_lan(std::chrono::milliseconds window);

}  // namespace zelk::client
