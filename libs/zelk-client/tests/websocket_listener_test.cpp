/*
 * Tests the WebSocket event listener against a fake media server. The ListenerTest fixture builds
 * a runtime, then a connection manager whose start callback co_spawns websocket_event_loop on that
 * runtime and keeps the task's future in `ended`, and subscribes to the manager's events.
 * next_event reads that subscription through a coroutine with a time limit. Cases make the server
 * send frames, close or drop sessions, or refuse connections, then compare the events delivered
 * and the ordered log lines. The manager is always released before the receiver and runtime, and
 * the listener task must finish in between.
 */
#include "zelk/client/websocket_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_lines.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/testing/fake_media_server.hpp"

namespace zelk::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LogLines;
using zelk::testing::FakeMediaServer;
using zelk::testing::FakeMediaServerOptions;

using EventResult = std::expected<SessionEvent, core::BroadcastError>;

// The reconnect pause in most cases; the logs print it as "0.02 seconds".
constexpr auto kShortPause = 20ms;
constexpr auto kLimit = 5s;  // for what must happen; never reached when things work

// stream_ready always uses timestamp 7, the same value stream_ready_frame writes, so a sent frame
// and its expected event compare equal.
const SessionEvent kConnected = ServerEvent(ConnectedEvent{});
const SessionEvent kShutdown = ServerEvent(ShutdownEvent{});
SessionEvent stream_ready(std::string item) { return ServerEvent(StreamReadyEvent{std::move(item), 7}); }
std::string stream_ready_frame(std::string_view item) {
  // Doubled braces are fmt's escape for the literal braces of the JSON object.
  return fmt::format(R"({{"type":"streamReady","itemId":"{}","timestamp":7}})", item);
}

// The next event, or none when `limit` passes first.
asio::awaitable<std::optional<EventResult>> receive_within(core::BroadcastReceiver<SessionEvent>& rx,
                                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer runs on the coroutine's own executor, so the race below stays on one strand.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator waits for the first to finish and cancels the other; variant index 0 means the
  // receive won.
  auto got = co_await (rx.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  co_return std::nullopt;
}

std::uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();  // closed again on return: nothing listens there
}

// One manager whose listener runs on a multi-threaded runtime, with the end of
// the listener task observable.
struct ListenerTest : ::testing::Test {
  void SetUp() override {
    auto made = os::Runtime::create();
    ASSERT_TRUE(made) << made.error();
    runtime = std::move(*made);
  }
  void TearDown() override {
    // The manager goes first so the listener sees its sender gone and ends; waiting up to kLimit
    // on `ended` fails the test if it does not.
    manager.reset();
    if (ended.valid()) {
      EXPECT_EQ(ended.wait_for(kLimit), std::future_status::ready) << "the listener outlived its manager";
    }
    // Receiver and runtime are released only after the listener task is done with them.
    rx.reset();
    runtime.reset();
  }

