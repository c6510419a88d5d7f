/*
 * Runs the host set-up on the main thread. It starts the start-up clean-up under a `StartupTasks`
 * ticket and shows the window. It then creates each piece of shared state and registers it with
 * `app.manage`, so that later steps and commands can find it. The order matters: the blocking pool
 * and config come before the plugins, the data directory before downloads.db, that database before
 * the registry and queue, and the bus before the queue and plugins that receive it. A failing
 * directory, database, registry, queue or menu step returns at once and leaves the later state
 * unregistered. The clean-up runs alongside on the runtime and only logs.
 */
#include "initialize.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "appearance/appearance.hpp"
#include "catalogue/setup.hpp"
#include "client/setup.hpp"
#include "config/app_config.hpp"
#include "deep_link/deep_link.hpp"
#include "download_queue/setup.hpp"
#include "downloads/setup.hpp"
#include "events/bus.hpp"
#include "logging/log_sink.hpp"
#include "plugins/event_bus_view.hpp"
#include "plugins/setup.hpp"
#include "server_mode/server_mode.hpp"
#include "shutdown/shutdown.hpp"
#include "shutdown/startup_tasks.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/core/try.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/paths.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {
namespace {

core::Logger builder_log() { return core::logger("Zelk::app_builder"); }

void show_main_window(const shell::AppHandle& app) {
  auto& windows = app.windows();
  // With no window named "main" there is nothing to show and no background is applied.
  if (!windows.exists("main")) return;
  apply_initial_background(app);
  // A failure to show the window is only logged; set-up continues.
  if (auto shown = windows.show("main"); !shown) builder_log()->warn("🪟 Failed to show main window: {}", shown.error());
}

void remove_legacy_queue_db(const std::filesystem::path& data_dir) {
  const auto legacy = data_dir / "download_queue.db";
  std::error_code ec;
  (void)std::filesystem::status(legacy, ec);
  if (ec || !std::filesystem::exists(legacy, ec)) return;
  builder_log()->info("🗑️ Removing legacy queue DB file: {:?}", legacy.string());
  std::filesystem::remove(legacy, ec);
}

}  // namespace

boost::asio::awaitable<void> startup_cleanup_task(os::Runtime& runtime, DownloadHelperCleanup cleanup,
                                                  std::shared_ptr<const StartupTasks> tasks,
                                                  [[maybe_unused]] StartupTasks::Ticket ticket) {
  auto init_log = core::logger("Zelk::initialize");
  init_log->info("Running startup cleanup");
  // Each step runs programs with their own time limits; an exit waits for the one under way only.
  const auto exiting = [&] { return tasks->exit_requested(); };
  auto outcome = co_await runtime.spawn_blocking([&]() -> std::expected<void, std::string> {
    if (exiting()) return {};
    // Failures of the helper shutdown and of the zombie kill only warn; only a failed port check
    // becomes the task's error.
    if (auto done = shutdown_download_helpers(cleanup); !done)
      init_log->warn("Download helper shutdown failed: {}", done.error());
    if (exiting()) return {};
    if (auto done = kill_zombie_download_helpers(cleanup); !done)
      init_log->warn("Zombie shutdown failed: {}", done.error());
    if (exiting()) return {};
    if (auto done = check_download_helper_ports(cleanup); !done)
      return std::unexpected(fmt::format("Port check failed: {}", done.error()));
    return {};
  });
  // The two error layers are folded into one: `outcome` fails when the blocking job could not be
  // run, and `*outcome` fails when a step failed.
  std::expected<void, std::string> result = outcome ? *outcome : std::unexpected(outcome.error());
  if (!result) {
    builder_log()->error("🛑 Startup cleanup failed: {}", result.error());
    // The failure is only logged. The ticket parameter is destroyed when the coroutine ends, which
    // releases the exit's wait.
    co_return;
  }
  init_log->info("Startup cleanup complete");
}

