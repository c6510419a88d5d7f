#pragma once
// The host event bus: plugins, the download registry and the download queue emit named events
// with a JSON text; the bus runs the host-side handlers registered for that exact name (in
// registration order), then forwards the event to the interface through the shell.
//
// Ownership. The set-up step makes one bus (`new_event_bus`) and shares it; every holder keeps
// a shared handle, either to the `EventBus` or to its `HostEventSink` view.
//
// Threads. Every entry may be called from any thread and runs on the caller's thread.
// Handlers run on the emitting thread outside the table's lock, so a handler may itself
// subscribe, clear or emit on the same bus; an emit sees the handlers registered when it
// started.

#include <any>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/plugin_runtime/host_services.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// Receives the event payload; an error is logged and the next handler still runs. An
// exception escaping a handler is caught and logged the same way.
using EventBusHandler = std::function<std::expected<void, std::string>(const nlohmann::ordered_json& payload)>;

struct EventHandlerEntry {
  std::optional<std::string> owner;  // plugin id; none for host handlers
  std::shared_ptr<const EventBusHandler> handler;
};

// The narrow view handed to the download registry, the download queue and plugin contexts:
// the runtime's sink (the lower layer owns the type). `as_any` holds the implementing
// object, for a type-checked downcast (see `as_event_bus`).
using HostEventSink = plugin_runtime::HostEventSink;

class EventBus final : public HostEventSink {
 public:
  explicit EventBus(shell::AppHandle app);

  void subscribe_plugin_handler(std::string_view plugin_id, std::string_view event, EventBusHandler handler);
  // Host handlers live as long as the bus; `clear_plugin_handlers` never removes them.
  void subscribe_host_handler(std::string_view event, EventBusHandler handler);
  // Removes every handler owned by `plugin_id`, keeping the others in order; returns how many.
  std::size_t clear_plugin_handlers(std::string_view plugin_id);

  // Same as `emit`: the one path every event takes into the bus.
  void eventbus_emit_from_plugin(std::string_view event, std::string_view payload_json);

  void emit(std::string_view event, std::string_view payload_json) override;
  std::any as_any() override;  // holds an EventBus*

  // The current entries of `event` (empty when none), for inspection.
  std::vector<EventHandlerEntry> handlers_for(std::string_view event) const;

 private:
  struct Table {
    mutable std::mutex mutex;  // guards `handlers`; never held while a handler runs
    std::map<std::string, std::vector<EventHandlerEntry>, std::less<>> handlers;
  };

  void subscribe(std::optional<std::string> owner, std::string_view event, EventBusHandler handler);

  shell::AppHandle app_;
  std::shared_ptr<Table> table_;
};

// A bus with an empty table that emits through `app`.
[[nodiscard]] std::shared_ptr<EventBus> new_event_bus(shell::AppHandle app);

// The concrete bus behind a sink, or nullptr when the sink is something else.
[[nodiscard]] EventBus* as_event_bus(HostEventSink& sink);

}  // namespace zelk::host