  // A failed start is recorded and gives nullptr, so callers must ASSERT on the result before
  // using it.
  std::unique_ptr<FakeMediaServer> serve(std::string address = "127.0.0.1", bool tls = false) {
    FakeMediaServerOptions options;
    options.address = std::move(address);
    options.tls = tls;
    auto server = FakeMediaServer::start(std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
  }

  void connect(std::string host, std::uint16_t port, ConnectionOptions options = {},
               std::chrono::milliseconds pause = kShortPause) {
    // ws_url is kept so that line() can build the expected log lines; TLS is used when the options
    // carry TLS settings.
    ws_url = server_urls(host, port, options.tls.has_value()).ws_url;
    Timings timings;
    timings.reconnect_delay = pause;
    // Only the reconnect delay differs from default Timings; the start callback stores the
    // listener's future in `ended` for TearDown and listener_ended.
    auto start = [this](ListenerStart listener) {
      ended = asio::co_spawn(runtime->executor(), websocket_event_loop(std::move(listener)), asio::use_future);
    };
    auto made = create_connection_manager(std::move(host), port, std::move(options), start, timings);
    ASSERT_TRUE(made) << made.error();
    manager = std::move(*made);
    rx = manager->subscribe_events();
  }
  void connect(const FakeMediaServer& server, ConnectionOptions options = {}) {
    connect(server.host(), server.port(), std::move(options));
  }

  std::optional<EventResult> next_event(std::chrono::milliseconds limit = kLimit) {
    auto strand = asio::make_strand(runtime->executor());
    // Each call spawns on a fresh strand of the runtime and blocks the test thread in get() until
    // an event arrives or `limit` passes, which gives nullopt.
    return asio::co_spawn(strand, receive_within(*rx, limit), asio::use_future).get();
  }
  // What the channel holds up to a marker sent now by the manager: nothing
  // else was sent before it.
  void expect_nothing_more() {
    // The channel keeps order, so receiving the marker as the very next event proves nothing was
    // queued before it.
    manager->send_event(stream_ready("marker"));
    EXPECT_EQ(next_event(), EventResult(stream_ready("marker")));
  }
  bool listener_ended(std::chrono::milliseconds limit = kLimit) {
    return ended.wait_for(limit) == std::future_status::ready;
  }
  // Ends the case of a table: the manager and its listener go, the log starts afresh.
  void end_case() {
    manager.reset();
    EXPECT_TRUE(listener_ended());
    rx.reset();
    logs.clear();
  }
  // Appends ws_url, since most listener log lines end with the URL they concern.
  std::string line(std::string_view text) const { return fmt::format("{}{}", text, ws_url); }

  LogLines logs;
  std::unique_ptr<os::Runtime> runtime;
  std::shared_ptr<ConnectionManager> manager;
  std::optional<core::BroadcastReceiver<SessionEvent>> rx;
  std::future<void> ended;
  std::string ws_url;
};

// Two text frames arrive as two events in sent order. The handshake goes to /api/ws/events with no
// Authorization header, although the connection options carry a token.
TEST_F(ListenerTest, DeliversEachTextFrameAsAnEvent) {
  auto server = serve();
  ASSERT_TRUE(server);
  connect(*server, ConnectionOptions{"listener-t0ken", std::nullopt});
  ASSERT_TRUE(server->events().wait_for_open(1, kLimit));
  server->send_event(R"({"type":"connected"})");
  server->send_event(stream_ready_frame("a"));
  EXPECT_EQ(next_event(), EventResult(kConnected));
  EXPECT_EQ(next_event(), EventResult(stream_ready("a")));

  EXPECT_EQ(logs.messages_since("Attempting"),
            (std::vector<std::string>{line("Attempting WebSocket connection to "), line("WebSocket connected to "),
                                      "Received server event: Connected",
                                      "Received server event: StreamReady(StreamReadyEvent { item_id: \"a\", "
                                      "timestamp: 7 })"}));
  const auto sessions = server->events().connections();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].handshake.path(), "/api/ws/events");
  EXPECT_FALSE(sessions[0].handshake.header("Authorization")) << "the WebSocket never carries the token";
}

// A binary frame, a ping, non-JSON text and an unknown type are all skipped. Only the two text
// frames log "Unrecognized WS message", and the session stays open with one connection and no
// disconnect line.
TEST_F(ListenerTest, OnlyTextFramesThatReadAsEventsAreDelivered) {
  auto server = serve();
  ASSERT_TRUE(server);
  connect(*server);
  ASSERT_TRUE(server->events().wait_for_open(1, kLimit));
  const auto id = server->events().connections().at(0).id;
  ASSERT_TRUE(server->events().send_binary(id, stream_ready_frame("binary")));
  ASSERT_TRUE(server->events().ping(id, "are you there"));
  ASSERT_TRUE(server->events().send(id, "not json"));
  ASSERT_TRUE(server->events().send(id, R"({"type":"LibraryUpdate"})"));
  // A signal with false wakes the listener but leaves it running; the next frame is still
  // delivered.
  manager->signal_shutdown(false);  // wakes the listener to no effect
  ASSERT_TRUE(server->events().send(id, stream_ready_frame("text")));

  EXPECT_EQ(next_event(), EventResult(stream_ready("text")));
  EXPECT_EQ(logs.count("Unrecognized WS message ("), 2u);
  EXPECT_EQ(logs.count("Unrecognized WS message (unknown variant `LibraryUpdate`"), 1u);
  server->send_event(stream_ready_frame("after"));
  EXPECT_EQ(next_event(), EventResult(stream_ready("after"))) << "the session goes on";
  EXPECT_EQ(server->events().connections().size(), 1u);
  EXPECT_EQ(logs.count("WebSocket disconnected"), 0u);
}

