#pragma once
// The application's log sink: the console (standard error, since standard output carries the
// stdio bridge), the web view (each record as the event "log://log") and the rotating file
// `zelk.log` in the application log directory, with the per-module levels below.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/shell/plugin.hpp"

namespace zelk::host {

inline constexpr std::string_view kLogFileName = "zelk.log";
inline constexpr std::string_view kLogEvent = "log://log";
inline constexpr std::size_t kLogFileMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kLogFileMaxRotated = 5;

struct ModuleLevel {
  std::string_view target;  // the module's log target; records at or below it
  std::string_view level;
};

// Modules that log more than the host wants by default. Every other target logs at Info.
inline constexpr std::array<ModuleLevel, 16> kModuleLevels{{
    {"Zelk::http::protocol", "info"},
    {"Zelk::http::protocol::util", "info"},
    {"Zelk::http::h2", "info"},
    {"Zelk::http::client", "info"},
    {"Zelk::http::blocking", "warn"},
    {"Zelk::http::blocking::protocol", "warn"},
    {"Zelk::tls", "info"},
    {"Zelk::runtime::util", "info"},
    {"Zelk::shell::window", "info"},
    {"Zelk::shell::webview", "info"},
    {"Zelk::logging", "info"},
    {"Zelk::air", "info"},
    {"Zelk::gpu::core::device", "warn"},
    {"Zelk::gpu::core", "warn"},
    {"Zelk::gpu::hal", "warn"},
    {"Zelk::gpu", "warn"},
}};

// "info,<target>=<level>,..." for the logging kit.
[[nodiscard]] std::string log_level_directives();

struct LogTargets {
  // Off while standard output carries the stdio bridge: records would flood its event lines.
  bool webview = true;
  // The console is standard output, unless that carries the stdio bridge: then standard error.
  bool console_stdout = true;
};

// The shell plugin "log". Its set-up applies the levels and adds the three sinks (failing when
// the log directory cannot be resolved or the file cannot be opened); dropping the app removes
// them again. Built and registered on the main thread.
[[nodiscard]] shell::Plugin make_log_plugin(LogTargets targets = {});

// Opens `zelk.log` in `log_dir` for appending (created when missing) and keeps the first handle
// that opened for the life of the process. Failures are ignored. Any thread.
void ensure_log_file(const std::filesystem::path& log_dir);

}  // namespace zelk::host
