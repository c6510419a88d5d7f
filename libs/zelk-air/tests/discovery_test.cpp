/*
 * Tests turning a resolved mDNS service into a discovered-server record, then the discovery loop
 * driven by a ScriptedMdnsBrowser. Loop tests all keep one order: start the loop on a private
 * io_context, push notices, then call finish(), which closes the channels and runs io so the loop
 * drains every queued notice and ends. Only then are events, logs and the server list checked. The
 * fixture's clock returns its now field, and its callback records the list size at each event, so
 * a test can tell whether the list changed before the event fired.
 */
#include "zelk/air/discovery.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/air/scripted_browser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::air {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// TXT values are raw bytes; this copies a string's characters unchanged.
Bytes b(std::string_view s) { return {s.begin(), s.end()}; }

// The host is always "den.local."; the port defaults to 8096 and each address string is parsed
// with make_address.
ResolvedService service(std::string full_name, std::vector<std::string> addresses, TxtData txt = {},
                        std::uint16_t port = 8096) {
  ResolvedService s;
  s.service_type = std::string(zelk_service_type);
  s.full_name = std::move(full_name);
  s.host_name = "den.local.";
  s.port = port;
  for (const auto& a : addresses) s.addresses.push_back(asio::ip::make_address(a));
  s.txt = std::move(txt);
  return s;
}

constexpr auto den = "Den._zelkmedia._tcp.local.";

// What the discovery's own logger writes, down to `verbosity`.
struct DiscoveryLogs : testing::LogCapture {
  // Captures lines from the discovery client's logger at verbosity and above; debug is needed to
  // see the per-address and repeat-suppression lines.
  explicit DiscoveryLogs(spdlog::level::level_enum verbosity = spdlog::level::info)
      : LogCapture(Scope::default_logger, verbosity) {
    attach(core::logger(core::target("zelk_air::discovery::client")));
  }
};

// fe80::1 is skipped, so the host is the IPv4 address; lowercase "https" and "true" set tls and
// pairing_required, and the second argument becomes discovered_at.
TEST(DiscoveredServerFromService, ReadsTxtAndAddress) {
  auto s = discovered_server_from_service(
      service(den, {"fe80::1", "192.168.1.20"},
              {{"server_id", b("abc")}, {"protocol", b("https")}, {"pairing_required", b("true")}}),
      1700000000);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, "abc");
  EXPECT_EQ(s->name, den);
  EXPECT_EQ(s->host, "192.168.1.20");
  EXPECT_EQ(s->port, 8096);
  EXPECT_EQ(s->discovered_at, 1700000000);
  EXPECT_TRUE(s->tls);
  EXPECT_TRUE(s->pairing_required);
  EXPECT_EQ(s->user_name, std::nullopt);

  // ordered_json keeps field order, so the dump pins both the order and the nulls for absent user
  // fields.
  nlohmann::ordered_json j = *s;
  EXPECT_EQ(j.dump(),
            R"({"id":"abc","name":"Den._zelkmedia._tcp.local.","host":"192.168.1.20","port":8096,)"
            R"("discovered_at":1700000000,"user_name":null,"user_picture_url":null,"user_initials":null,)"
            R"("tls":true,"pairing_required":true})");
}

TEST(DiscoveredServerFromService, TxtValuesAreExact) {
  struct Case {
    const char* what;
    TxtData txt;
    std::string id;
    bool tls;
    bool pairing;
    std::optional<std::string> user_name;
  };
  // Only exact matches count: keys are case-sensitive, only lowercase "https" and "true" switch
  // their flags, a missing server_id falls back to the full name, and a server_id with no value or
  // with bytes that are not UTF-8 gives an empty id.
  const Case cases[] = {
      {"no server_id: the full name", {}, den, false, false, std::nullopt},
      {"server_id without a value: empty", {{"server_id", std::nullopt}}, "", false, false, std::nullopt},
      {"server_id not UTF-8: empty", {{"server_id", Bytes{0xC3, 0x28}}}, "", false, false, std::nullopt},
      {"first of two entries wins", {{"server_id", b("one")}, {"server_id", b("two")}}, "one", false, false, std::nullopt},
      {"key case matters", {{"Server_ID", b("x")}, {"USER_NAME", b("y")}}, den, false, false, std::nullopt},
      {"HTTPS and TRUE", {{"protocol", b("HTTPS")}, {"pairing_required", b("TRUE")}}, den, false, false, std::nullopt},
      {"1 for pairing", {{"pairing_required", b("1")}}, den, false, false, std::nullopt},
      {"yes for pairing", {{"pairing_required", b("yes")}}, den, false, false, std::nullopt},
      {"https with a space", {{"protocol", b("https ")}}, den, false, false, std::nullopt},
      {"user name with an empty value", {{"user_name", Bytes{}}}, den, false, false, std::string()},
      {"user name in UTF-8", {{"user_name", b("Zoë")}}, den, false, false, std::string("Zoë")},
  };
  for (const auto& c : cases) {
    auto s = discovered_server_from_service(service(den, {"192.168.1.20"}, c.txt), 1);
    ASSERT_TRUE(s.has_value()) << c.what;
    EXPECT_EQ(s->id, c.id) << c.what;
    EXPECT_EQ(s->tls, c.tls) << c.what;
    EXPECT_EQ(s->pairing_required, c.pairing) << c.what;
    EXPECT_EQ(s->user_name, c.user_name) << c.what;
  }
}

