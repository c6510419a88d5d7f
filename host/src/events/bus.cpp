/*
 * Implements the event bus. Subscriptions go into a name-keyed table behind a shared mutex, each
 * tagged with a plugin owner or with none for host handlers. `emit` parses the JSON text, runs a
 * snapshot of that name's handlers one by one, then forwards the event through the app handle.
 * When a plugin unloads, its handlers are removed in bulk by owner, while host handlers stay. The
 * bus also acts as the runtime's `HostEventSink`, and `as_any` lets holders of that narrow view
 * get the `EventBus` back.
 */
#include "events/bus.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zelk/core/json/debug.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::host {
namespace {

const core::Logger& bus_log() {
  // Built on first use; function-local static initialisation is thread-safe, so concurrent first
  // callers share one logger.
  static const core::Logger log = core::logger(core::target("events::bus"));
  return log;
}

// This is a substring test: any event whose name contains "library_updated", with any prefix or
// suffix, gets the extra debug logging.
bool is_library_update(std::string_view event) { return event.find("library_updated") != std::string_view::npos; }

std::string debug_result(const std::expected<void, std::string>& result) {
  return result ? std::string("Ok(())") : fmt::format("Err({})", core::json::debug_text(result.error()));
}

}  // namespace

EventBus::EventBus(shell::AppHandle app) : app_(std::move(app)), table_(std::make_shared<Table>()) {}

std::shared_ptr<EventBus> new_event_bus(shell::AppHandle app) { return std::make_shared<EventBus>(std::move(app)); }

EventBus* as_event_bus(HostEventSink& sink) {
  std::any any = sink.as_any();
  // `any_cast` on a pointer to the `any` yields null instead of throwing when the sink's `as_any`
  // holds some other type.
  auto* bus = std::any_cast<EventBus*>(&any);
  return bus ? *bus : nullptr;
}

void EventBus::subscribe(std::optional<std::string> owner, std::string_view event, EventBusHandler handler) {
  // The handler sits behind a shared pointer to const. Snapshots then copy only a pointer, and a
  // handler that is cleared during an emit stays alive until that emit is done with it.
  EventHandlerEntry entry{std::move(owner), std::make_shared<const EventBusHandler>(std::move(handler))};
  std::lock_guard lock(table_->mutex);
  auto it = table_->handlers.find(event);
  // The first subscription to a name creates its list and later ones append, which gives
  // registration order when the handlers run.
  if (it == table_->handlers.end()) it = table_->handlers.emplace(std::string(event), std::vector<EventHandlerEntry>{}).first;
  it->second.push_back(std::move(entry));
}

void EventBus::subscribe_plugin_handler(std::string_view plugin_id, std::string_view event, EventBusHandler handler) {
  subscribe(std::string(plugin_id), event, std::move(handler));
}

void EventBus::subscribe_host_handler(std::string_view event, EventBusHandler handler) {
  subscribe(std::nullopt, event, std::move(handler));
}

std::size_t EventBus::clear_plugin_handlers(std::string_view plugin_id) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(table_->mutex);
    for (auto& [name, entries] : table_->handlers) {
      // Emptied lists stay in the map.
      removed += std::erase_if(entries, [&](const EventHandlerEntry& e) { return e.owner == plugin_id; });
    }
  }
  if (removed > 0) {
    core::log_with(bus_log(), core::LogLevel::info, "🗑️ Cleared EventBus handlers for unloaded plugin",
                   {{"plugin_id", plugin_id}, {"removed", removed}});
  }
  return removed;
}

std::vector<EventHandlerEntry> EventBus::handlers_for(std::string_view event) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->handlers.find(event);
  // Returns a copy, not a reference, so the caller can iterate after the lock is released.
  return it == table_->handlers.end() ? std::vector<EventHandlerEntry>{} : it->second;
}

void EventBus::emit(std::string_view event, std::string_view payload_json) {
  nlohmann::ordered_json payload;
  // Invalid JSON is logged and the payload stays a default-constructed `ordered_json`, which is
  // null, so the handlers and the interface still receive the event.
  if (auto parsed = core::json::parse_ordered(payload_json)) {
    payload = std::move(*parsed);
  } else {
    core::log_with(bus_log(), core::LogLevel::warn, "EventBus received invalid JSON from plugin; emitting Null",
                   {{"event", event}, {"error", parsed.error()}});
  }
  const bool library_update = is_library_update(event);
  if (library_update) {
    core::log_with(bus_log(), core::LogLevel::debug, "📡 EventBus emitting library_updated",
                   {{"event", event}, {"payload", core::json::debug_text(payload)}});
  }

  // Handlers run on a snapshot taken under the lock, not under the lock itself: a handler
  // that emits, subscribes or clears on this bus would otherwise wait for itself forever.
  std::vector<EventHandlerEntry> entries = handlers_for(event);
  for (const auto& entry : entries) {
    std::expected<void, std::string> outcome;
    try {
      // A failure, whether returned or thrown, is logged and the loop goes on, so one bad handler
      // stops neither the rest nor the forward to the interface.
      outcome = (*entry.handler)(payload);
    } catch (...) {
      outcome = std::unexpected(fmt::format("handler panicked: {}", os::current_exception_text()));
    }
    if (!outcome) bus_log()->error("❌ Event handler failed for {}: {}", event, outcome.error());
  }

  // A delivery failure is not the emitter's concern.
  auto result = app_.emit(event, std::move(payload));
  if (library_update) {
    core::log_with(bus_log(), core::LogLevel::debug, "📡 EventBus emit result",
                   {{"event", event}, {"result", debug_result(result)}});
  }
}

void EventBus::eventbus_emit_from_plugin(std::string_view event, std::string_view payload_json) {
  emit(event, payload_json);
}

// Holds this raw pointer, which `as_event_bus` reads back; it points at a live bus only while the
// bus exists.
std::any EventBus::as_any() { return std::any(this); }

}  // namespace zelk::host
