/*
 * Tests for the connection manager cover how it builds base and event URLs from host, port and
 * TLS, which server trust it picks, when requests carry the bearer token, and what it hands to the
 * listener. Fixture keeps the ListenerStart that the manager passes to its listener callback, so a
 * test can act as the listener: it can send into the shared event channel and watch the shutdown
 * signal. Loop runs the coroutines on the test thread, so a test can leave one parked on a receive
 * and later see what wakes it.
 */
#include "zelk/client/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/core/logging.hpp"
#include "zelk/http/server_trust.hpp"

namespace zelk::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using EventResult = std::expected<SessionEvent, core::BroadcastError>;

// Runs coroutines on the test's own thread, one step at a time when asked.
struct Loop {
  // Spawns the task and runs only the handlers that are already ready, so the coroutine goes as
  // far as it can without waiting. restart lets the context run again after poll has stopped it.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
    ctx.poll();
    ctx.restart();
    return f;
  }
  template <class T>
  T finish(std::future<T>& f) {
    // Runs until no work is left. A coroutine parked on something nothing will wake leaves the
    // future unready, and that is reported by throwing instead of blocking in get.
    ctx.run();
    ctx.restart();
    if (f.wait_for(0s) != std::future_status::ready) throw std::runtime_error("coroutine still waiting");
    return f.get();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = start(std::move(task));
    return finish(f);
  }
  asio::io_context ctx;
};

// Collects exactly count results, errors included, so a lag or close report can be compared
// together with the events around it.
asio::awaitable<std::vector<EventResult>> take(core::BroadcastReceiver<SessionEvent>& rx, int count) {
  std::vector<EventResult> seen;
  for (int i = 0; i < count; ++i) seen.push_back(co_await rx.receive());
  co_return seen;
}

// Each number gives a distinct event, so a test can tell from the numbers which sends reached a
// receiver.
SessionEvent ready(std::int64_t n) { return ServerEvent(StreamReadyEvent{"item", n}); }

TlsOptions pin(const char* p) { return TlsOptions{std::string(p)}; }

// A manager whose listener start is kept for the test to play the listener.
struct Fixture {
  // The callback runs during creation, so listener already has a value when the constructor
  // returns. On failure, manager stays null and the expectation reports the error.
  explicit Fixture(std::string host, std::uint16_t port = 8080, ConnectionOptions options = {}) {
    auto made = create_connection_manager(std::move(host), port, std::move(options),
                                          [this](ListenerStart start) { listener.emplace(std::move(start)); });
    EXPECT_TRUE(made) << made.error();
    if (made) manager = std::move(*made);
  }
  std::shared_ptr<ConnectionManager> manager;
  std::optional<ListenerStart> listener;
};

// The temporary Fixture and its ListenerStart are destroyed here, so only the manager survives.
// Its callers look only at URLs and tokens.
std::shared_ptr<ConnectionManager> manager_for(std::string host, ConnectionOptions options = {}) {
  return Fixture(std::move(host), 8080, std::move(options)).manager;
}

TEST(ServerAddresses, HostFormAndScheme) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool tls;
    const char* base;
    const char* ws;
  };
  // IPv6 hosts are bracketed unless they already are, and text inside the brackets, such as a zone
  // id, is copied unchanged. Port 0 is written as given. TLS selects https and wss, and the event
  // URL always ends in /api/ws/events.
  const Case cases[] = {
      {"192.168.1.20", 8080, false, "http://192.168.1.20:8080", "ws://192.168.1.20:8080/api/ws/events"},
      {"192.168.1.20", 8443, true, "https://192.168.1.20:8443", "wss://192.168.1.20:8443/api/ws/events"},
      {"::1", 8443, true, "https://[::1]:8443", "wss://[::1]:8443/api/ws/events"},
      {"fe80::1", 8080, false, "http://[fe80::1]:8080", "ws://[fe80::1]:8080/api/ws/events"},
      // The zone id stays exactly as given.
      {"fe80::1%eth0", 8080, false, "http://[fe80::1%eth0]:8080", "ws://[fe80::1%eth0]:8080/api/ws/events"},
      {"[fe80::2%25en0]", 80, true, "https://[fe80::2%25en0]:80", "wss://[fe80::2%25en0]:80/api/ws/events"},
      {"media.local", 443, true, "https://media.local:443", "wss://media.local:443/api/ws/events"},
      {"localhost", 0, false, "http://localhost:0", "ws://localhost:0/api/ws/events"},
  };
  for (const Case& c : cases) {
    const ServerUrls urls = server_urls(c.host, c.port, c.tls);
    EXPECT_EQ(urls.base_url, c.base) << c.host;
    EXPECT_EQ(urls.ws_url, c.ws) << c.host;
  }
}