std::expected<void, std::string> install_desktop_menu(const shell::AppHandle&) {
  // The headless shell has no menu bar; the desktop backend installs one when it lands.
  core::logger("Zelk::desktop_menu")->info("native app menu not installed on this backend (see desktop_menu::install)");
  return {};
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app, const SetupContext& context) {
  app.assert_main_thread("setup_app");
  // Without a log directory, set-up goes on with no log file.
  if (auto log_dir = app.paths().app_log_dir()) ensure_log_file(*log_dir);
  builder_log()->info("🚀 Starting Zelk (flavor: standalone)");

  auto tasks = std::make_shared<StartupTasks>();
  app.manage(tasks);
  // Without a borrowed runtime, or when `enter` hands out no ticket, the clean-up is not started
  // at all.
  if (context.runtime != nullptr)
    if (auto ticket = tasks->enter())
      boost::asio::co_spawn(app.runtime(),
                            startup_cleanup_task(*context.runtime, context.cleanup, tasks, std::move(*ticket)),
                            boost::asio::detached);

  emit_launch_deep_links(app);
  disable_window_transitions(app);
  show_main_window(app);

  // Blocking work goes to the runtime's blocking executor when a runtime was given, and otherwise
  // to the app's own runtime.
  const auto blocking = context.runtime != nullptr ? context.runtime->blocking_executor() : app.runtime();
  app.manage(std::make_shared<core::BlockingPool>(core::BlockingPool{blocking}));
  auto config = std::make_shared<AppConfig>(AppConfig::load());
  app.manage(config);
  setup_catalogue_client(app, *config);

  builder_log()->info("📦 Initializing downloads database");
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return std::unexpected(fmt::format("Failed to resolve app data directory: {}", data_dir.error()));
  std::error_code ec;
  // `create_directories` also succeeds when the folder already exists; only a real error aborts
  // set-up.
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create app data directory: {}", ec.message()));
  // The queue is opened on downloads.db further down, so the separate legacy queue file is removed
  // here first.
  remove_legacy_queue_db(*data_dir);

  ZELK_TRY(auto downloads_db, open_downloads_database(*data_dir));

  builder_log()->info("📦 Initializing DownloadRegistry and EventBus");
  ZELK_TRY(auto download_registry, open_registry_for_app(downloads_db));
  auto bus = new_event_bus(app);
  // The registry gets the bus as its event sink here, before the bus itself is registered and
  // before the queue and plugins are handed the bus.
  link_download_registry(app, download_registry, bus);
  builder_log()->info("✅ DownloadRegistry and EventBus initialized successfully");
  app.manage(bus);
  // Plugins reach the bus through a separate view registered under the runtime's `PluginEventBus`
  // type, while host code gets the `EventBus` itself.
  app.manage<plugin_runtime::PluginEventBus>(std::make_shared<PluginEventBusView>(bus));

  builder_log()->info("📦 Initializing DownloadQueue");
  ZELK_TRY(auto download_queue, open_download_queue_for_app(downloads_db));
  link_download_queue(app, download_queue, bus);

  setup_client_core(app, context.headless);
  // The returned plugin registry is kept for the shutdown hook below.
  auto registry = setup_plugins(app, blocking, context.args, bus);

  // A menu failure aborts set-up even though the plugins have already been set up.
  if (auto menu = install_desktop_menu(app); !menu) return menu;
  init_server_mode(app);

  // The exit handling and the interrupt listener take the shutdown work from here.
  auto hooks = std::make_shared<ShutdownHooks>();
  // The hook captures `registry` and `app` by copy, so it can run long after set-up has returned.
  hooks->shutdown_plugins = [registry, app] { plugin_runtime::shutdown_all_plugins_on_exit(*registry, &app); };
  hooks->stop_native_playback = native_playback_stopper(app);
  app.manage(hooks);
  // A listener that cannot be installed has already been reported as a panic; set-up goes on.
  (void)start_interrupt_listener(app);
  return {};
}

}  // namespace zelk::host
