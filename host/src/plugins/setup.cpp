/*
 * Wires the plugin system into the app at set-up and starts its asynchronous initialization.
 * setup_plugins creates the strike counter, the registry, the parsed boot options and the ready
 * flag, and registers each one as managed app state. It then spawns init_plugin_system_task
 * detached on the app runtime and returns the registry at once, before any plugin has loaded.
 */
#include "plugins/setup.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "plugins/boot.hpp"
#include "plugins/lifecycle/quarantine.hpp"
#include "plugins/ready.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_store/boot_cli.hpp"

namespace zelk::host {

std::shared_ptr<plugin_runtime::SharedPluginRegistry> setup_plugins(const shell::AppHandle& app,
                                                                   boost::asio::any_io_executor blocking,
                                                                   const std::vector<std::string>& args,
                                                                   std::shared_ptr<EventBus> bus) {
  app.assert_main_thread("setup_plugins");
  // One strike object is both managed by the app and handed to the registry through its options.
  auto strikes = std::make_shared<plugin_runtime::SessionStrikes>();
  app.manage(strikes);
  plugin_runtime::RegistryOptions registry_options;
  registry_options.strikes = strikes;
  registry_options.blocking_executor = std::move(blocking);
  registry_options.timings = plugin_runtime::timings_from_environment();
  auto registry = plugin_runtime::new_plugin_registry(std::move(registry_options));
  app.manage(registry);
  // Set right after creation, so the follow-up is in place before the spawned task can load any
  // plugin.
  registry->set_quarantine_follow_up(lifecycle_quarantine_follow_up());

  auto boot_cli = std::make_shared<plugin_store::BootCliOptions>(plugin_store::parse_boot_cli_options(args));
  if (boot_cli->safe_mode) core::logger("Zelk::app_builder")->info("🛡️ CLI safe mode requested (--safe-mode)");
  app.manage(boot_cli);

  auto ready = std::make_shared<PluginSystemReady>();
  app.manage(ready);
  PluginSystemInputs inputs{app, registry, ready, std::move(bus)};
  // A ticket is entered only when StartupTasks state exists. It is entered here, before the spawn,
  // and then moved into the task along with the tasks handle.
  std::optional<StartupTasks::Ticket> ticket;
  if (auto tasks = app.try_state<StartupTasks>()) {
    ticket = tasks->enter();
    inputs.tasks = std::move(tasks);
  }
  // Detached, so setup neither waits for the task nor sees its errors.
  boost::asio::co_spawn(app.runtime(), init_plugin_system_task(std::move(inputs), std::move(ticket)),
                        boost::asio::detached);
  return registry;
}

}  // namespace zelk::host
