#pragma once

// DNS-SD discovery of the product's media servers: a DiscoveryClient browses
// "_zelkmedia._tcp.local." and keeps the tracked servers, one entry per `id` in
// order of first resolution, updated in place on a new resolution and removed
// only on a removal notice. Each change goes to an optional callback.
//
// Threads: `mdns_discovery_loop` is one coroutine on the executor given to
// `start_mdns_browse`; it changes the list under `TrackedServers::mutex` (write)
// and calls the callback while holding it, so a reader under the read lock
// never sees a change before its event. A callback must not take that lock.
// `list_discovered_servers` may be called from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/air/browser.hpp"

namespace zelk::air {

inline constexpr std::string_view zelk_service_type = "_zelkmedia._tcp.local.";

struct DiscoveredServer {
  std::string id;    // TXT server_id, else the full name
  std::string name;  // the instance's full DNS-SD name
  std::string host;  // the chosen IPv4 address, dotted
  std::uint16_t port = 0;
  std::int64_t discovered_at = 0;  // Unix seconds of this resolution
  std::optional<std::string> user_name;
  std::optional<std::string> user_picture_url;
  std::optional<std::string> user_initials;
  bool tls = false;
  bool pairing_required = false;

  friend bool operator==(const DiscoveredServer&, const DiscoveredServer&) = default;
};

// All ten keys in declaration order, snake_case; absent optionals as null.
void to_json(nlohmann::ordered_json& j, const DiscoveredServer& s);

struct ServerDiscovered {
  DiscoveredServer server;
};
struct ServerRemoved {
  std::string id;
  std::string name;
};
struct DiscoveryStarted {};
struct DiscoveryStopped {};
using DiscoveryEvent = std::variant<ServerDiscovered, ServerRemoved, DiscoveryStarted, DiscoveryStopped>;

// Runs on the browse loop, under the list's write lock for discovered and removed servers.
using DiscoveryEventCallback = std::shared_ptr<const std::function<void(DiscoveryEvent)>>;

// Whole seconds since the Unix epoch; a seam so tests can step time.
using UnixClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t unix_now();

struct TrackedServers {
  mutable std::shared_mutex mutex;
  std::vector<DiscoveredServer> list;  // guarded by `mutex`
};

struct SearchFlag {
  std::mutex mutex;
  bool active = false;  // guarded by `mutex`; set on the first search-started notice, never cleared
};

struct DiscoveryClient {
  std::shared_ptr<MdnsBrowser> daemon;
  std::shared_ptr<TrackedServers> servers = std::make_shared<TrackedServers>();
  std::shared_ptr<SearchFlag> search_active = std::make_shared<SearchFlag>();
  UnixClock clock = unix_now;
};

// A client over the multicast browser; the browser's creation error is passed on.
[[nodiscard]] std::expected<std::shared_ptr<DiscoveryClient>, std::string> create_discovery_client(
    const Timings& timings);
// A client over a given browser (tests give a ScriptedMdnsBrowser).
[[nodiscard]] std::shared_ptr<DiscoveryClient> make_discovery_client(std::shared_ptr<MdnsBrowser> browser,
                                                                     UnixClock clock = unix_now);

// The first TXT entry with exactly this key: its value as UTF-8 text, empty when it has
// no value or is not UTF-8; nullopt without such an entry.
[[nodiscard]] std::optional<std::string> txt_value(const ResolvedService& service, std::string_view key);

// The record of one resolved instance, or nullopt (with a warning) when it has no usable
// IPv4 address.
[[nodiscard]] std::optional<DiscoveredServer> discovered_server_from_service(const ResolvedService& service,
                                                                             std::int64_t discovered_at);

// Applies the notices of `rx` to `servers` until the channel closes.
[[nodiscard]] boost::asio::awaitable<void> mdns_discovery_loop(NoticeReceiver rx,
                                                               std::shared_ptr<TrackedServers> servers,
                                                               std::shared_ptr<SearchFlag> search_active,
                                                               DiscoveryEventCallback callback, UnixClock clock);

// Browses the service type and spawns the loop, detached, on `executor`.
[[nodiscard]] std::expected<void, std::string> start_mdns_browse(DiscoveryClient& client,
                                                                 const boost::asio::any_io_executor& executor,
                                                                 DiscoveryEventCallback callback);

// A copy of the tracked list, in list order.
[[nodiscard]] std::vector<DiscoveredServer> list_discovered_servers(const DiscoveryClient& client);

}  // namespace zelk::air
