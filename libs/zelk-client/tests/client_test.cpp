// The client core against the fake media server on loopback: the connect
// sequence, the protocol gate, the TLS fallback, the options table and the
// forwarding of session events from the current server.

#include "zelk/client/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "support/log_lines.hpp"
#include "zelk/air/scripted_browser.hpp"
#include "zelk/client/session_forwarding.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/testing/fake_media_server.hpp"

namespace zelk::client {
namespace {

using namespace std::chrono_literals;
using zelk::testing::FakeMediaServer;
using zelk::testing::FakeMediaServerOptions;

std::string info_json(std::string_view id, std::uint32_t api, std::uint32_t playback) {
  return fmt::format(
      R"({{"id":"{}","name":"Den","version":"2.1.0","host":"elsewhere.example","port":1,)"
      R"("serverApiProtocol":{},"playbackProtocol":{},"tls":true}})",
      id, api, playback);
}

// Binding to port 0 lets the OS pick a free loopback port; the acceptor closes when the function
// returns, leaving a port that nothing listens on, which the fallback test uses as a closed port.
std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// The runtime is declared before the client, so the client is destroyed first, while the executor
// it was initialised with still exists.
struct ClientFixture {
  std::unique_ptr<os::Runtime> runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1}).value();
  std::shared_ptr<ZelkClient> client = make_client();

  // The 20 ms reconnect delay keeps listener reconnects fast, which the forwarding tests rely on
  // when they wait for a second connection. request_limit feeds timings.http.total: with 2s, a
  // request that never gets a final answer fails as "request timed out after 2000 ms".
  std::shared_ptr<ZelkClient> make_client(std::chrono::milliseconds request_limit = 10s) {
    Timings timings;
    timings.reconnect_delay = 20ms;
    timings.http.total = request_limit;
    auto made = std::make_shared<ZelkClient>(timings);
    // The third argument is the discovery factory (see DiscoveryIsStoredOnlyWhenItsBrowseStarts);
    // passing nullptr for the last two leaves this client without discovery.
    EXPECT_TRUE(made->init_client_runtime(runtime->executor(), nullptr, nullptr));
    return made;
  }
  // Connects the fixture's current client to the fake server, blocking the test thread until the
  // whole connect sequence finishes.
  ClientResult<ServerInfo> verify(const FakeMediaServer& server, ConnectionOptions options = {}) {
    return runtime->block_on(client->connect_and_verify(server.host(), server.port(), std::move(options))).value();
  }
  // An empty info leaves /api/info without a scripted answer; tests that only probe /health pass
  // nothing here.
  std::unique_ptr<FakeMediaServer> server(std::string_view info = {}) {
    auto started = FakeMediaServer::start();
    EXPECT_TRUE(started) << started.error();
    if (!info.empty()) (*started)->answer_json("GET", "/api/info", std::string(info));
    return std::move(*started);
  }
};

