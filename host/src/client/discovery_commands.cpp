/*
 * Provides the LAN discovery command and turns discovery events into interface events. On every
 * call the command reads two optional environment variables: one sets the answer window, the other
 * aims the probe at a single endpoint. When they are absent, the default timings and discover_lan
 * are used. Found servers are returned as a JSON array. forward_discovery_events maps each event
 * kind to one named emit and logs any emit failure.
 */
#include "client/discovery_commands.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/client/lan_discovery.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;
namespace asio = boost::asio;

const core::Logger& log() {
  static const core::Logger l = core::logger(core::target("zelk_client_commands"));
  return l;
}

// An unset variable gives nullopt; a variable that is set but empty gives an empty view.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

// Only a whole positive decimal count replaces the default window. For example, "500" gives 500
// ms, while "0", "-5", "500ms" or an empty value keep the default.
std::chrono::milliseconds lan_window() {
  client::LanDiscoveryTimings timings;
  if (auto text = env("ZELK_JELLYFIN_LAN_WINDOW_MS")) {
    long long ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms > 0) timings.window = std::chrono::milliseconds(ms);
  }
  return timings.window;
}

std::optional<asio::ip::udp::endpoint> lan_target() {
  auto text = env("ZELK_JELLYFIN_LAN_TARGET");
  if (!text) return std::nullopt;
  auto colon = text->rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text->substr(0, colon)), ec);
  unsigned port = 0;
  auto digits = text->substr(colon + 1);
  auto [end, pec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // A bad address, non-digit or trailing port text, port 0 or a port above 65535 all give nullopt.
  // The command then calls discover_lan as if the variable were unset.
  if (ec || pec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

asio::awaitable<CommandResult> cmd_discover_jellyfin_lan(Invoke) {
  auto window = lan_window();
  auto target = lan_target();
  std::expected<std::vector<client::DiscoveredJellyfinServer>, client::JellyfinError> found;
  if (target) {
    found = co_await client::discover_lan_to(*target, window);
  } else {
    found = co_await client::discover_lan(window);
  }
  // A discovery failure becomes the error's text; an empty result is an empty array, not an error.
  if (!found) co_return std::unexpected(found.error().text());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& server : *found) list.push_back(server);
  co_return list;
}

}  // namespace

void add_discovery_commands(shell::CommandSet& table) {
  table.add_async("discover_jellyfin_lan", cmd_discover_jellyfin_lan);
}

void forward_discovery_events(const shell::AppHandle& app, air::DiscoveryEvent event) {
  std::string_view name;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // A discovered server is sent as the payload itself; started and stopped events send an empty
  // object.
  if (auto* found = std::get_if<air::ServerDiscovered>(&event)) {
    name = "zelk:server_discovered";
    payload = found->server;
  } else if (auto* removed = std::get_if<air::ServerRemoved>(&event)) {
    name = "zelk:server_removed";
    log()->warn("[trace] mDNS ServerRemoved id={} name={} — emitting zelk:server_removed", removed->id, removed->name);
    payload = nlohmann::ordered_json{{"id", removed->id}, {"name", removed->name}};
  } else if (std::holds_alternative<air::DiscoveryStarted>(event)) {
    name = "zelk:discovery_started";
  } else {
    name = "zelk:discovery_stopped";
  }
  if (auto sent = app.emit(name, payload); !sent) log()->warn("Failed to emit discovery event {}: {}", name, sent.error());
}

}  // namespace zelk::host
