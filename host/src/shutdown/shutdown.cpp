#include "shutdown/shutdown.hpp"

#include <csignal>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "shutdown/startup_tasks.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::host {
namespace {

using Outcome = std::expected<void, std::string>;

const core::Logger& shutdown_log() {
  static const core::Logger log = core::logger(core::target("shutdown"));
  return log;
}

struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Outcome> outcome;  // guarded by mutex
};

// Runs `work` on a detached thread called `name` and waits for it at most `limit`. None when the
// time ran out; an error when the work threw or the thread could not start.
std::optional<Outcome> run_bounded(std::string name, std::function<Outcome()> work, std::chrono::milliseconds limit) {
  auto completion = std::make_shared<Completion>();
  auto thread = os::spawn_named_thread(std::move(name), [completion, work = std::move(work)] {
    Outcome outcome;
    try {
      outcome = work();
    } catch (...) {
      auto text = os::current_exception_text();
      os::report_thread_panic(text);
      outcome = std::unexpected(std::move(text));
    }
    std::lock_guard lock(completion->mutex);
    completion->outcome = std::move(outcome);
    completion->done.notify_all();
  });
  if (!thread) return std::unexpected(fmt::format("could not start a thread: {}", thread.error()));
  // Nobody joins it: a shutdown still running when the process ends is simply cut off.
  thread->detach();
  std::unique_lock lock(completion->mutex);
  if (!completion->done.wait_for(lock, limit, [&] { return completion->outcome.has_value(); })) return std::nullopt;
  return completion->outcome;
}

double seconds_of(std::chrono::milliseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

}  // namespace

std::shared_ptr<ShutdownHooks> shutdown_hooks_of(const shell::AppHandle& app) {
  if (auto hooks = app.try_state<ShutdownHooks>()) return hooks;
  static const auto empty = std::make_shared<ShutdownHooks>();
  return empty;
}

bool shutdown_plugins_bounded(ShutdownHooks& hooks, std::string_view log_target) {
  if (hooks.plugin_shutdown_started.exchange(true)) return true;
  auto log = core::logger(log_target);
  auto result = run_bounded(
      "zelk-exit-shutdown",
      [work = hooks.shutdown_plugins, log]() -> Outcome {
        if (work) work();
        log->info("✅ All plugins shut down successfully");
        return {};
      },
      hooks.timings.plugin_shutdown);
  if (result && *result) return true;
  if (result) log->error("plugin shutdown ended early: {}", result->error());
  log->error("Plugin shutdown timed out after {}s; continuing exit", seconds_of(hooks.timings.plugin_shutdown));
  return false;
}

void stop_startup_tasks(const shell::AppHandle& app, const ShutdownHooks& hooks, std::string_view log_target) {
  auto tasks = app.try_state<StartupTasks>();
  if (!tasks || tasks->request_exit_and_wait(hooks.timings.startup_tasks)) return;
  core::logger(log_target)->warn("Start-up work still running after {}s; exiting without it",
                                 seconds_of(hooks.timings.startup_tasks));
}

void stop_native_playback_for_server_mode(ShutdownHooks& hooks) {
  if (!hooks.stop_native_playback) return;
  auto result = run_bounded("zelk-playback-stop", hooks.stop_native_playback, hooks.timings.native_playback_stop);
  std::string failure;
  if (!result) {
    failure = fmt::format("no answer from the player host within {}s", seconds_of(hooks.timings.native_playback_stop));
  } else if (!*result) {
    failure = result->error();
  } else {
    return;
  }
  core::logger(core::target("server_mode"))->warn("failed to stop native playback for server mode: {}", failure);
}

namespace {

class InterruptListener : public std::enable_shared_from_this<InterruptListener> {
 public:
  explicit InterruptListener(shell::AppHandle app) : app_(std::move(app)), signals_(app_.runtime()) {}

  std::expected<void, std::string> install() {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    if (!ec) signals_.add(SIGTERM, ec);
    if (ec) return std::unexpected(fmt::format("Failed to listen for Ctrl+C: {}", ec.message()));
    arm();
    return {};
  }

 private:
  void arm() {
    signals_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec, int signal) { self->on_signal(ec, signal); });
  }

  void on_signal(const boost::system::error_code& ec, int signal) {
    if (ec) return;  // the runtime is going away
    if (received_++ > 0) {
      // The graceful road is already running and someone insists.
      shutdown_log()->warn("Second interrupt (signal {}); exiting now", signal);
      core::flush_logs();
      ::_exit(kInterruptExitCode);
    }
    arm();
    // The bounded wait runs off the runtime so its workers stay free (and the second signal
    // can still be heard).
    auto graceful = [app = app_] {
      shutdown_log()->warn("🛑 Ctrl+C received, initiating graceful shutdown...");
      shutdown_log()->info("🔌 Shutting down all plugins...");
      const auto hooks = shutdown_hooks_of(app);
      stop_startup_tasks(app, *hooks, core::target("shutdown"));
      (void)shutdown_plugins_bounded(*hooks, core::target("shutdown"));
      core::flush_logs();
      app.exit(kInterruptExitCode);
    };
    auto thread = os::spawn_named_thread("zelk-interrupt", graceful);
    if (thread) {
      thread->detach();
    } else {
      graceful();  // the exit must not be lost; this worker waits instead
    }
  }

  shell::AppHandle app_;
  boost::asio::signal_set signals_;
  int received_ = 0;  // only touched by the signal handler, which never runs concurrently with itself
};

}  // namespace

std::expected<void, std::string> start_interrupt_listener(const shell::AppHandle& app) {
  shutdown_log()->info("✅ Signal handler registered (Ctrl+C)");
  auto listener = std::make_shared<InterruptListener>(app);
  auto installed = listener->install();
  if (!installed) os::report_thread_panic(installed.error());
  return installed;
}

}  // namespace zelk::host
