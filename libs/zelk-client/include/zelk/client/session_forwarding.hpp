#pragma once
// Session-event forwarding: the live events of the current server reach the
// interface as "zelk:session_event" {"source": <server id>, "event": ...}.
//
// At most one forwarder runs: each `start_session_event_forwarding` aborts
// the one before it, whether or not a new one follows. A forwarder ends after
// forwarding "disconnected", when the connection's event channel closes, or
// when aborted; an aborted forwarder emits nothing after its next wait. Lag
// and failed emits are logged (target Zelk::client::forwarding) and never end
// it.
//
// Threads: `start_session_event_forwarding` may be called from any thread;
// the forwarder runs on a strand of the client's runtime and calls `emit`
// there.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/client/client.hpp"

namespace zelk::client {

inline constexpr std::string_view kSessionEventName = "zelk:session_event";

// Emits one interface event; any thread; fails with a text.
using EmitEvent = std::function<std::expected<void, std::string>(std::string_view name,
                                                                 const nlohmann::ordered_json& payload)>;

class ForwarderTask;

// The handle of the running forwarder, if any.
class ForwardingSlot {
 public:
  // Takes the handle out and aborts its task.
  void abort_running();
  // Stores `task`, aborting one a concurrent call stored meanwhile.
  void store(std::shared_ptr<ForwarderTask> task);
  [[nodiscard]] bool running() const;

 private:
  // Guarded by `mutex_`, held only to swap the handle.
  mutable std::mutex mutex_;
  std::shared_ptr<ForwarderTask> task_;
};

// What set-up registers for the client commands: the one client and its forwarding slot.
struct ClientFacade {
  std::shared_ptr<ZelkClient> client;
  std::shared_ptr<ForwardingSlot> forwarding = std::make_shared<ForwardingSlot>();
};

// Aborts the running forwarder; then, with a non-empty `source` and a current
// connection, subscribes to that connection's events and forwards them.
void start_session_event_forwarding(const EmitEvent& emit, const ClientFacade& facade, std::string source);

}  // namespace zelk::client
