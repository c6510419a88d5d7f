/*
 * Tests LoopbackWebSocketServer from the client side with Boost.Beast WebSocket streams. Each
 * scenario runs as a coroutine on its own io_context through run_client. The server keeps a record
 * of connections and messages, and its blocking wait_for_* helpers let the coroutine synchronise
 * with it. The tests cover path routing, responders, targeted and broadcast sends, and close codes
 * in both directions. They also cover attaching to an HTTP server's port, TLS with a test
 * certificate authority, binary frames, pings, and dropping a connection without a close frame.
 */
#include "zelk/testing/ws_server.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "zelk/testing/http_client.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;

// Runs a client scenario as a coroutine on its own io_context, bounded in time.
void run_client(std::function<asio::awaitable<void>()> scenario, std::chrono::seconds limit = 10s) {
  // A fresh io_context per scenario; run_for returns after the limit even if the coroutine is
  // still suspended, so a hung scenario fails instead of blocking the test.
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(scenario), asio::use_future);
  io.run_for(limit);
  // A zero wait turns a timeout into an assertion failure; get() then rethrows any exception from
  // the coroutine, including a failed use_awaitable operation.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "client scenario timed out";
  done.get();
}

asio::awaitable<void> connect(PlainWs& ws, std::uint16_t port, std::string target) {
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     asio::use_awaitable);
  // The host field carries address and port, while the target carries path and query, which the
  // server records as the handshake target.
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, asio::use_awaitable);
}

template <class Ws>
asio::awaitable<std::string> read_text(Ws& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

WebSocketServerOptions on_path(std::string path) {
  WebSocketServerOptions options;
  options.path = std::move(path);
  return options;
}

// A start failure is only a non-fatal expectation and yields null, so callers still need their own
// ASSERT_TRUE on the pointer.
std::unique_ptr<LoopbackWebSocketServer> start_ws(WebSocketServerOptions options = {}) {
  auto server = LoopbackWebSocketServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(LoopbackWebSocketServer, RoundTripThenServerCloseWithCode) {
  auto server = start_ws(on_path("/socket"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "ws://127.0.0.1:" + std::to_string(server->port()) + "/socket");
  // Returning nullopt means no reply, so after sending "quiet" then "hello" the first frame back
  // is the echo of "hello".
  server->set_responder([](const WsMessage& m) -> std::optional<std::string> {
    if (m.text == "quiet") return std::nullopt;
    return "echo:" + m.text;
  });

  run_client([&]() -> asio::awaitable<void> {
    PlainWs ws(co_await asio::this_coro::executor);
    co_await connect(ws, server->port(), "/socket?token=1");
    EXPECT_TRUE(server->wait_for_connections(1, 2s));
    auto connections = server->connections();
    EXPECT_EQ(connections.size(), 1u);
    // ASSERT_* expands to a plain return, which a coroutine cannot use, so the size check bails
    // out with co_return instead.
    if (connections.size() != 1) co_return;
    const auto id = connections[0].id;
    EXPECT_EQ(connections[0].handshake.target, "/socket?token=1");

    co_await ws.async_write(asio::buffer(std::string("quiet")), asio::use_awaitable);
    co_await ws.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
    EXPECT_EQ(co_await read_text(ws), "echo:hello");
    // Blocks this thread until a recorded message matches or 2s pass; the echo has already been
    // read, so the server has received "hello".
    auto got = server->wait_for_message([](const WsMessage& m) { return m.text == "hello"; }, 2s);
    EXPECT_TRUE(got && got->connection == id && !got->binary);
    // "quiet" got no reply but is still recorded, and comes first because it arrived first.
    EXPECT_EQ(server->messages().front().text, "quiet");

    EXPECT_TRUE(server->send(id, "direct"));
    server->send_all("everyone");
    // Frames arrive in send order: the direct send before the broadcast.
    EXPECT_EQ(co_await read_text(ws), "direct");
    EXPECT_EQ(co_await read_text(ws), "everyone");

    // After the server's close frame the client read ends with error::closed, and the stream
    // exposes the code and reason the server sent.
    EXPECT_TRUE(server->close(id, 4001, "bye"));
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 4001);
    EXPECT_EQ(ws.reason().reason, "bye");
  });

  // wait_for_open(0, ...) waits until no connection is open; the closed entry stays in
  // connections() with its close code.
  EXPECT_TRUE(server->wait_for_open(0, 2s));
  ASSERT_EQ(server->connections().size(), 1u);
  const auto closed = server->connections()[0];
  EXPECT_FALSE(closed.open);
  EXPECT_EQ(closed.close_code, 4001);  // the client echoes the server's code
  // The id of a closed connection is refused instead of queued.
  EXPECT_FALSE(server->send(closed.id, "too late"));
}

TEST(LoopbackWebSocketServer, RecordsTheClientsCloseCode) {
  auto server = start_ws();
  ASSERT_TRUE(server);
  run_client([&]() -> asio::awaitable<void> {
    PlainWs ws(co_await asio::this_coro::executor);
    co_await connect(ws, server->port(), "/");
    // going_away is close code 1001, which the server records from the client's close frame.
    co_await ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
  });
  EXPECT_TRUE(server->wait_for_open(0, 2s));
  ASSERT_EQ(server->connections().size(), 1u);
  EXPECT_EQ(server->connections()[0].close_code, 1001);
}

TEST(LoopbackWebSocketServer, UpgradeOnAnotherPathIsRefused) {
  auto server = start_ws(on_path("/socket"));
  ASSERT_TRUE(server);
  run_client([&]() -> asio::awaitable<void> {
    PlainWs ws(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()), asio::use_awaitable);
    websocket::response_type response;
    // as_tuple returns the error instead of throwing, and the response overload keeps the server's
    // HTTP status for the 404 check.
    auto [ec] = co_await ws.async_handshake(response, "127.0.0.1", "/elsewhere", asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
    EXPECT_EQ(response.result_int(), 404u);
  });
  // A refused upgrade never counts as a connection; a short wait is enough because the handshake
  // has already finished.
  EXPECT_FALSE(server->wait_for_connections(1, 50ms));
}

TEST(LoopbackWebSocketServer, SharesAnHttpServersPortAndLeavesItRunningWhenGone) {
  auto http = LoopbackHttpServer::start();
  ASSERT_TRUE(http) << http.error();
  (*http)->route("GET", "/api", [](const HttpRequest&) { return HttpResponse::text(200, "api"); });
  // attach shares the HTTP server's listener: the WebSocket side reports the same port and takes
  // upgrades on /socket.
  auto ws_server = LoopbackWebSocketServer::attach(**http, "/socket");
  EXPECT_EQ(ws_server->port(), (*http)->port());

  run_client([&]() -> asio::awaitable<void> {
    PlainWs ws(co_await asio::this_coro::executor);
    co_await connect(ws, ws_server->port(), "/socket");
    EXPECT_TRUE(ws_server->wait_for_connections(1, 2s));
    // Plain HTTP keeps working on the shared port while a WebSocket connection is open on it.
    auto api = fetch((*http)->url() + "/api");
    EXPECT_TRUE(api && api->body == "api");

    // Dropping the WebSocket side ends its connection but not the HTTP server.
    ws_server.reset();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);
  });
  // With the WebSocket side gone, the HTTP server still answers on the same port.
  auto api = fetch((*http)->url() + "/api");
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(api->body, "api");
}

TEST(LoopbackWebSocketServer, TlsBroadcastReachesEveryClient) {
  auto ca = TestCertificate::authority();
  ASSERT_TRUE(ca) << ca.error();
  auto leaf = ca->issue();
  ASSERT_TRUE(leaf) << leaf.error();
  WebSocketServerOptions options = on_path("/ws");
  options.address = "127.0.0.2";
  options.tls = *leaf;
  auto server = start_ws(options);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "wss://127.0.0.2:" + std::to_string(server->port()) + "/ws");

  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // The client trusts only the test authority and verifies the peer, so the TLS handshake succeeds
  // only with a certificate that authority issued.
  context.add_certificate_authority(asio::buffer(ca->cert_pem()));
  context.set_verify_mode(asio::ssl::verify_peer);
  context.set_verify_callback(asio::ssl::host_name_verification("127.0.0.2"));

  run_client([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TlsWs first(ex, context);
    TlsWs second(ex, context);
    // Each client needs a TCP connect, then the TLS handshake, then the WebSocket upgrade, in that
    // order.
    for (TlsWs* ws : {&first, &second}) {
      co_await beast::get_lowest_layer(*ws).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.2"), server->port()), asio::use_awaitable);
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      co_await ws->async_handshake("127.0.0.2", "/ws", asio::use_awaitable);
    }
    EXPECT_TRUE(server->wait_for_connections(2, 2s));
    EXPECT_EQ(server->open_connections(), 2u);
    server->send_all("news");
    EXPECT_EQ(co_await read_text(first), "news");
    EXPECT_EQ(co_await read_text(second), "news");
  });
}