// This client speaks version 5 on both planes. The API plane is checked first: {6, 3} is refused
// as client_too_old on serverApiProtocol even though playback 3 is also old. An API version of 0
// is let through as a legacy host with one warning, while playback 0 alone is allowed silently.
// The 4294967295 case checks that the largest uint32 compares as newer, not as a wrapped-around
// value.
TEST(ProtocolGate, ComparesEachPlaneWithThisClientsVersion) {
  using Kind = ProtocolMismatch::Kind;
  struct Case {
    std::uint32_t api, playback;
    std::optional<ProtocolMismatch> refused;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {5, 0, std::nullopt},
      {5, 5, std::nullopt},
      {4, 5, ProtocolMismatch{Kind::server_too_old, "serverApiProtocol", 5, 4}},
      {4, 9, ProtocolMismatch{Kind::server_too_old, "serverApiProtocol", 5, 4}},
      {6, 3, ProtocolMismatch{Kind::client_too_old, "serverApiProtocol", 5, 6}},
      {5, 9, ProtocolMismatch{Kind::client_too_old, "playbackProtocol", 5, 9}},
      {0, 2, ProtocolMismatch{Kind::server_too_old, "playbackProtocol", 5, 2}},
      {4294967295u, 5, ProtocolMismatch{Kind::client_too_old, "serverApiProtocol", 5, 4294967295u}},
  };
  // Captures log lines for the whole loop; clearing at the start of each case makes the warning
  // count below belong to that case only.
  testing::LogLines logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("api {} playback {}", c.api, c.playback));
    logs.clear();
    ServerInfo info;
    info.name = "Den";
    info.server_api_protocol = c.api;
    info.playback_protocol = c.playback;
    auto checked = check_protocol_versions(info);
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refused);
    } else {
      EXPECT_TRUE(checked);
    }
    // Filters by message prefix and by the protocol logger's name, so exactly one warning is
    // expected when api is 0 and none otherwise.
    const auto warnings = logs.starting_with("Server omitted serverApiProtocol", "Zelk::client::protocol");
    EXPECT_EQ(warnings.size(), c.api == 0 ? 1u : 0u);
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].message, "Server omitted serverApiProtocol — allowing legacy host server=Den expected=5");
    }
  }

  // The JSON form carries the kebab-case code plus the same human text that text() gives, with the
  // client and server numbers filled in.
  const ProtocolMismatch old{Kind::server_too_old, "serverApiProtocol", 5, 4};
  EXPECT_EQ(protocol_mismatch_json(old).dump(),
            R"({"code":"server-too-old","message":"Server is too old for this client (client 5, server 4). )"
            R"(Update Zelk on the host machine."})");
  const ProtocolMismatch young{Kind::client_too_old, "playbackProtocol", 5, 9};
  EXPECT_EQ(young.code(), "client-too-old");
  EXPECT_EQ(young.text(), "Client is too old for this server (client 5, server 9). Update the Zelk app.");
}

// Expected rules, traced from the table: with no token and no pin and use_tls absent, no options
// are built at all; use_tls false with a pin but no token also builds none. An absent use_tls
// means TLS whenever a token or pin is given. A pin yields pinned TLS, and no pin yields TLS that
// accepts any certificate.
TEST(ConnectionOptionsTable, FollowsUseTlsTokenAndPin) {
  const std::optional<std::string> token = "t", pin = "p", none;
  const std::optional<TlsOptions> no_tls, tls_any = TlsOptions{}, tls_pin = TlsOptions{pin};
  struct Case {
    std::optional<bool> use_tls;
    std::optional<std::string> token, pin;
    std::optional<ConnectionOptions> expected;
  };
  const Case cases[] = {
      {false, none, none, std::nullopt},
      {false, none, pin, std::nullopt},
      {false, token, pin, ConnectionOptions{token, no_tls}},
      {true, token, pin, ConnectionOptions{token, tls_pin}},
      {std::nullopt, token, pin, ConnectionOptions{token, tls_pin}},
      {true, token, none, ConnectionOptions{token, tls_any}},
      {std::nullopt, token, none, ConnectionOptions{token, tls_any}},
      {true, none, pin, ConnectionOptions{none, tls_pin}},
      {std::nullopt, none, pin, ConnectionOptions{none, tls_pin}},
      {true, none, none, ConnectionOptions{none, tls_any}},
      {std::nullopt, none, none, std::nullopt},
  };
  for (const Case& c : cases) {
    // Prints use_tls as true, false or absent, because an optional bool would otherwise print
    // ambiguously.
    SCOPED_TRACE(fmt::format("use_tls {} token {} pin {}", c.use_tls ? (*c.use_tls ? "true" : "false") : "absent",
                             c.token.has_value(), c.pin.has_value()));
    EXPECT_EQ(build_connection_options(c.token, c.pin, c.use_tls), c.expected);
  }
}

