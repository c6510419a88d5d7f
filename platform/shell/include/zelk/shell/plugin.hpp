#pragma once
// Shell plugins: named bundles of commands and hooks, registered with the app in order.
// Their commands are addressed "plugin:<plugin>|<command>" and pass the app's command gate.

#include <expected>
#include <functional>
#include <string>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/run_event.hpp"

namespace zelk::shell {

// Main thread, during `App::run` before Ready; an error aborts start-up.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// Main thread, for every run event.
using RunEventHook = std::function<void(const AppHandle&, const RunEvent&)>;
// When the app is destroyed, on the destroying thread.
using DropHook = std::function<void(const AppHandle&)>;

struct Plugin {
  std::string name;
  CommandSet commands;
  SetupHook setup;
  RunEventHook on_run_event;
  DropHook on_drop;
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name) { plugin_.name = std::move(name); }
  PluginBuilder& commands(CommandSet commands) {
    plugin_.commands = std::move(commands);
    return *this;
  }
  PluginBuilder& setup(SetupHook hook) {
    plugin_.setup = std::move(hook);
    return *this;
  }
  PluginBuilder& on_run_event(RunEventHook hook) {
    plugin_.on_run_event = std::move(hook);
    return *this;
  }
  PluginBuilder& on_drop(DropHook hook) {
    plugin_.on_drop = std::move(hook);
    return *this;
  }
  Plugin build() { return std::move(plugin_); }

 private:
  Plugin plugin_;
};

}  // namespace zelk::shell