TEST(LoopbackWebSocketServer, SendsBinaryFramesAndPingsThenDropsWithoutCloseFrame) {
  auto server = start_ws();
  ASSERT_TRUE(server);
  run_client([&]() -> asio::awaitable<void> {
    PlainWs ws(co_await asio::this_coro::executor);
    std::vector<std::string> pings;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    co_await connect(ws, server->port(), "/");
    EXPECT_TRUE(server->wait_for_connections(1, 2s));
    const auto id = server->connections().at(0).id;

    // 126 bytes is one past the 125-byte payload limit of a control frame, so the server refuses
    // the ping without sending it.
    EXPECT_FALSE(server->ping(id, std::string(126, 'x')));  // over a control frame's limit
    EXPECT_TRUE(server->send_binary(id, std::string("\x01\x00\x02", 3)));
    EXPECT_TRUE(server->ping(id, "are you there"));
    EXPECT_TRUE(server->send(id, "after"));
    // drop ends the transport without a close frame; the frames queued before it are still
    // delivered, as the reads below show.
    EXPECT_TRUE(server->drop(id));

    beast::flat_buffer buffer;
    // The ping is consumed inside async_read by the control callback and is not returned as a
    // message, so this read yields the binary frame.
    co_await ws.async_read(buffer, asio::use_awaitable);
    EXPECT_TRUE(ws.got_binary());
    // Passing the length 3 keeps the bytes after the embedded zero, which a plain C-string
    // constructor would cut off.
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(co_await read_text(ws), "after");
    EXPECT_EQ(pings, std::vector<std::string>{"are you there"});
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);
    // Any error but closed: with no close frame, the stream sees the transport end rather than a
    // clean close.
    EXPECT_NE(ec, websocket::error::closed);  // no close frame came
  });
  EXPECT_TRUE(server->wait_for_open(0, 2s));
  // No close frame was exchanged, so no close code was recorded.
  EXPECT_FALSE(server->connections().at(0).close_code.has_value());
}

}  // namespace
}  // namespace zelk::testing