TEST(DiscoveredServerFromService, ChoosesTheAddress) {
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {{"172.17.0.2", "192.168.1.20"}, "192.168.1.20"},
      {{"192.168.1.20", "172.17.0.2"}, "192.168.1.20"},
      {{"10.0.2.15"}, "10.0.2.15"},
      {{"10.0.3.15"}, "10.0.3.15"},
      {{"172.18.0.5", "10.0.2.15"}, "172.18.0.5"},
      {{"10.0.2.15", "192.168.122.4"}, "10.0.2.15"},
      {{"192.168.64.2", "10.37.129.3", "10.211.1.1", "192.168.1.7", "192.168.1.8"}, "192.168.1.7"},
      {{"127.0.0.1", "10.211.9.9"}, "10.211.9.9"},
      {{"::1", "fe80::1", "127.0.0.1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    DiscoveryLogs logs(spdlog::level::debug);
    auto s = discovered_server_from_service(service(den, c.addresses), 1);
    ASSERT_EQ(s.has_value(), c.host.has_value()) << c.addresses.size();
    if (s) {
      EXPECT_EQ(s->host, *c.host);
    }
    // A missing address logs exactly one warning naming the server; a found one logs none.
    EXPECT_EQ(logs.count(spdlog::level::warn), c.host ? 0u : 1u);
    if (!c.host) {
      EXPECT_TRUE(logs.contains(std::string("⚠️ No suitable address found for server: ") + den));
    }
  }
}

TEST(DiscoveredServerFromService, LogsEachAddressItWalks) {
  DiscoveryLogs logs(spdlog::level::debug);
  auto s = discovered_server_from_service(service(den, {"fe80::1", "127.0.0.1", "172.17.0.2", "172.17.0.3",
                                                        "192.168.1.20", "192.168.1.21"}),
                                          1);
  ASSERT_TRUE(s.has_value());
  for (const char* line : {"🔍 Skipping IPv6 address: fe80::1", "🔍 Skipping loopback address: 127.0.0.1",
                           "🔍 Found VM/container network address (fallback): 172.17.0.2",
                           "🔍 Found VM/container network address (fallback): 172.17.0.3",
                           "🔍 Found preferred LAN address: 192.168.1.20",
                           "🔍 Found preferred LAN address: 192.168.1.21"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
}

// The browse loop over a scripted browser: notices are pushed, the browser is
// stopped so the channel closes, and the loop runs to its end.
struct LoopFixture {
  std::shared_ptr<ScriptedMdnsBrowser> browser = std::make_shared<ScriptedMdnsBrowser>();
  std::int64_t now = 100;
  // The clock reads now through this capture, so changing now mid-test changes the next
  // discovered_at.
  std::shared_ptr<DiscoveryClient> client = make_discovery_client(browser, [this] { return now; });
  std::vector<DiscoveryEvent> events;
  std::vector<std::size_t> list_sizes_seen;  // the list size each callback saw
  asio::io_context io;

  DiscoveryEventCallback callback() {
    // Reading the list inside the callback shows whether the change was applied before the event.
    return std::make_shared<const std::function<void(DiscoveryEvent)>>([this](DiscoveryEvent e) {
      list_sizes_seen.push_back(client->servers->list.size());
      events.push_back(std::move(e));
    });
  }

  void start(DiscoveryEventCallback cb) { ASSERT_TRUE(start_mdns_browse(*client, io.get_executor(), std::move(cb))); }
  // The ASSERT fails unless some open channel accepted the notice.
  void push(const BrowseNotice& n) { ASSERT_TRUE(browser->push(n)); }
  void resolve(ResolvedService s) { push(ServiceResolved{std::move(s)}); }
  void remove(std::string full_name) { push(ServiceRemoved{std::string(zelk_service_type), std::move(full_name)}); }
  // Stopping closes every channel; io.run() then handles the queued notices, sees the end and
  // returns.
  void finish() {
    browser->stop();
    io.run();
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& s : list_discovered_servers(*client)) out.push_back(s.id);
    return out;
  }
};

TEST(DiscoveryLoop, RepeatedSearchStartIsSuppressed) {
  LoopFixture f;
  DiscoveryLogs logs(spdlog::level::debug);
  f.start(f.callback());
  // Three starts come before the stop and one after it. Only the first gives DiscoveryStarted and
  // an info line; the other three are logged at debug as repeats, including the one after
  // SearchStopped.
  for (int i = 0; i < 3; ++i) f.push(SearchStarted{std::string(zelk_service_type)});
  f.push(SearchStopped{std::string(zelk_service_type)});
  f.push(SearchStarted{std::string(zelk_service_type)});
  f.finish();
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<DiscoveryStarted>(f.events[0]));
  EXPECT_TRUE(std::holds_alternative<DiscoveryStopped>(f.events[1]));
  std::size_t started = 0, repeats = 0;
  for (const auto& l : logs.lines()) {
    if (l.message == "🔍 mDNS search started" && l.level == spdlog::level::info) ++started;
    if (l.message == "🔍 mDNS search already active (suppressing repeat)" && l.level == spdlog::level::debug) ++repeats;
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(repeats, 3u);
  EXPECT_TRUE(logs.contains("⏹️  mDNS search stopped"));
  EXPECT_TRUE(logs.contains("🔍 Starting mDNS server discovery for: _zelkmedia._tcp.local."));
  // browse ran once, for the zelk service type.
  EXPECT_EQ(f.browser->browsed(), std::vector<std::string>{"_zelkmedia._tcp.local."});
}

TEST(DiscoveryLoop, FoundAndUnusableServicesAreNotTracked) {
  LoopFixture f;
  DiscoveryLogs logs;
  f.start(f.callback());
  f.resolve(service("A._zelkmedia._tcp.local.", {"192.168.1.10"}, {{"server_id", b("a")}}));
  // B has no server_id, so its full name serves as its id.
  f.resolve(service("B._zelkmedia._tcp.local.", {"192.168.1.11"}));
  // ServiceFound alone adds nothing, and a service with only ::1 has no usable address, so C is
  // never tracked and only A and B raise events.
  f.push(ServiceFound{std::string(zelk_service_type), "C._zelkmedia._tcp.local."});
  f.push(ServiceResolved{service("C._zelkmedia._tcp.local.", {"::1"})});
  f.finish();
  ASSERT_EQ(f.ids(), (std::vector<std::string>{"a", "B._zelkmedia._tcp.local."}));
  EXPECT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(logs.contains("✅ Discovered server: A._zelkmedia._tcp.local. at 192.168.1.10:8096"));
}

TEST(DiscoveryLoop, ResolvedAgainReplacesInPlace) {
  LoopFixture g;
  g.start(g.callback());
  g.resolve(service("A._zelkmedia._tcp.local.", {"192.168.1.10"}, {{"server_id", b("a")}}));
  g.resolve(service("B._zelkmedia._tcp.local.", {"192.168.1.11"}));
  // The clock moves to 160, so the later resolves carry discovered_at 160.
  g.now = 160;
  g.resolve(service("A._zelkmedia._tcp.local.", {"192.168.1.99"}, {{"server_id", b("a")}}, 9000));
  // Another full name with the same server id takes the same entry.
  g.resolve(service("A2._zelkmedia._tcp.local.", {"192.168.1.50"}, {{"server_id", b("a")}}));
  g.finish();
  auto list = list_discovered_servers(*g.client);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].name, "A2._zelkmedia._tcp.local.");
  EXPECT_EQ(list[0].host, "192.168.1.50");
  EXPECT_EQ(list[0].discovered_at, 160);
  EXPECT_EQ(list[1].id, "B._zelkmedia._tcp.local.");
  // Each resolve raises an event, replacements included; the third carries A's new host and port.
  ASSERT_EQ(g.events.size(), 4u);
  const auto& third = std::get<ServerDiscovered>(g.events[2]).server;
  EXPECT_EQ(third.host, "192.168.1.99");
  EXPECT_EQ(third.port, 9000);
  EXPECT_EQ(third.discovered_at, 160);
  // Each event came after its change was in the list.
  EXPECT_EQ(g.list_sizes_seen, (std::vector<std::size_t>{1, 2, 2, 2}));
}