// Each way the server's side of a session can end: which events reach the
// subscribers, which line says why, and that the listener comes back.
TEST_F(ListenerTest, ASessionEndedByTheServerIsFollowedByAReconnect) {
  // Without an announced shutdown, the loss is reported as SessionDisconnected. After a shutdown
  // frame, only the Shutdown event is seen, because the next event after the reconnect is already
  // the new Connected.
  enum class End { close_frame, drop };
  struct Case {
    const char* name;
    bool announce_shutdown;
    End end;
    std::vector<SessionEvent> events;
    const char* reason;  // the line before "WebSocket disconnected from"
  };
  const Case cases[] = {
      {"close frame", false, End::close_frame, {SessionDisconnected{}}, "WebSocket stream ended for "},
      {"dropped connection", false, End::drop, {SessionDisconnected{}}, "WebSocket error: "},
      {"shutdown announced, then a close frame", true, End::close_frame, {kShutdown}, "WebSocket stream ended for "},
      {"shutdown announced, then dropped", true, End::drop, {kShutdown}, "WebSocket error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve();
    ASSERT_TRUE(server);
    connect(*server);
    ASSERT_TRUE(server->events().wait_for_open(1, kLimit));
    const auto id = server->events().connections().at(0).id;
    if (c.announce_shutdown) server->send_event(R"({"type":"shutdown"})");
    if (c.end == End::close_frame) {
      server->events().close(id, 1001, "going away");
    } else {
      server->events().drop(id);
    }
    for (const SessionEvent& expected : c.events) EXPECT_EQ(next_event(), EventResult(expected));

    // A second connection to the same fake server shows that the listener came back after the
    // pause.
    ASSERT_TRUE(server->events().wait_for_connections(2, kLimit)) << "no reconnect";
    server->send_event(R"({"type":"connected"})");
    EXPECT_EQ(next_event(), EventResult(kConnected)) << "one notice per session, nothing more";

    // A close frame logs "stream ended for" plus the URL at warn; a drop logs "WebSocket error: "
    // and the error text, without the URL, at err.
    const std::string reason = c.end == End::drop ? std::string(c.reason) : line(c.reason);
    const auto from_reason = logs.messages_since(reason);
    ASSERT_GE(from_reason.size(), 4u);
    EXPECT_TRUE(from_reason[0].starts_with(reason)) << from_reason[0];
    // After the reason come, in order, the disconnect line, the reconnect notice with the pause
    // and a new attempt.
    EXPECT_EQ(std::vector(from_reason.begin() + 1, from_reason.begin() + 4),
              (std::vector<std::string>{line("WebSocket disconnected from "), "Reconnecting WebSocket in 0.02 seconds...",
                                        line("Attempting WebSocket connection to ")}));
    EXPECT_EQ(logs.starting_with(reason).at(0).level, c.end == End::drop ? core::LogLevel::err : core::LogLevel::warn);
    EXPECT_EQ(logs.starting_with("WebSocket disconnected from ").at(0).level, core::LogLevel::warn);

    end_case();
  }
}

// A refused attempt logs at err, pauses and tries again; waiting for three attempts shows it keeps
// retrying.
TEST_F(ListenerTest, ARefusedConnectionIsRetriedAfterThePause) {
  connect("127.0.0.1", unused_port());
  ASSERT_TRUE(logs.wait_for("Attempting WebSocket connection to ", 3));
  const auto failures = logs.starting_with("WebSocket connection failed: ");
  ASSERT_GE(failures.size(), 2u);
  EXPECT_EQ(failures[0].level, core::LogLevel::err);
  EXPECT_EQ(failures[0].message, "WebSocket connection failed: Connection refused");
  const auto order = logs.messages_since("Attempting");
  EXPECT_EQ(std::vector(order.begin(), order.begin() + 4),
            (std::vector<std::string>{line("Attempting WebSocket connection to "),
                                      "WebSocket connection failed: Connection refused",
                                      "Reconnecting WebSocket in 0.02 seconds...",
                                      line("Attempting WebSocket connection to ")}));
  // A refusal gives no zone hint and, as no session was open, no disconnect line.
  EXPECT_EQ(logs.count("Hint:"), 0u);
  EXPECT_EQ(logs.count("WebSocket disconnected"), 0u);
  expect_nothing_more();  // a failed attempt is no lost session
}

TEST_F(ListenerTest, AnAddressThatDoesNotParseFailsWithTheZoneHint) {
  connect("fe80::1%eth0", 8080);
  ASSERT_TRUE(logs.wait_for("Hint: "));
  const auto order = logs.messages_since("Attempting");
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[1], "WebSocket connection failed: invalid authority in ws://[fe80::1%eth0]:8080/api/ws/events");
  EXPECT_EQ(order[2], "Hint: If connecting to IPv6 address, ensure it includes zone ID (e.g., fe80::1234%en0)");
}

