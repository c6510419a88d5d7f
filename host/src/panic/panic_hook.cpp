/*
 * Reports panics from four sources through one body, app_panic_hook: zelk::panic, uncaught
 * exceptions reaching std::terminate, fatal signals, and the os thread panic handler.
 * install_panic_hook stores the options in a mutex-guarded HookState. It first copies what the
 * signal handler needs (helper pattern, descriptor, settle time) into lock-free globals.
 * current_options hands out a shared pointer, so a report keeps its snapshot even if the options
 * are replaced. Exceptions of type Panic were already reported by zelk::panic and are recognised
 * and skipped elsewhere.
 */
#include "panic/panic_hook.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::host {

namespace {

// Guarded by `mutex`; the hook copies the pointer and works on its copy.
struct HookState {
  std::mutex mutex;
  // Replaced whole when the hook is installed again. Earlier holders keep the old object alive
  // through their own pointer.
  std::shared_ptr<const PanicHookOptions> options;
};

HookState& hook_state() {
  static auto* state = new HookState;  // leaked: panics may come during exit
  return *state;
}

// Creates default options on first use, so a panic before install_panic_hook still reports, to
// stderr with a 500 ms pause.
std::shared_ptr<const PanicHookOptions> current_options() {
  auto& state = hook_state();
  std::lock_guard lock(state.mutex);
  if (!state.options) state.options = std::make_shared<const PanicHookOptions>();
  return state.options;
}

// Read by the signal handler, which may take no lock: set at installation.
constexpr std::size_t kPatternCapacity = 128;
// Holds at most kPatternCapacity bytes. install_panic_hook truncates a longer pattern, and
// signal_pattern_size gives the used length.
std::array<char, kPatternCapacity> signal_pattern{};
std::atomic<std::size_t> signal_pattern_size{0};
std::atomic<int> signal_fd{STDERR_FILENO};
std::atomic<long> signal_settle_ms{500};
constexpr std::array<int, 4> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
// Indexed like kFatalSignals, each entry being the action that signal had before installation.
std::array<struct sigaction, 4> previous_actions{};
std::atomic<bool> signal_handlers_installed{false};

// The name registered with os comes first, otherwise "main" or "unnamed".
std::string thread_name() {
  if (auto name = os::registered_thread_name()) return *name;
  return os::is_main_thread() ? "main" : "unnamed";
}

// Flushing after each write puts the line on the stream before a pause or the end of the process.
void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The payload's text when it is one; call inside a catch block only.
std::optional<std::string> current_payload_text() {
  // Rethrowing classifies the active exception. std::exception gives what(), and a thrown
  // std::string or C string gives its text. A null C string or any other type gives nothing.
  try {
    throw;
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    if (text != nullptr) return std::string(text);
  } catch (...) {
  }
  return std::nullopt;
}

bool is_reported_panic(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Panic&) {
    return true;
  } catch (...) {
  }
  return false;
}

// write(2) may write fewer bytes than asked, so the loop goes on from the remainder. An error or
// zero-byte write abandons the rest.
void write_fd(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

const char* signal_name(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Async-signal-safe: writes with write(2), sleeps with nanosleep, no locks.
extern "C" void on_fatal_signal(int signal) {
  // Wording follows app_panic_hook's lines with "unknown location", so both kinds of report read
  // alike on the error stream.
  const int fd = signal_fd.load();
  write_fd(fd, "CRITICAL: Application panicked! panicked at unknown location:\nfatal signal ");
  write_fd(fd, signal_name(signal));
  write_fd(fd, "\n");
  emergency_shutdown_helpers_signal_safe(fd, std::string_view(signal_pattern.data(), signal_pattern_size.load()));
  const long settle = signal_settle_ms.load();
  // Splits milliseconds into seconds and nanoseconds. For example, 1500 becomes {1, 500'000'000}.
  timespec pause{settle / 1000, (settle % 1000) * 1'000'000};
  ::nanosleep(&pause, nullptr);
  write_fd(fd, "Application terminating due to panic\n");
  // Hand over to what was there before us (the default action, or a
  // sanitizer's report) and let it end the process.
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
  ::raise(signal);
}

[[noreturn]] void on_terminate() noexcept {
  // Only the first entry reports. A later entry, including one from inside the report, goes
  // straight to abort. SIGABRT is reset to default first, so the abort does not run
  // on_fatal_signal and report again.
  static std::atomic_flag entered;
  if (!entered.test_and_set()) {
    const auto options = current_options();
    const auto error = std::current_exception();
    if (is_reported_panic(error)) {
      // zelk::panic reported it already, not knowing it would end the process.
      emergency_shutdown_helpers(options->error_stream, options->cleanup);
      std::this_thread::sleep_for(options->timings.settle);
    } else {
      PanicInfo info;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (...) {
          if (auto text = current_payload_text()) info.message = "uncaught exception: " + *text;
        }
      } else {
        info.message = "std::terminate called without an active exception";
      }
      // Uncaught exceptions other than Panic get a full report with EndsProcess, which stops the
      // download helpers.
      app_panic_hook(info, PanicOutcome::EndsProcess, *options);
    }
    core::flush_logs();
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGABRT, &fallback, nullptr);
  std::abort();
}

void install_signal_handlers() {
  // Static storage makes the 64 KiB stack exist before any overflow. sigaltstack applies to the
  // calling thread only.
  static std::array<char, 64 * 1024> alternate_stack{};
  stack_t stack{};
  stack.ss_sp = alternate_stack.data();
  stack.ss_size = alternate_stack.size();
  // A stack overflow on this thread still gets its line.
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // SA_NODEFER leaves the signal unblocked inside the handler, so the closing raise reaches the
  // restored previous action at once.
  action.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);
}

}  // namespace