TEST(DiscoveryLoop, RemovalMatchesByFullName) {
  LoopFixture f;
  DiscoveryLogs logs;
  f.start(f.callback());
  f.resolve(service("A._zelkmedia._tcp.local.", {"192.168.1.10"}, {{"server_id", b("a1")}}));
  f.resolve(service("B._zelkmedia._tcp.local.", {"192.168.1.11"}));
  // The same full name arrives with a different server_id, so A is tracked twice, once as a1 and
  // once as a2.
  f.resolve(service("A._zelkmedia._tcp.local.", {"192.168.1.12"}, {{"server_id", b("a2")}}));
  f.remove("Nobody._zelkmedia._tcp.local.");
  f.remove("A._zelkmedia._tcp.local.");
  f.finish();

  EXPECT_EQ(f.ids(), std::vector<std::string>{"B._zelkmedia._tcp.local."});
  // Three discoveries come first, then one removal per id in the order they were added; the name
  // that matches nothing raises none.
  ASSERT_EQ(f.events.size(), 5u);
  const auto& r1 = std::get<ServerRemoved>(f.events[3]);
  const auto& r2 = std::get<ServerRemoved>(f.events[4]);
  EXPECT_EQ(r1.id, "a1");
  EXPECT_EQ(r2.id, "a2");
  EXPECT_EQ(r1.name, "A._zelkmedia._tcp.local.");
  EXPECT_EQ(r2.name, "A._zelkmedia._tcp.local.");
  // The list already held one entry at the first removal event, so both A entries were gone before
  // either event fired.
  EXPECT_EQ(f.list_sizes_seen[3], 1u) << "removed before the events";
  EXPECT_TRUE(logs.contains("🔴 [trace] mDNS ServiceRemoved: Nobody._zelkmedia._tcp.local."));
  EXPECT_TRUE(logs.contains("🔴 [trace] mDNS ServiceRemoved matched 0 tracked server(s) for Nobody._zelkmedia._tcp.local."));
  EXPECT_TRUE(logs.contains("🔴 [trace] mDNS ServiceRemoved matched 2 tracked server(s) for A._zelkmedia._tcp.local."));
}