// A stop from the client's side ends the listener promptly wherever it is,
// and is no lost session.
TEST_F(ListenerTest, AStopWhileConnectedEndsTheListener) {
  // Both stops close the socket and end the task. A shutdown signal leaves the channel open with
  // nothing more sent; dropping the manager closes it, so the receiver sees closed.
  struct Case {
    const char* name;
    bool drop_manager;  // else the shutdown signal
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"shutdown signal",
       false,
       {"WebSocket listener received shutdown signal for ", "WebSocket disconnected from ",
        "WebSocket listener exiting for "}},
      {"manager gone",
       true,
       {"WebSocket sender dropped; exiting listener for ", "WebSocket disconnected from ",
        "WebSocket listener exiting (channel closed) for "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve();
    ASSERT_TRUE(server);
    connect(*server);
    // Waiting for this line ensures the stop arrives while a session is open, not during the
    // handshake.
    ASSERT_TRUE(logs.wait_for("WebSocket connected to ")) << "the server has answered; the client must have read it";
    if (c.drop_manager) {
      manager.reset();
    } else {
      manager->signal_shutdown(true);
    }
    ASSERT_TRUE(listener_ended());
    std::vector<std::string> expected;
    for (const std::string& text : c.lines) expected.push_back(line(text));
    EXPECT_EQ(logs.messages_since(c.lines.front()), expected);
    // Zero open connections on the server means the client closed its socket.
    EXPECT_TRUE(server->events().wait_for_open(0, kLimit)) << "the socket is closed";
    if (c.drop_manager) {
      EXPECT_EQ(next_event(), EventResult(std::unexpected(core::BroadcastError::closed())))
          << "the listener let go of its end";
    } else {
      expect_nothing_more();
    }
    end_case();
  }
}

// The 60 s pause is far beyond kLimit, so a listener that ends within kLimit must have cut the
// pause short. The attempt count stays at one.
TEST_F(ListenerTest, AStopWhileWaitingToReconnectEndsTheListener) {
  struct Case {
    const char* name;
    bool drop_manager;
    const char* last_line;
  };
  const Case cases[] = {
      {"shutdown signal", false, "WebSocket listener stopping for "},
      {"manager gone", true, "WebSocket listener exiting (channel closed) for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect("127.0.0.1", unused_port(), {}, 60s);
    ASSERT_TRUE(logs.wait_for("Reconnecting WebSocket in 60 seconds..."));
    if (c.drop_manager) {
      manager.reset();
    } else {
      manager->signal_shutdown(true);
    }
    ASSERT_TRUE(listener_ended()) << "still pausing";
    EXPECT_EQ(logs.messages_since("Attempting").back(), line(c.last_line));
    EXPECT_EQ(logs.count("Attempting WebSocket connection to "), 1u) << "no second attempt";
    end_case();
  }
}

TEST_F(ListenerTest, AStopBeforeTheFirstAttemptEndsItAtOnce) {
  std::optional<ListenerStart> start;
  // The start callback only keeps the ListenerStart, so the loop is run here by hand, after the
  // shutdown was already signalled.
  auto made = create_connection_manager("127.0.0.1", 9, {}, [&](ListenerStart s) { start.emplace(std::move(s)); });
  ASSERT_TRUE(made && start);
  (*made)->signal_shutdown(true);
  ws_url = start->ws_url;
  runtime->block_on(websocket_event_loop(std::move(*start))).value();
  // The loop stops before any attempt, so its one line is the stopping notice.
  EXPECT_EQ(logs.messages_since(""), (std::vector<std::string>{line("WebSocket listener stopping for ")}));
}

// The listener trusts the server by the connection's rule, as its HTTP client does.
TEST_F(ListenerTest, TlsConnectsOnlyWithTheServersPin) {
  struct Case {
    const char* name;
    bool right_pin;
  };
  // With the server's own certificate hash the session opens and delivers events without an
  // Authorization header. With a pin of 64 'f' characters the handshake fails on the pin and the
  // server sees no connection.
  for (const Case c : {Case{"matching pin", true}, Case{"another pin", false}}) {
    SCOPED_TRACE(c.name);
    auto server = serve("127.0.0.2", true);
    ASSERT_TRUE(server);
    const std::string pin = c.right_pin ? server->cert_sha256() : std::string(64, 'f');
    connect(*server, ConnectionOptions{"tls-t0ken", TlsOptions{pin}});
    if (c.right_pin) {
      ASSERT_TRUE(server->events().wait_for_open(1, kLimit));
      server->send_event(stream_ready_frame("secure"));
      EXPECT_EQ(next_event(), EventResult(stream_ready("secure")));
      EXPECT_EQ(logs.count(line("WebSocket connected to ")), 1u);
      EXPECT_FALSE(server->events().connections().at(0).handshake.header("Authorization"));
    } else {
      ASSERT_TRUE(logs.wait_for("WebSocket connection failed: "));
      EXPECT_EQ(logs.starting_with("WebSocket connection failed: ").at(0).message,
                "WebSocket connection failed: server trust cert pin mismatch");
      EXPECT_TRUE(server->events().connections().empty());
    }
    end_case();
  }
}

// As the program starts it: detached on the runtime, ending with its manager.
TEST_F(ListenerTest, TheDetachedListenerEndsWithItsManager) {
  // websocket_listener_on starts the listener detached, so `ended` stays invalid and TearDown has
  // nothing to wait on.
  auto server = serve();
  ASSERT_TRUE(server);
  auto made = create_connection_manager(server->host(), server->port(), {},
                                        websocket_listener_on(runtime->executor()));
  ASSERT_TRUE(made) << made.error();
  manager = std::move(*made);
  rx = manager->subscribe_events();
  ASSERT_TRUE(server->events().wait_for_open(1, kLimit));
  server->send_event(R"({"type":"connected"})");
  EXPECT_EQ(next_event(), EventResult(kConnected));
  manager.reset();
  // Once the manager is gone the receiver reports closed, so nothing is left sending into the
  // channel.
  EXPECT_EQ(next_event(), EventResult(std::unexpected(core::BroadcastError::closed())));
}

}  // namespace
}  // namespace zelk::client
