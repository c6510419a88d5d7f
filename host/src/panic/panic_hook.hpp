#pragma once
// The process panic hook.
//
// A panic is an exception escaping a call. Every panic is reported once, on
// the panicking thread: a CRITICAL line on the error stream, the same with the
// thread, location and a backtrace in the log (target "Zelk::initialize"), a
// pause, and a closing line. When the panic is going to end the process (an
// uncaught exception reaching std::terminate, a fatal signal) stray download
// helpers are stopped first; a panic that a caller catches leaves them alone.
//
// Entry points that reach the hook once it is installed:
//   - zelk::panic(): runs the hook, then throws zelk::Panic;
//   - std::terminate, for an uncaught exception;
//   - SIGSEGV, SIGBUS, SIGFPE, SIGABRT: an async-signal-safe handler writes
//     the CRITICAL line and the helper stop, then the signal's default action
//     ends the process;
//   - the thread panic handler of zelk::os, for an exception escaping a
//     thread body or a runtime handler.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "shutdown/download_plugin_cleanup.hpp"

namespace zelk {

// The exception zelk::panic throws; the hook has already reported it.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, const std::source_location& location)
      : std::runtime_error(message), location_(location) {}
  [[nodiscard]] const std::source_location& location() const noexcept { return location_; }

 private:
  std::source_location location_;
};

// Runs the panic hook for `message` at the caller's location, then throws
// Panic. Any thread.
[[noreturn]] void panic(const std::string& message, std::source_location location = std::source_location::current());

}  // namespace zelk

namespace zelk::host {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  std::optional<std::string> message;        // none when the payload is not a text
  std::optional<PanicLocation> location;      // none when unknown
};

enum class PanicOutcome {
  Unwinds,      // a caller may still catch it: download helpers stay
  EndsProcess,  // the process dies after the hook: download helpers are stopped
};

struct PanicTimings {
  std::chrono::milliseconds settle = std::chrono::milliseconds(500);  // after the helper stop
};

struct PanicHookOptions {
  PanicTimings timings{};
  std::FILE* error_stream = stderr;  // borrowed; must outlive the installation
  DownloadHelperCleanup cleanup{};   // what the helper stop looks for and how
};

// "panicked at file:line:column" (or "unknown location"), then ":\n" and the
// message when there is one. Pure.
[[nodiscard]] std::string panic_description(const PanicInfo& info);

// The hook's body with explicit options. On the panicking thread; several
// threads may run it at once. Never throws.
void app_panic_hook(const PanicInfo& info, PanicOutcome outcome, const PanicHookOptions& options) noexcept;

// Makes `options` the process's hook and installs it at the entry points
// above. Again replaces the options. Call from the main thread at start-up,
// before other threads exist (signal handlers are process-wide).
void install_panic_hook(PanicHookOptions options = {});

}  // namespace zelk::host