TEST(DiscoveryLoop, SharedIdRemovedOnlyThroughTheLastName) {
  LoopFixture f;
  f.start(f.callback());
  f.resolve(service("X._zelkmedia._tcp.local.", {"192.168.1.10"}, {{"server_id", b("s")}}));
  // Y shares X's server_id, so it takes over the same entry under its own name.
  f.resolve(service("Y._zelkmedia._tcp.local.", {"192.168.1.10"}, {{"server_id", b("s")}}));
  f.remove("X._zelkmedia._tcp.local.");
  f.remove("Y._zelkmedia._tcp.local.");
  f.finish();
  EXPECT_TRUE(f.ids().empty());
  // Removing X raised no event; the entry went only when Y, its last name, was removed.
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(std::get<ServerRemoved>(f.events[2]).name, "Y._zelkmedia._tcp.local.");
}

TEST(DiscoveryLoop, WithoutCallbackTheListStillChanges) {
  LoopFixture f;
  DiscoveryLogs logs;
  // With no callback the list and the search-active flag still change, and the flag stays set
  // after the browser stops.
  f.start(nullptr);
  f.push(SearchStarted{std::string(zelk_service_type)});
  f.resolve(service("A._zelkmedia._tcp.local.", {"192.168.1.10"}));
  f.resolve(service("B._zelkmedia._tcp.local.", {"192.168.1.11"}));
  f.remove("B._zelkmedia._tcp.local.");
  f.finish();
  EXPECT_EQ(f.ids(), std::vector<std::string>{"A._zelkmedia._tcp.local."});
  EXPECT_TRUE(f.client->search_active->active);
  EXPECT_TRUE(logs.contains("🔍 mDNS search started"));
  EXPECT_TRUE(logs.contains("🔴 [trace] mDNS ServiceRemoved matched 1 tracked server(s) for B._zelkmedia._tcp.local."));
}

TEST(DiscoveryLoop, FailedBrowseIsReturned) {
  LoopFixture f;
  // The error is set before start, so start_mdns_browse returns it and nothing is tracked.
  f.browser->fail_browse("no socket");
  auto started = start_mdns_browse(*f.client, f.io.get_executor(), f.callback());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "no socket");
  EXPECT_TRUE(list_discovered_servers(*f.client).empty());
}

}  // namespace
}  // namespace zelk::air
