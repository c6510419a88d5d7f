#pragma once
// The host event bus as plugin contexts and the unload path see it.
//
// The runtime knows the bus only through `plugin_runtime::PluginEventBus`; this view
// forwards every call to the one host `EventBus`, so handlers a plugin
// registers through its context are the same entries the host runs and
// clears. Shares the bus; any thread.

#include <memory>

#include "events/bus.hpp"
#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::host {

class PluginEventBusView final : public plugin_runtime::PluginEventBus {
 public:
  explicit PluginEventBusView(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)) {}

  void emit(std::string_view event, std::string_view payload_json) override { bus_->emit(event, payload_json); }
  std::any as_any() override { return bus_->as_any(); }  // holds an EventBus*
  void subscribe_plugin_handler(std::string_view plugin_id, std::string_view event,
                                plugin_runtime::PluginEventHandler handler) override {
    bus_->subscribe_plugin_handler(plugin_id, event, std::move(handler));
  }
  void subscribe_host_handler(std::string_view event, plugin_runtime::PluginEventHandler handler) override {
    bus_->subscribe_host_handler(event, std::move(handler));
  }
  std::size_t clear_plugin_handlers(std::string_view plugin_id) override {
    return bus_->clear_plugin_handlers(plugin_id);
  }

  [[nodiscard]] const std::shared_ptr<EventBus>& bus() const noexcept { return bus_; }

 private:
  std::shared_ptr<EventBus> bus_;
};

}  // namespace zelk::host
