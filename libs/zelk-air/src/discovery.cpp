/*
 * Turns mDNS browse notices into the tracked server list. mdns_discovery_loop reads each notice
 * from the browser's channel and passes it to a handler. The handler updates the shared
 * TrackedServers or SearchFlag and forwards a DiscoveryEvent to the optional callback.
 * discovered_server_from_service picks one IPv4 address and reads the TXT keys to build each
 * record, which is keyed by the TXT server_id. start_mdns_browse opens the browse and spawns the
 * loop; list_discovered_servers copies the list under a shared lock.
 */
#include "zelk/air/discovery.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelk/core/debug_list.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::air {

namespace {

// Built once on the first call as a function-local static, so every handler shares one logger.
const core::Logger& log() {
  static const core::Logger l = core::logger(core::target("zelk_air::discovery::client"));
  return l;
}

// Walks the text one UTF-8 sequence at a time; a zero length at any offset refuses the whole text,
// and an empty text counts as valid.
bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = core::utf8_sequence_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// Networks of virtual machines and containers, used only when nothing better is there.
bool is_vm_network(const boost::asio::ip::address_v4::bytes_type& b) {
  return (b[0] == 172 && b[1] == 17) || (b[0] == 192 && b[1] == 168 && b[2] == 64) ||
         (b[0] == 192 && b[1] == 168 && b[2] == 122) || (b[0] == 10 && b[1] == 0 && b[2] == 2) ||
         (b[0] == 10 && b[1] == 37 && b[2] == 129) || (b[0] == 10 && b[1] == 211);
}

// Treats an empty shared_ptr and a pointer to an empty std::function alike as "no callback".
void emit(const DiscoveryEventCallback& callback, DiscoveryEvent event) {
  if (callback && *callback) (*callback)(std::move(event));
}

// The flag is checked and set under its mutex, so only the first SearchStarted of the client's
// lifetime yields DiscoveryStarted; later ones, even after a stop, are only logged.
void on_search_started(SearchFlag& flag, const DiscoveryEventCallback& callback) {
  std::lock_guard lock(flag.mutex);
  if (flag.active) {
    log()->debug("🔍 mDNS search already active (suppressing repeat)");
    return;
  }
  log()->info("🔍 mDNS search started");
  flag.active = true;
  emit(callback, DiscoveryStarted{});
}

void on_resolved(TrackedServers& servers, const ResolvedService& service, const DiscoveryEventCallback& callback,
                 std::int64_t now) {
  // The record is built before the lock is taken, so an instance without a usable IPv4 address is
  // dropped without touching the list or emitting anything.
  auto record = discovered_server_from_service(service, now);
  if (!record) return;
  log()->info("✅ Discovered server: {} at {}:{}", record->name, record->host, record->port);
  std::unique_lock lock(servers.mutex);
  // Matches on id, not name: instances sharing a TXT server_id share one entry, and the later
  // resolution replaces the earlier one in its list position.
  auto same = std::ranges::find(servers.list, record->id, &DiscoveredServer::id);
  if (same != servers.list.end()) {
    *same = *record;
  } else {
    servers.list.push_back(*record);
  }
  // Emitted while the write lock is held, and again on every repeat resolution of the same id.
  emit(callback, ServerDiscovered{std::move(*record)});
}

void on_removed(TrackedServers& servers, const std::string& full_name, const DiscoveryEventCallback& callback) {
  log()->info("🔴 [trace] mDNS ServiceRemoved: {}", full_name);
  std::unique_lock lock(servers.mutex);
  // Matches are collected before erasing because the events need the ids and names that erase_if
  // destroys. Name matching is exact and case-sensitive. Each match gets its own ServerRemoved,
  // and nothing is emitted when none match.
  std::vector<ServerRemoved> removed;
  for (const auto& s : servers.list) {
    if (s.name == full_name) removed.push_back(ServerRemoved{s.id, s.name});
  }
  log()->info("🔴 [trace] mDNS ServiceRemoved matched {} tracked server(s) for {}", removed.size(), full_name);
  std::erase_if(servers.list, [&](const DiscoveredServer& s) { return s.name == full_name; });
  for (auto& r : removed) emit(callback, std::move(r));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DiscoveredServer& s) {
  // An absent optional becomes a default ordered_json, which is null, so all ten keys are always
  // present.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["host"] = s.host;
  j["port"] = s.port;
  j["discovered_at"] = s.discovered_at;
  j["user_name"] = opt(s.user_name);
  j["user_picture_url"] = opt(s.user_picture_url);
  j["user_initials"] = opt(s.user_initials);
  j["tls"] = s.tls;
  j["pairing_required"] = s.pairing_required;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<std::shared_ptr<DiscoveryClient>, std::string> create_discovery_client(const Timings& timings) {
  auto browser = create_mdns_browser(timings);
  if (!browser) return std::unexpected(browser.error());
  return make_discovery_client(std::shared_ptr<MdnsBrowser>(std::move(*browser)));
}

std::shared_ptr<DiscoveryClient> make_discovery_client(std::shared_ptr<MdnsBrowser> browser, UnixClock clock) {
  auto client = std::make_shared<DiscoveryClient>();
  client->daemon = std::move(browser);
  client->clock = std::move(clock);
  return client;
}

std::optional<std::string> txt_value(const ResolvedService& service, std::string_view key) {
  for (const auto& entry : service.txt) {
    if (entry.key != key) continue;
    // A bare key without "=" gives an empty string rather than nullopt, so a valueless
    // "pairing_required" is present but never "true".
    if (!entry.value) return std::string();
    std::string text(entry.value->begin(), entry.value->end());
    // Only the first matching entry counts; if its bytes are not UTF-8 the result is empty even
    // when a later duplicate is valid.
    return is_utf8(text) ? text : std::string();
  }
  return std::nullopt;
}

std::optional<DiscoveredServer> discovered_server_from_service(const ResolvedService& service,
                                                               std::int64_t discovered_at) {
  std::optional<std::string> preferred;
  std::optional<std::string> fallback;
  for (const auto& address : service.addresses) {
    std::string text = address.to_string();
    // Any text holding ':' is treated as IPv6 and skipped, which includes IPv4-mapped forms.
    if (text.find(':') != std::string::npos) {
      log()->debug("🔍 Skipping IPv6 address: {}", text);
      continue;
    }
    boost::system::error_code ec;
    auto v4 = boost::asio::ip::make_address_v4(text, ec);
    if (ec) continue;
    auto bytes = v4.to_bytes();
    if (bytes[0] == 127) {
      log()->debug("🔍 Skipping loopback address: {}", text);
    } else if (is_vm_network(bytes)) {
      log()->debug("🔍 Found VM/container network address (fallback): {}", text);
      if (!fallback) fallback = text;
    } else {
      log()->debug("🔍 Found preferred LAN address: {}", text);
      if (!preferred) preferred = text;
    }
  }
  // Loopback never qualifies, so an instance with only loopback or IPv6 addresses yields nullopt.
  auto host = preferred ? preferred : fallback;
  if (!host) {
    log()->warn("⚠️ No suitable address found for server: {}", service.full_name);
    return std::nullopt;
  }
  DiscoveredServer s;
  // value_or applies only when the key is absent; a server_id present with an empty value gives an
  // empty id.
  s.id = txt_value(service, "server_id").value_or(service.full_name);
  s.name = service.full_name;
  s.host = *host;
  s.port = service.port;
  s.discovered_at = discovered_at;
  s.user_name = txt_value(service, "user_name");
  s.user_picture_url = txt_value(service, "user_picture_url");
  s.user_initials = txt_value(service, "user_initials");
  // Comparing an optional with a string is false for nullopt, so each flag needs the exact value.
  s.tls = txt_value(service, "protocol") == "https";
  s.pairing_required = txt_value(service, "pairing_required") == "true";
  return s;
}

boost::asio::awaitable<void> mdns_discovery_loop(NoticeReceiver rx, std::shared_ptr<TrackedServers> servers,
                                                 std::shared_ptr<SearchFlag> search_active,
                                                 DiscoveryEventCallback callback, UnixClock clock) {
  // receive yields nullopt once the channel closes, which ends the coroutine. ServiceFound matches
  // no branch and is ignored, since only a resolution carries an address.
  while (auto notice = co_await rx.receive()) {
    if (std::holds_alternative<SearchStarted>(*notice)) {
      on_search_started(*search_active, callback);
    } else if (auto* resolved = std::get_if<ServiceResolved>(&*notice)) {
      // The clock is read per resolution, so discovered_at belongs to this notice.
      on_resolved(*servers, resolved->service, callback, clock());
    } else if (auto* removed = std::get_if<ServiceRemoved>(&*notice)) {
      on_removed(*servers, removed->full_name, callback);
    } else if (std::holds_alternative<SearchStopped>(*notice)) {
      log()->info("⏹️  mDNS search stopped");
      // Neither the list nor the search flag is touched, so tracked servers stay listed after a
      // stop.
      emit(callback, DiscoveryStopped{});
    }
  }
}

std::expected<void, std::string> start_mdns_browse(DiscoveryClient& client,
                                                   const boost::asio::any_io_executor& executor,
                                                   DiscoveryEventCallback callback) {
  log()->info("🔍 Starting mDNS server discovery for: {}", zelk_service_type);
  // The browse opens synchronously, so a stopped browser fails here and nothing is spawned.
  auto rx = client.daemon->browse(zelk_service_type);
  if (!rx) return std::unexpected(rx.error());
  // The loop holds its own shared pointers, so the list and flag outlive the client; being
  // detached, its end is reported to nobody.
  boost::asio::co_spawn(executor,
                        mdns_discovery_loop(std::move(*rx), client.servers, client.search_active, std::move(callback),
                                            client.clock),
                        boost::asio::detached);
  return {};
}

std::vector<DiscoveredServer> list_discovered_servers(const DiscoveryClient& client) {
  // The shared lock lets readers run together, and the copy is returned so the caller holds no
  // lock afterwards.
  std::shared_lock lock(client.servers->mutex);
  return client.servers->list;
}

}  // namespace zelk::air