TEST(ServerTrustChoice, PinnedUnlessLoopbackOrUnknown) {
  // 64 characters, the length of a SHA-256 digest written in hex.
  const std::string p(64, 'a');
  EXPECT_EQ(trust_for_host("::1", p), http::ServerTrust(http::AcceptAny{}));
  EXPECT_EQ(trust_for_host("[::1]", p), http::ServerTrust(http::AcceptAny{}));
  EXPECT_EQ(trust_for_host("10.0.0.5", std::nullopt), http::ServerTrust(http::AcceptAny{}));
  EXPECT_EQ(trust_for_host("10.0.0.5", p), http::ServerTrust(http::PinSha256{p}));
  EXPECT_EQ(trust_for_host("127.0.0.2", p), http::ServerTrust(http::PinSha256{p}));
}

TEST(RequestHeaders, TheTokenTravelsOnlyWhereItMay) {
  struct Case {
    const char* host;
    std::optional<TlsOptions> tls;
    bool carries;
  };
  // The token goes to a loopback host with or without TLS, and to any other host only over pinned
  // TLS. Plain HTTP or TLS that accepts any certificate withholds it. The pin "ab" is never
  // checked, because no request is sent.
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, true},                                             // plain, but this machine
      {"localhost", pin("ab"), true},                                                // loopback is never pinned
      {"::1", std::nullopt, true},           {"192.168.1.20", std::nullopt, false},  // plain HTTP across the network
      {"192.168.1.20", TlsOptions{}, false},                                         // TLS that accepts any certificate
      {"192.168.1.20", pin("ab"), true},                                             // pinned
      {"127.0.0.2", pin("ab"), true},        {"127.0.0.2", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto manager = manager_for(c.host, ConnectionOptions{"s3cret", c.tls});
    ASSERT_TRUE(manager) << c.host;
    EXPECT_EQ(manager->send_get(manager->base_url() + "/health").bearer_token, c.carries ? "s3cret" : "") << c.host;
    EXPECT_EQ(manager->sends_token(), c.carries) << c.host;
    EXPECT_EQ(manager->token(), "s3cret") << "kept even when withheld";
  }

  // With no token given, requests carry an empty bearer token and sends_token is false, even on
  // loopback.
  const auto without = manager_for("127.0.0.1");
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->send_get(without->base_url()).bearer_token.empty());
  EXPECT_FALSE(without->sends_token());
}

TEST(RequestHeaders, GetCarriesTheConnectionsToken) {
  const auto manager = Fixture("10.0.0.9", 8443, ConnectionOptions{"tok", pin("ff")}).manager;
  ASSERT_TRUE(manager);
  const http::HttpRequest get = manager->send_get(manager->base_url() + "/health");
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://10.0.0.9:8443/health");
  EXPECT_EQ(get.bearer_token, "tok");
  // The headers stay empty because the token travels in bearer_token and not as a header on the
  // request.
  EXPECT_TRUE(get.headers.empty()) << "the token goes only as the client's bearer token, which it never logs";
}