// 2xx health answers connect; 1xx, 3xx and 5xx fail before /api/info is ever requested. A 199 is
// interim, so the 2s limit from make_client is what ends the wait.
TEST(ConnectSequence, HealthStatusDecidesWhetherInfoIsAsked) {
  struct Case {
    unsigned status;
    const char* error;  // nullptr: connected
  };
  const Case cases[] = {{204, nullptr},
                        {200, nullptr},
                        // 1xx is interim in HTTP: the client waits for a final answer that never comes.
                        {199, "Failed to connect to server"},
                        {300, "Server returned status: 300 Multiple Choices"},
                        {503, "Server returned status: 503 Service Unavailable"}};
  ClientFixture f;
  f.client = f.make_client(2s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Clears any connection left by the previous case, so the "Not connected" check below reflects
    // only this case.
    f.client->disconnect_current_server();
    auto server = f.server();
    zelk::testing::HttpResponse health;
    health.status = c.status;
    server->answer("GET", "/health", health);
    auto info = f.verify(*server);
    if (c.error == nullptr) {
      ASSERT_TRUE(info) << info.error().text();
      EXPECT_NE(f.client->peek_current_connection(), nullptr);
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), c.error);
    // A failed health check must stop the sequence before the info request.
    EXPECT_TRUE(server->requests_to("GET", "/api/info").empty());
    if (c.status == 199) {
      EXPECT_EQ(info.error().cause->text(), "request timed out after 2000 ms");
    }
    EXPECT_EQ(f.client->current_connection().error(), "Not connected to a server");
  }
}

TEST(ConnectSequence, AnswersTheInfoWithWhatTheConnectionUsed) {
  ClientFixture f;
  auto server = f.server(info_json("den-1", 5, 5));
  EXPECT_EQ(f.client->current_server_info(), std::nullopt);
  auto info = f.verify(*server);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->id, "den-1");
  EXPECT_EQ(info->host, "127.0.0.1");
  EXPECT_EQ(info->port, server->port());
  EXPECT_FALSE(info->tls);  // the server claims TLS, but this is "http://"
  EXPECT_EQ(f.client->current_server_info(), *info);
  // The stored connection's base URL is the fake server's own, so later commands go to the server
  // that was verified.
  EXPECT_EQ(f.client->current_connection().value()->base_url(), server->base_url());
}

// Connects to a first server, then checks that each kind of refusal from a second server leaves
// the first connection and its info in place.
TEST(ConnectSequence, AFailedConnectKeepsTheCurrentConnection) {
  ClientFixture f;
  testing::LogLines logs;
  auto first = f.server(info_json("first", 5, 5));
  ASSERT_TRUE(f.verify(*first));
  const auto current = f.client->peek_current_connection();

  struct Case {
    const char* name;
    std::string info;
    const char* error;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"server too old", info_json("old", 4, 5),
       "Server is too old for this client (client 5, server 4). Update Zelk on the host machine.", "server-too-old"},
      {"client too old", info_json("new", 5, 6),
       "Client is too old for this server (client 5, server 6). Update the Zelk app.", "client-too-old"},
      {"unreadable info", R"({"name":"no id"})", "Failed to parse server info", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = f.server(c.info);
    auto refused = f.verify(*other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
    // Only protocol refusals carry a mismatch; a parse failure carries a cause instead.
    EXPECT_EQ(refused.error().mismatch.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(refused.error().mismatch->code(), *c.code);
      // Context added later keeps the refusal recognisable.
      EXPECT_EQ(refused.error().context("Select failed").mismatch->code(), *c.code);
      EXPECT_TRUE(logs.wait_for("Rejecting server connection due to protocol mismatch code=" + std::string(*c.code)));
    } else {
      ASSERT_NE(refused.error().cause, nullptr);
      // The cause keeps the parser's message for the body that has no id field.
      EXPECT_EQ(refused.error().cause->text(), "missing field `id`");
    }
    // Pointer equality: the very same connection object is still current, not a new one made to
    // the first server.
    EXPECT_EQ(f.client->peek_current_connection(), current);
    EXPECT_EQ(f.client->current_server_info()->id, "first");
  }
}

// Both the plain HTTP attempt and the TLS attempt fail against the closed port; their texts are
// joined into one error, and no single cause is kept.
TEST(ConnectSequence, FallbackToAClosedPortCombinesBothFailures) {
  ClientFixture f;
  const auto port = unused_port();
  auto info = f.runtime->block_on(f.client->connect_with_tls_fallback("127.0.0.1", port)).value();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "HTTP failed (Failed to connect to server); TLS failed (Failed to connect to server)");
  EXPECT_EQ(info.error().cause, nullptr);
}

