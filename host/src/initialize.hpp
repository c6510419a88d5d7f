#pragma once
// The set-up step: run once by the shell on the main thread when the event loop is ready. It
// opens the log file, starts the start-up clean-up, shows the main window and creates and
// registers the host's shared state in a fixed order. A failure of the data directory, the
// downloads database, the download registry or the menu (and, once it exists, the download
// queue) aborts start-up with its text; the other steps only log. Work it spawns holds a
// `StartupTasks` ticket, so an exit waits for it (bounded) instead of cutting it off.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "plugins/ready.hpp"
#include "shutdown/download_plugin_cleanup.hpp"
#include "shutdown/startup_tasks.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

struct SetupContext {
  os::Runtime* runtime = nullptr;  // borrowed; runs the blocking clean-up work
  std::vector<std::string> args;   // the process command line
  bool headless = true;            // no desktop window: scripts and tests
  DownloadHelperCleanup cleanup{};
};

// The set-up step. Main thread; called once.
[[nodiscard]] std::expected<void, std::string> setup_app(const shell::AppHandle& app, const SetupContext& context);

// Stops stray download helpers and checks their port; only logs. On the runtime; `ticket`
// keeps an exit waiting until the clean-up has ended, and an exit asked for through `tasks`
// skips the steps not yet begun.
boost::asio::awaitable<void> startup_cleanup_task(os::Runtime& runtime, DownloadHelperCleanup cleanup,
                                                  std::shared_ptr<const StartupTasks> tasks,
                                                  StartupTasks::Ticket ticket);

// The desktop menu. Main thread.
[[nodiscard]] std::expected<void, std::string> install_desktop_menu(const shell::AppHandle& app);

}  // namespace zelk::host