TEST(ConnectionManagerSetUp, TheListenerGetsItsPartAndTheManagerTheRest) {
  // The sink is present only while the two Fixtures are built, so records holds just their set-up
  // logs.
  auto sink = std::make_shared<core::CaptureSink>();
  core::add_sink(sink, core::SinkFormat::Own);
  Fixture tls("::1", 8443, ConnectionOptions{"t0ken-value", pin("AB")});
  Fixture plain("192.168.1.20", 8080, ConnectionOptions{"t0ken-value", std::nullopt});
  core::remove_sink(sink);

  EXPECT_EQ(tls.manager->host(), "::1");
  EXPECT_EQ(tls.manager->port(), 8443);
  EXPECT_EQ(tls.manager->base_url(), "https://[::1]:8443");
  // The pin "AB" is ignored because ::1 is loopback, so the client accepts any certificate. The
  // listener is given that same trust.
  EXPECT_EQ(tls.manager->client()->trust(), http::ServerTrust(http::AcceptAny{}));
  // These are the default timings, used when none are passed: 3s to connect, 10s in all, and 5s
  // between listener reconnects.
  EXPECT_EQ(tls.manager->client()->timings().connect, 3s);
  EXPECT_EQ(tls.manager->client()->timings().total, 10s);
  ASSERT_TRUE(tls.listener.has_value());
  EXPECT_EQ(tls.listener->ws_url, "wss://[::1]:8443/api/ws/events");
  ASSERT_TRUE(tls.listener->tls);
  EXPECT_EQ(tls.listener->tls->trust(), tls.manager->client()->trust());
  EXPECT_EQ(tls.listener->reconnect_delay, 5s);
  EXPECT_FALSE(tls.listener->shutdown.stop_requested());

  ASSERT_TRUE(plain.listener.has_value());
  EXPECT_EQ(plain.listener->tls, nullptr);
  // Plain HTTP has no TLS options, so the client keeps its default web PKI trust and the listener
  // gets no TLS context.
  EXPECT_EQ(plain.manager->client()->trust(), http::ServerTrust(http::WebPki{})) << "the default client";

  std::vector<std::string> info;
  std::vector<std::string> warnings;
  for (const auto& r : sink->records()) {
    if (r.target != "Zelk::client::connection") continue;
    EXPECT_EQ(r.message.find("t0ken-value"), std::string::npos) << r.message;
    (r.level == core::LogLevel::info ? info : warnings).push_back(r.message);
  }
  EXPECT_EQ(info, (std::vector<std::string>{
                      "Creating connection manager: base_url=https://[::1]:8443, ws_url=wss://[::1]:8443/api/ws/events",
                      "Creating connection manager: base_url=http://192.168.1.20:8080, "
                      "ws_url=ws://192.168.1.20:8080/api/ws/events"}));
  EXPECT_EQ(warnings.size(), 1u) << "only the plain connection withholds its token";
}

TEST(ConnectionManagerSetUp, ServerInfoIsEmptyUntilSet) {
  Fixture f("10.0.0.1");
  EXPECT_EQ(f.manager->server_info(), std::nullopt);
  f.manager->set_server_info(ServerInfo{"id", "n", "v", "10.0.0.1", 8080, 5, 5, false, std::nullopt});
  EXPECT_EQ(f.manager->server_info()->id, "id");
}

TEST(EventChannel, SubscribersSeeOnlyWhatFollowsTheirSubscription) {
  Loop loop;
  Fixture f("10.0.0.1");
  // A send made before any subscriber exists is counted as reaching zero receivers, and no later
  // subscriber ever gets it.
  EXPECT_EQ(f.manager->send_event(ready(0)), 0u);
  EXPECT_EQ(f.listener->events.send(ready(1)), 0u);
  auto early = f.manager->subscribe_events();
  f.listener->events.send(ready(2));
  auto late = f.manager->subscribe_events();
  // The manager's send_event and the listener's events sender feed the same channel and reach the
  // same subscribers.
  f.manager->send_event(SessionDisconnected{});
  EXPECT_EQ(loop.run(take(early, 2)), (std::vector<EventResult>{ready(2), SessionDisconnected{}}));
  EXPECT_EQ(loop.run(take(late, 1)), (std::vector<EventResult>{SessionDisconnected{}}));
}