// A second loopback address serving only TLS: the plain attempt cannot succeed, so success here
// proves the fallback moved to TLS and accepted a certificate with no pin given.
TEST(ConnectSequence, FallbackReachesATlsServerWithoutItsPin) {
  ClientFixture f;
  FakeMediaServerOptions options;
  options.address = "127.0.0.2";
  options.tls = true;
  auto server = FakeMediaServer::start(std::move(options)).value();
  auto info = f.runtime->block_on(f.client->connect_with_tls_fallback("127.0.0.2", server->port())).value();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->tls);
  EXPECT_TRUE(f.client->current_connection().value()->base_url().starts_with("https://127.0.0.2:"));
}

// A 64-character pin has the length of a SHA-256 hex digest but does not match this certificate,
// so the handshake is refused; the server's real digest then succeeds, and the token arrives as a
// Bearer header.
TEST(ConnectSequence, APinnedConnectionRefusesAnotherCertificate) {
  ClientFixture f;
  FakeMediaServerOptions options;
  options.address = "127.0.0.2";
  options.tls = true;
  auto server = FakeMediaServer::start(std::move(options)).value();
  auto wrong = f.verify(*server, ConnectionOptions{std::nullopt, TlsOptions{std::string(64, 'e')}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Failed to connect to server");
  EXPECT_EQ(wrong.error().cause->text(), "TLS handshake failed: server trust cert pin mismatch");
  auto right = f.verify(*server, ConnectionOptions{"tok-123", TlsOptions{server->cert_sha256()}});
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_EQ(server->requests_to("GET", "/api/info").back().header("Authorization"), "Bearer tok-123");
}

// A default-constructed client has no runtime: connecting fails at once, and every query answers
// empty or "Not connected" rather than failing.
TEST(ClientState, WithoutRuntimeOrConnection) {
  ZelkClient bare;
  auto handle = bare.connect_to_server("127.0.0.1", 1, {});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text(), "Runtime not initialized");
  EXPECT_EQ(bare.current_connection().error(), "Not connected to a server");
  EXPECT_EQ(bare.current_server_info(), std::nullopt);
  EXPECT_TRUE(bare.list_known_servers().empty());
  bare.disconnect_current_server();  // nothing to do, and no failure
  EXPECT_EQ(bare.peek_current_connection(), nullptr);
}

// Three factories: one whose browse fails, one that cannot even build a client, and one that
// works. A failed browse is reported as the init error, but the runtime set before it stays
// stored.
TEST(ClientState, DiscoveryIsStoredOnlyWhenItsBrowseStarts) {
  auto runtime = os::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  auto browser = std::make_shared<air::ScriptedMdnsBrowser>();
  browser->fail_browse("socket refused");
  ZelkClient failing;
  auto failed = failing.init_client_runtime(runtime->executor(), nullptr, [&] {
    return std::expected<std::shared_ptr<air::DiscoveryClient>, std::string>(air::make_discovery_client(browser));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "socket refused");
  EXPECT_TRUE(failing.runtime().has_value());  // the runtime stays stored

  ZelkClient no_browser;
  auto refused = no_browser.init_client_runtime(runtime->executor(), nullptr, [] {
    return std::expected<std::shared_ptr<air::DiscoveryClient>, std::string>(std::unexpected("mDNS socket: denied"));
  });
  EXPECT_EQ(refused.error(), "mDNS socket: denied");

  auto working = std::make_shared<air::ScriptedMdnsBrowser>();
  ZelkClient client;
  ASSERT_TRUE(client.init_client_runtime(runtime->executor(), nullptr, [&] {
    return std::expected<std::shared_ptr<air::DiscoveryClient>, std::string>(air::make_discovery_client(working));
  }));
  // A working browse starts on the client's single service type.
  EXPECT_EQ(working->browsed(), std::vector<std::string>{"_zelkmedia._tcp.local."});
}

// What the forwarder emits, waited on by the test.
class Emitted {
 public:
  // Each call records the event and notifies waiters before it applies `fail`, so failed emits are
  // still visible in events().
  EmitEvent emitter(bool fail = false) {
    return [this, fail](std::string_view name, const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(name) + " " + payload.dump());
      }
      changed_.notify_all();
      if (fail) return std::unexpected("window gone");
      return {};
    };
  }
  // Returns false when `limit` passes with fewer than `count` events; the tests use short limits
  // to prove that nothing more arrives.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  // Returns a copy taken under the lock, so callers can inspect it while the forwarder keeps
  // emitting.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A server-side streamReady frame with a fixed timestamp of 7, matching the StreamReadyEvent built
// in the lagging test.
std::string ready(std::string_view item) {
  return R"({"type":"streamReady","itemId":")" + std::string(item) + R"(","timestamp":7})";
}
// The emitted form: the event name, then the source server's id with the original frame nested
// under "server".
std::string forwarded(std::string_view source, std::string_view item) {
  return fmt::format(R"(zelk:session_event {{"source":"{}","event":{{"server":{}}}}})", source, ready(item));
}

// After the switch, A's listener keeps reading because held_a keeps A's connection alive. Still,
// a2 and a3 must not be forwarded, while b1 and b2 are.
TEST(SessionForwarding, AfterSwitchingServersOnlyTheNewServersEventsAreForwarded) {
  Emitted emitted;  // outlives the runtime, which the forwarder emits on
  ClientFixture f;
  ClientFacade facade{f.client};
  auto a = f.server(info_json("server-a", 5, 5));
  auto b = f.server(info_json("server-b", 5, 5));

  ASSERT_TRUE(f.verify(*a));
  start_session_event_forwarding(emitted.emitter(), facade, "server-a");
  ASSERT_TRUE(a->events().wait_for_connections(1, 5s));
  a->send_event(ready("a1"));
  ASSERT_TRUE(emitted.wait_for(1));

  // A command still holding A's connection keeps its listener reading.
  const auto held_a = f.client->peek_current_connection();
  ASSERT_TRUE(f.verify(*b));
  start_session_event_forwarding(emitted.emitter(), facade, "server-b");
  ASSERT_TRUE(b->events().wait_for_connections(1, 5s));
  a->send_event(ready("a2"));
  b->send_event(ready("b1"));
  a->send_event(ready("a3"));
  b->send_event(ready("b2"));
  ASSERT_TRUE(emitted.wait_for(3));
  // A short wait for a fourth event proves that A's later frames were dropped rather than merely
  // delayed.
  EXPECT_FALSE(emitted.wait_for(4, 300ms));
  EXPECT_EQ(emitted.events(),
            (std::vector<std::string>{forwarded("server-a", "a1"), forwarded("server-b", "b1"),
                                      forwarded("server-b", "b2")}));
}

// Every emit fails with "window gone", yet the forwarder carries on until the disconnect. The `2`
// passed to wait_for covers the two failed emits: the event and the disconnect notice.
TEST(SessionForwarding, DisconnectedEndsTheForwarderAndFailedEmitsDoNot) {
  testing::LogLines logs;
  Emitted emitted;
  ClientFixture f;
  ClientFacade facade{f.client};
  auto server = f.server(info_json("den", 5, 5));
  ASSERT_TRUE(f.verify(*server));
  start_session_event_forwarding(emitted.emitter(true), facade, "den");
  ASSERT_TRUE(server->events().wait_for_connections(1, 5s));
  server->send_event(ready("x"));
  // Dropping the server's WebSocket connections makes the listener send SessionDisconnected, which
  // reaches the forwarder as "disconnected".
  server->events().drop_all();
  ASSERT_TRUE(emitted.wait_for(2));
  EXPECT_EQ(emitted.events(), (std::vector<std::string>{forwarded("den", "x"),
                                                        R"(zelk:session_event {"source":"den","event":"disconnected"})"}));
  EXPECT_TRUE(logs.wait_for("Failed to emit zelk:session_event: window gone", 2));

  // The listener reconnects, but this forwarder has ended.
  ASSERT_TRUE(server->events().wait_for_connections(2, 5s));
  server->send_event(ready("after"));
  EXPECT_FALSE(emitted.wait_for(3, 300ms));
}

TEST(SessionForwarding, EmptySourceOrNoConnectionLeavesNoForwarder) {
  testing::LogLines logs;
  Emitted emitted;
  ClientFixture f;
  ClientFacade facade{f.client};
  // The server's info has an empty id; the source passed here is what decides whether forwarding
  // starts.
  auto server = f.server(info_json("", 5, 5));
  ASSERT_TRUE(f.verify(*server));
  start_session_event_forwarding(emitted.emitter(), facade, "den");
  EXPECT_TRUE(facade.forwarding->running());
  // An empty source stops the forwarder that was running and starts none, logging the skip once.
  start_session_event_forwarding(emitted.emitter(), facade, "");
  EXPECT_FALSE(facade.forwarding->running());
  EXPECT_EQ(logs.starting_with("session event forwarding skipped: empty source", "Zelk::client::forwarding").size(),
            1u);
  ASSERT_TRUE(server->events().wait_for_connections(1, 5s));
  server->send_event(ready("x"));
  EXPECT_FALSE(emitted.wait_for(1, 300ms));

  // With no current connection, a new start leaves nothing running.
  f.client->disconnect_current_server();
  start_session_event_forwarding(emitted.emitter(), facade, "den");
  EXPECT_FALSE(facade.forwarding->running());
}

// The channel keeps 100 events. Event 0 is taken and blocks in the emitter while 1..105 are
// queued, so the oldest 5 (1..5) are lost: the forwarder reports a lag of 5, emits 6 second and
// 105 last, for 101 events in all.
TEST(SessionForwarding, ALaggingForwarderSaysHowManyItLost) {
  testing::LogLines logs;
  // The first emit blocks until the test has queued more than the channel keeps.
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  Emitted emitted;
  ClientFixture f;
  ClientFacade facade{f.client};
  auto server = f.server(info_json("den", 5, 5));
  ASSERT_TRUE(f.verify(*server));
  auto record = emitted.emitter();
  auto first = std::make_shared<std::once_flag>();
  // call_once signals `entered` only on the first emit; every emit then waits on the shared gate
  // before recording.
  EmitEvent slow = [&entered, first, gate, record](std::string_view name, const nlohmann::ordered_json& payload) {
    std::call_once(*first, [&] { entered.set_value(); });
    gate.wait();
    return record(name, payload);
  };
  start_session_event_forwarding(slow, facade, "den");
  const auto connection = f.client->peek_current_connection();
  // Sends through the client's connection object rather than over the wire, so all 106 events
  // enter the channel without network timing.
  const auto send = [&](int i) { connection->send_event(ServerEvent(StreamReadyEvent{fmt::format("{}", i), 7})); };
  send(0);
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 1; i <= 100 + 5; ++i) send(i);
  release.set_value();
  ASSERT_TRUE(emitted.wait_for(1 + 100));
  ASSERT_TRUE(logs.wait_for("zelk:session_event forwarding lagged by 5 messages"));
  const auto events = emitted.events();
  EXPECT_EQ(events[0], forwarded("den", "0"));
  EXPECT_EQ(events[1], forwarded("den", "6"));  // 1..5 were lost
  EXPECT_EQ(events[100], forwarded("den", "105"));
}

}  // namespace
}  // namespace zelk::client
