/*
 * Sends the host's log records to the console, the rotating log file and, optionally, the web
 * view, and packages that as the shell plugin "log". make_log_plugin gives one InstalledSinks to
 * two handlers. Set-up applies the directives from log_level_directives and adds the sinks through
 * install_sinks. Drop takes the list back, flushes and removes each sink. WebviewLogSink turns
 * each record into a JSON payload and defers the emit to a strand. ensure_log_file opens the log
 * file on its own, once per process, and keeps the descriptor.
 */
#include "logging/log_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zelk/core/logging.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

// Set while a log event is being emitted on this thread: a record logged by the emission
// itself must not be sent again, or one record could feed itself for ever.
thread_local bool emitting_log_event = false;

// Trace through warn map to 1 through 4, and every other level, err and critical included, falls
// to 5. For example, info gives 3.
int level_number(core::LogLevel level) {
  switch (level) {
    case spdlog::level::trace:
      return 1;
    case spdlog::level::debug:
      return 2;
    case spdlog::level::info:
      return 3;
    case spdlog::level::warn:
      return 4;
    default:
      return 5;
  }
}

// Hands each record to the interface. Emitting runs on a strand of the runtime, never inside
// the logging call: the logging thread may hold a lock that emitting needs.
class WebviewLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WebviewLogSink(shell::AppHandle app) : app_(app), strand_(boost::asio::make_strand(app.runtime())) {}

 protected:
  // The formatter runs under base_sink's mutex. Trailing line ends are stripped, so "x\r\n"
  // becomes "x". A record logged on the strand's thread while the flag is set is dropped here
  // instead of being posted again.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (emitting_log_event) return;
    spdlog::memory_buf_t buffer;
    formatter_->format(msg, buffer);
    std::string line(buffer.data(), buffer.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // ordered_json keeps "level" before "message" in the serialized payload.
    nlohmann::ordered_json payload{{"level", level_number(msg.level)}, {"message", std::move(line)}};
    // The task captures its own AppHandle and the moved payload, so it needs nothing from the sink
    // once sink_it_ returns.
    boost::asio::post(strand_, [app = app_, payload = std::move(payload)] {
      emitting_log_event = true;
      (void)app.emit(kLogEvent, payload);
      emitting_log_event = false;
    });
  }
  // Records are handed to the strand in sink_it_ and nothing is buffered here, so a flush does not
  // wait for posted emits.
  void flush_() override {}

 private:
  shell::AppHandle app_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

// Both plugin handlers share this, so drop removes exactly the sinks that set-up added.
struct InstalledSinks {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;  // guarded by mutex
};

// Every failure returns before any sink reaches core logging, so a failed set-up adds nothing.
// With console_stdout false and webview true, the sinks are stderr, web view, file.
std::expected<void, std::string> install_sinks(const shell::AppHandle& app, LogTargets targets,
                                               InstalledSinks& installed) {
  if (auto levels = core::set_levels(log_level_directives()); !levels) return levels;
  auto dir = app.paths().app_log_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create the log directory {}: {}", dir->string(), ec.message()));

  std::vector<spdlog::sink_ptr> sinks;
  if (targets.console_stdout)
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  else
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (targets.webview) sinks.push_back(std::make_shared<WebviewLogSink>(app));
  // The file sink rotates at kLogFileMaxBytes and keeps kLogFileMaxRotated older files. spdlog
  // throws when it cannot open the file, and the error is returned as the set-up's failure.
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((*dir / kLogFileName).string(),
                                                                           kLogFileMaxBytes, kLogFileMaxRotated));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot open the log file: {}", e.what()));
  }
  // Adding and recording happen under one lock, so a concurrent drop sees none or all of the
  // sinks.
  std::lock_guard lock(installed.mutex);
  for (auto& sink : sinks) {
    core::add_sink(sink);
    installed.sinks.push_back(std::move(sink));
  }
  return {};
}

}  // namespace

// Starts at "info" and appends ",target=level" for each kModuleLevels entry in array order, e.g.
// "info,Zelk::http::protocol=info,...".
std::string log_level_directives() {
  std::string out = "info";
  for (const auto& module : kModuleLevels) out += fmt::format(",{}={}", module.target, module.level);
  return out;
}

shell::Plugin make_log_plugin(LogTargets targets) {
  // The shared pointer copied into both lambdas keeps InstalledSinks alive as long as the plugin's
  // handlers exist.
  auto installed = std::make_shared<InstalledSinks>();
  return shell::PluginBuilder("log")
      .setup([installed, targets](const shell::AppHandle& app) { return install_sinks(app, targets, *installed); })
      .on_drop([installed](const shell::AppHandle&) {
        // The list is swapped out under the lock and the sinks are removed outside it. A second
        // drop finds an empty list. Flushing first lets buffered records reach the sinks before
        // they go.
        std::vector<spdlog::sink_ptr> sinks;
        {
          std::lock_guard lock(installed->mutex);
          sinks.swap(installed->sinks);
        }
        core::flush_logs();
        for (const auto& sink : sinks) core::remove_sink(sink);
      })
      .build();
}

void ensure_log_file(const std::filesystem::path& log_dir) {
  // Holds the kept descriptor, or -1 until an open succeeds. A failed open leaves it at -1, so a
  // later call tries again. When two threads both open, the one losing the compare-exchange closes
  // its own descriptor.
  static std::atomic<int> parked{-1};
  if (parked.load(std::memory_order_acquire) >= 0) return;
  const auto path = log_dir / kLogFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  int expected = -1;
  if (!parked.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) ::close(fd);
}

}  // namespace zelk::host