TEST(EventChannel, ASubscriberThatFallsBehindLosesTheOldestAndIsToldHowMany) {
  Loop loop;
  Fixture f("10.0.0.1");
  auto slow = f.manager->subscribe_events();
  // 150 sends go to a receiver that reads none. It keeps the newest 100, so its first receive
  // reports that 50 were lost, and then it yields events 50 through 149 in order.
  for (int i = 0; i < 150; ++i) f.listener->events.send(ready(i));
  std::vector<EventResult> expected{std::unexpected(core::BroadcastError::lagged(50))};
  for (int i = 50; i < 150; ++i) expected.emplace_back(ready(i));
  EXPECT_EQ(loop.run(take(slow, 101)), expected);
}

TEST(EventChannel, ClosesOnceTheManagerAndTheListenerHaveLetGo) {
  Loop loop;
  Fixture f("10.0.0.1");
  auto rx = f.manager->subscribe_events();
  f.manager->send_event(ready(1));
  // Dropping the manager still leaves the listener's sender, so the channel stays open and rx gets
  // both events.
  f.manager.reset();
  f.listener->events.send(ready(2));  // the listener's end still works
  EXPECT_EQ(loop.run(take(rx, 2)), (std::vector<EventResult>{ready(1), ready(2)}));

  // The receive parks with nothing queued. Releasing the last sender wakes it with a closed error;
  // without that, finish would report a stuck coroutine.
  auto parked = loop.start(take(rx, 1));
  f.listener.reset();
  EXPECT_EQ(loop.finish(parked), (std::vector<EventResult>{std::unexpected(core::BroadcastError::closed())}));
}

TEST(ShutdownSignal, WakesTheListenerOnEverySend) {
  Loop loop;
  Fixture f("10.0.0.1");
  ShutdownReceiver& watch = f.listener->shutdown;

  // changed() resolves on every send, even when the value sent equals the current one, and yields
  // the value sent.
  auto woken = loop.start(watch.changed());
  f.manager->signal_shutdown(false);
  EXPECT_EQ(loop.finish(woken), false) << "false wakes to no effect";
  EXPECT_FALSE(watch.stop_requested());

  f.manager->signal_shutdown(true);
  // stop_requested reads the current value without awaiting changed().
  EXPECT_TRUE(watch.stop_requested()) << "readable without waiting";
  EXPECT_EQ(loop.run(watch.changed()), true);
  EXPECT_FALSE(watch.sender_gone());
}

TEST(ShutdownSignal, TheManagerGoingEndsAWaitingListener) {
  Loop loop;
  Fixture f("10.0.0.1");
  ShutdownReceiver& watch = f.listener->shutdown;
  auto waiting = loop.start(watch.changed());
  // Destroying the manager destroys the shutdown sender, which wakes the waiting changed() with
  // nullopt. stop_requested stays false because no stop was ever sent.
  f.manager.reset();
  EXPECT_EQ(loop.finish(waiting), std::nullopt);
  EXPECT_TRUE(watch.sender_gone());
  EXPECT_FALSE(watch.stop_requested());
  EXPECT_EQ(loop.run(watch.changed()), std::nullopt) << "stays ended";
}

TEST(ShutdownSignal, AStopSentJustBeforeTheManagerGoesIsStillSeen) {
  Loop loop;
  Fixture f("10.0.0.1");
  f.manager->signal_shutdown(true);
  f.manager.reset();
  ShutdownReceiver& watch = f.listener->shutdown;
  EXPECT_TRUE(watch.sender_gone());
  // The true sent before the manager went is still delivered once by changed(). Only the next
  // changed() reports that the sender is gone.
  EXPECT_TRUE(watch.stop_requested()) << "the last value outlives the sender";
  EXPECT_EQ(loop.run(watch.changed()), true);
  EXPECT_EQ(loop.run(watch.changed()), std::nullopt);
}

}  // namespace
}  // namespace zelk::client
