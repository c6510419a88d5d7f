/*
 * Tests LAN server discovery: how reply datagrams are parsed, the error texts, and the discover
 * functions that send a probe and gather replies for a time window. LanFixture pairs a loopback
 * UDP responder with a discovery run on one io_context. The responder waits for the probe, records
 * it and sends back the scripted answers, while discovery listens until its window ends. One test
 * sends the real broadcast inside a network namespace of its own, and the last one checks that the
 * mDNS discovery task passes the browser's outcome through.
 */
#include "zelk/client/lan_discovery.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zelk/air/scripted_browser.hpp"
#include "zelk/client/discovery.hpp"
#include "zelk/testing/network_namespace.hpp"

namespace zelk::client {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

std::optional<DiscoveredJellyfinServer> parse(std::string_view text) {
  // The reply parser takes raw bytes, so the text's characters are passed as a span of uint8_t
  // over the same memory.
  return parse_discovery_reply(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ParseDiscoveryReply, ReadsOnlyExactReplies) {
  struct Case {
    const char* text;
    std::optional<DiscoveredJellyfinServer> server;
  };
  // Two forms are accepted. One is an object with exactly cased Id and Address: unknown keys are
  // ignored, a null or empty Name becomes the default name, and values keep their spaces. The
  // other is an array of exactly three items: address, id, name. Rejected: an empty Id, a missing
  // or null Address, other key cases, wrong value types, duplicate keys, anything after the value,
  // a bare string, empty input, and the probe text itself.
  const Case cases[] = {
      {R"({"Address":"http://10.0.0.5:8096","Id":"abc","Name":"Den"})", {{"abc", "Den", "http://10.0.0.5:8096"}}},
      {R"(  {"Id":"abc","Address":"a","EndpointAddress":null,"Extra":{"x":[1]}}  )", {{"abc", "Jellyfin", "a"}}},
      {R"({"Id":"abc","Address":"a","Name":null})", {{"abc", "Jellyfin", "a"}}},
      {R"({"Id":"abc","Address":"a","Name":""})", {{"abc", "Jellyfin", "a"}}},
      {R"({"Id":" x ","Address":"not a url","Name":" N "})", {{" x ", " N ", "not a url"}}},
      {R"(["a","abc","Den"])", {{"abc", "Den", "a"}}},
      {R"(["a","abc",null])", {{"abc", "Jellyfin", "a"}}},
      {R"(["a","abc"])", std::nullopt},
      {R"(["a","abc","Den","more"])", std::nullopt},
      {R"({"Id":"","Address":"a"})", std::nullopt},
      {R"({"Id":"abc"})", std::nullopt},
      {R"({"Id":"abc","Address":null})", std::nullopt},
      {R"({"id":"abc","name":"Den","address":"a"})", std::nullopt},
      {R"({"Id":5,"Address":"a"})", std::nullopt},
      {R"({"Id":"abc","Address":"a","Name":7})", std::nullopt},
      {R"({"Id":"abc","Id":"abd","Address":"a"})", std::nullopt},
      {R"({"Id":"abc","Address":"a"} trailing)", std::nullopt},
      {R"({"Id":"abc","Address":"a"}{})", std::nullopt},
      {"Who is JellyfinServer?", std::nullopt},
      {"", std::nullopt},
      {"\"abc\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.server) << c.text;
}

TEST(JellyfinError, Texts) {
  using K = JellyfinError::Kind;
  // Only the discovery kind adds a prefix, and only http_status shows the status code. other gives
  // the message unchanged.
  EXPECT_EQ((JellyfinError{K::discovery, "Network is unreachable", 0}).text(),
            "Jellyfin LAN discovery failed: Network is unreachable");
  EXPECT_EQ((JellyfinError{K::http_status, "nope", 404}).text(), "Jellyfin returned HTTP 404: nope");
  EXPECT_EQ((JellyfinError{K::other, "plain", 0}).text(), "plain");
}

// A responder on 127.0.0.1 that answers the probe with the given datagrams.
struct LanFixture {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which discovery then reads back from local_endpoint.
  udp::socket responder{io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::string probe_seen;
  // Stays empty until discovery completes, so a run that never finished can be told apart from one
  // that returned an empty list.
  std::optional<std::expected<std::vector<DiscoveredJellyfinServer>, JellyfinError>> result;

  void run(std::vector<std::string> answers, std::chrono::milliseconds window) {
    auto respond = [&]() -> asio::awaitable<void> {
      // 64 bytes hold the probe; a longer datagram would be cut to this size.
      std::array<char, 64> buf{};
      udp::endpoint from;
      auto n = co_await responder.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      probe_seen.assign(buf.data(), n);
      for (const auto& a : answers) co_await responder.async_send_to(asio::buffer(a), from, asio::use_awaitable);
    };
    auto discover = [&]() -> asio::awaitable<void> { result = co_await discover_lan_to(responder.local_endpoint(), window); };
    asio::co_spawn(io, respond, asio::detached);
    asio::co_spawn(io, discover, asio::detached);
    // run returns once both coroutines end: the responder after its last answer, and discovery
    // when its window closes.
    io.run();
  }
};

TEST(DiscoverLan, CollectsFirstAnswersSorted) {
  LanFixture f;
  auto started = std::chrono::steady_clock::now();
  // Traced through: the second Id 3 reply is dropped, so the first address is kept. The garbage
  // reply and the empty Id are skipped, and the nameless reply gets the default name. Results sort
  // by name in byte order, so A and B come before lowercase a, and the two entries named B sort by
  // Id, 0 before 2.
  f.run({R"({"Id":"2","Name":"B","Address":"http://b"})", R"({"Id":"1","Name":"a","Address":"http://a"})",
         R"({"Id":"3","Name":"A","Address":"http://first"})", R"({"Id":"3","Name":"A","Address":"http://second"})",
         R"({"Id":"0","Name":"B","Address":"http://b0"})", "garbage", R"({"Id":"","Address":"x"})",
         R"({"Id":"9","Address":"http://nameless"})"},
        300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the window is waited out";
  EXPECT_EQ(f.probe_seen, "Who is JellyfinServer?");
  ASSERT_TRUE(f.result.has_value());
  ASSERT_TRUE(f.result->has_value()) << f.result->error().text();
  EXPECT_EQ(**f.result, (std::vector<DiscoveredJellyfinServer>{{"3", "A", "http://first"},
                                                                {"0", "B", "http://b0"},
                                                                {"2", "B", "http://b"},
                                                                {"9", "Jellyfin", "http://nameless"},
                                                                {"1", "a", "http://a"}}));
  // When written out, an entry uses lowercase keys in the order id, name, address, unlike the
  // capitalised keys it is read from.
  nlohmann::ordered_json j = (**f.result)[0];
  EXPECT_EQ(j.dump(), R"({"id":"3","name":"A","address":"http://first"})");
}

TEST(DiscoverLan, NoAnswerGivesAnEmptyList) {
  LanFixture f;
  f.run({}, 100ms);
  ASSERT_TRUE(f.result.has_value());
  ASSERT_TRUE(f.result->has_value());
  EXPECT_TRUE((*f.result)->empty());
}

// The real broadcast, only inside a namespace of the test's own: the probe goes to
// 255.255.255.255:7359 and a responder there answers it.
TEST(DiscoverLan, BroadcastReachesAResponderInANamespace) {
  zelk::testing::NetworkNamespace ns("lan", {"broadcast 255.255.255.255 dev lo table local"});
  // The test needs a namespace with a broadcast route on lo; without one it is skipped rather than
  // failed.
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace with broadcast on lo (needs root and ip)";
  std::string probe_seen;
  std::optional<std::expected<std::vector<DiscoveredJellyfinServer>, JellyfinError>> result;
  ASSERT_TRUE(ns.run_inside([&] {
    asio::io_context io;
    // Binds the discovery port on every address, so the probe broadcast to port 7359 reaches it.
    udp::socket responder(io, udp::endpoint(asio::ip::address_v4::any(), 7359));
    auto respond = [&]() -> asio::awaitable<void> {
      std::array<char, 64> buf{};
      udp::endpoint from;
      auto n = co_await responder.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      probe_seen.assign(buf.data(), n);
      const std::string answer = R"({"Id":"7","Name":"Den","Address":"http://den"})";
      co_await responder.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    };
    auto discover = [&]() -> asio::awaitable<void> { result = co_await discover_lan(300ms); };
    asio::co_spawn(io, respond, asio::detached);
    asio::co_spawn(io, discover, asio::detached);
    io.run();
  }));
  EXPECT_EQ(probe_seen, "Who is JellyfinServer?");
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, (std::vector<DiscoveredJellyfinServer>{{"7", "Den", "http://den"}}));
}

TEST(StartServerDiscoveryTask, PassesTheBrowseOutcomeOn) {
  asio::io_context io;
  auto browser = std::make_shared<air::ScriptedMdnsBrowser>();
  auto client = air::make_discovery_client(browser);
  // Starting the task browses exactly one service type, "_zelkmedia._tcp.local.".
  ASSERT_TRUE(start_server_discovery_task(*client, io.get_executor(), nullptr).has_value());
  EXPECT_EQ(browser->browsed(), std::vector<std::string>{"_zelkmedia._tcp.local."});

  auto failing = std::make_shared<air::ScriptedMdnsBrowser>();
  failing->fail_browse("mDNS socket: bind: Address already in use");
  auto other = air::make_discovery_client(failing);
  auto started = start_server_discovery_task(*other, io.get_executor(), nullptr);
  ASSERT_FALSE(started.has_value());
  // A browse failure comes back as the task's error, with the browser's message unchanged.
  EXPECT_EQ(started.error(), "mDNS socket: bind: Address already in use");
  browser->stop();
  io.run();
}

}  // namespace
}  // namespace zelk::client
