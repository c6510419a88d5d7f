#pragma once
// Builds the plugin system at set-up: the session strikes, the registry (with the
// lifecycle's third-strike follow-up), the boot command-line options and the ready flag,
// each registered as shared state, then starts the plugin-system start-up task.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "events/bus.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// Main thread, once, after the event bus is registered. `blocking` runs library loads and
// synchronous plugin handlers. Answers the registry (the exit hooks shut it down).
std::shared_ptr<plugin_runtime::SharedPluginRegistry> setup_plugins(const shell::AppHandle& app,
                                                                   boost::asio::any_io_executor blocking,
                                                                   const std::vector<std::string>& args,
                                                                   std::shared_ptr<EventBus> bus);

}  // namespace zelk::host