// For example, location a.cpp:10:5 and message "boom" give "panicked at a.cpp:10:5:\nboom".
std::string panic_description(const PanicInfo& info) {
  std::string text = "panicked at ";
  if (info.location) {
    text += fmt::format("{}:{}:{}", info.location->file, info.location->line, info.location->column);
  } else {
    text += "unknown location";
  }
  if (info.message) text += ":\n" + *info.message;
  return text;
}

// Order: stream line, log entry with thread and backtrace, helper stop only for EndsProcess,
// pause, closing lines. Any exception along the way ends the report silently.
void app_panic_hook(const PanicInfo& info, PanicOutcome outcome, const PanicHookOptions& options) noexcept {
  try {
    const auto log = core::logger(core::target("initialize"));
    const std::string location = info.location ? fmt::format("{}:{}:{}", info.location->file, info.location->line,
                                                              info.location->column)
                                               : "unknown location";
    const std::string description = panic_description(info);
    const std::string backtrace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());

    write_text(options.error_stream, fmt::format("CRITICAL: Application panicked! {}\n", description));
    log->error("CRITICAL: panic on thread '{}' at {}: {}\n{}", thread_name(), location, description, backtrace);
    if (outcome == PanicOutcome::EndsProcess) emergency_shutdown_helpers(options.error_stream, options.cleanup);
    std::this_thread::sleep_for(options.timings.settle);
    write_text(options.error_stream, "Application terminating due to panic\n");
    log->error("Application terminating due to panic");
  } catch (...) {
    // Nothing is left to report a failing report to.
  }
}

// The signal globals are written before the options are swapped in. A stream without a descriptor
// falls back to standard error. exchange installs the handlers once, so a reinstall cannot record
// on_fatal_signal as its own previous action and re-enter it on handover.
void install_panic_hook(PanicHookOptions options) {
  const std::size_t pattern_size = std::min(options.cleanup.pattern.size(), kPatternCapacity);
  std::copy_n(options.cleanup.pattern.data(), pattern_size, signal_pattern.data());
  signal_pattern_size = pattern_size;
  const int fd = ::fileno(options.error_stream);
  signal_fd = fd >= 0 ? fd : STDERR_FILENO;
  signal_settle_ms = static_cast<long>(options.timings.settle.count());
  {
    auto& state = hook_state();
    std::lock_guard lock(state.mutex);
    state.options = std::make_shared<const PanicHookOptions>(std::move(options));
  }

  std::set_terminate(on_terminate);
  if (!signal_handlers_installed.exchange(true)) install_signal_handlers();
  // Exceptions of type Panic are skipped, because zelk::panic reported them already. Otherwise the
  // message is the payload's text, or `what` when no exception is active. Unwinds leaves the
  // helpers running.
  os::set_thread_panic_handler([](std::string_view, std::string_view what) {
    PanicInfo info;
    if (const auto error = std::current_exception()) {
      if (is_reported_panic(error)) return;
      try {
        std::rethrow_exception(error);
      } catch (...) {
        info.message = current_payload_text();
      }
    } else {
      info.message = std::string(what);
    }
    app_panic_hook(info, PanicOutcome::Unwinds, *current_options());
  });
}

}  // namespace zelk::host

namespace zelk {

// Reports before throwing, so the report happens on the panicking thread even when a caller
// catches the Panic.
void panic(const std::string& message, std::source_location location) {
  host::PanicInfo info{message, host::PanicLocation{location.file_name(), location.line(), location.column()}};
  host::app_panic_hook(info, host::PanicOutcome::Unwinds, *host::current_options());
  throw Panic(message, location);
}

}  // namespace zelk
