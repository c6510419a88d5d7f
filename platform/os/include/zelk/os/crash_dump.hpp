#pragma once
// Crash dumps in a small text format of our own (see README.md).
//
// `install_crash_dump_handler` puts one handler, once per process, on SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT. When one of them arrives the handler
// writes "<prefix><unix seconds><suffix>" into the folder given at install
// (the same second twice: the later dump replaces the earlier), then hands
// the signal to whatever handler was installed before it (a panic hook, a
// sanitizer), or, when there was none, lets the default action end the
// process. Inside the handler only async-signal-safe calls run and no memory
// is allocated: the path prefix is built at install.
//
// Signal stacks are per thread: the installing thread gets one if it has none;
// other threads that should survive a stack overflow call
// `ensure_signal_stack` at their start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os {

struct CrashDumpTarget {
  std::filesystem::path dir;  // an existing folder
  std::string prefix;         // e.g. "native-player-"
  std::string suffix = ".dmp";
};

enum class CrashDumpInstall {
  Installed,         // this call installed the handler
  AlreadyInstalled,  // an earlier call did; nothing changed (its target stays)
};

// Any thread; a racing second call answers AlreadyInstalled. Fails, leaving
// nothing installed, when the target's path is too long or sigaction refuses.
[[nodiscard]] std::expected<CrashDumpInstall, std::string> install_crash_dump_handler(const CrashDumpTarget& target);
[[nodiscard]] bool crash_dump_handler_installed();

// Gives the calling thread an alternate signal stack unless it has one; freed
// when the thread ends. Any thread.
void ensure_signal_stack();

// A dump as the handler wrote it.
struct CrashDump {
  int signal = 0;
  int code = 0;                // si_code: > 0 from the kernel (a fault), <= 0 sent by a process
  std::uint64_t address = 0;   // si_addr: the faulting address for SIGSEGV/SIGBUS/SIGFPE/SIGILL
  std::int64_t pid = 0;
  std::int64_t thread = 0;     // kernel thread id of the thread that got the signal
  std::int64_t unix_seconds = 0;
  std::vector<std::uint64_t> frames;  // return addresses, innermost first; the first is the interrupted pc
};

// Strict: the header, every field and the closing "end" line must be there,
// so a dump cut short is refused. Pure; any thread.
[[nodiscard]] std::expected<CrashDump, std::string> parse_crash_dump(std::string_view text);

}  // namespace zelk::os
