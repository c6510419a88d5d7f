#pragma once
// The WebSocket listener of one connection: a task that keeps a WebSocket to
// the server's "/api/ws/events" open for as long as the connection lives,
// reads each text frame as a `ServerEvent` and hands it to the connection's
// subscribers, and reconnects after a pause when the session ends.
//
// Each session ends in one of these ways, each logged under
// Zelk::client::websocket, then "WebSocket disconnected from <url>" (warn):
//   - the server closed the stream (a close frame): "WebSocket stream ended for <url>" (warn);
//   - a read error, a dropped connection among them: "WebSocket error: <text>" (error);
//   - the shutdown signal went true: "WebSocket listener received shutdown signal for <url>";
//   - the signal's sender went (the manager is gone): "WebSocket sender dropped; exiting listener for <url>".
// Only the first two, and only when the server did not announce `shutdown`
// first, send `SessionDisconnected` on the event channel, once per session. A
// failed attempt logs "WebSocket connection failed: <text>" (error; a
// certificate refused by a pin reads "server trust cert pin mismatch") and,
// for an address whose authority does not parse, the IPv6 zone hint. Frames
// that are not events are logged and skipped; binary frames and pings are
// dropped. The listener never sends anything of its own (the client's pongs
// and its answer to a close frame aside), the token included.
//
// The shutdown signal is watched throughout: true, or the sender gone, ends
// the listener promptly while connecting, while connected and while it waits
// to reconnect.
//
// Threads: the task runs on a strand of the executor it is started on; it
// shares only the event channel and the shutdown signal with the program.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelk/client/connection.hpp"

namespace zelk::client {

// Runs until the listener stops (see above); never throws. Await it from any
// executor: it moves to a strand of that executor for its work.
[[nodiscard]] boost::asio::awaitable<void> websocket_event_loop(ListenerStart start);

// The start function of a manager whose listener runs detached on `executor`
// (the runtime's workers); nothing waits for it.
[[nodiscard]] StartListener websocket_listener_on(boost::asio::any_io_executor executor);

}  // namespace zelk::client
