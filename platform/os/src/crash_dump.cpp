/*
 * Installs a handler for fatal signals that writes a small line-based dump file and then passes
 * the signal on to whatever disposition was there before, and parses such dumps back.
 * install_crash_dump_handler fills fixed-size path buffers, warms the unwinder, gives the
 * installing thread an alternate signal stack and records the previous dispositions; after that
 * the handler only reads those globals. Inside the handler output goes through raw write calls and
 * to_chars formatting into stack buffers. parse_crash_dump accepts exactly the layout write_dump
 * produces: a version header, key-value lines, any number of frame lines and a closing "end".
 */
#include "zelk/os/crash_dump.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace zelk::os {
namespace {

// The fatal signals the handler covers; their order indexes `previous`, so chain finds a signal's
// earlier disposition by its position here.
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Most return addresses backtrace collects for one dump.
constexpr std::size_t kMaxFrames = 64;
// Capacity of path_suffix; write_dump also keeps this many bytes plus one free after the seconds,
// so the suffix and the terminator always fit.
constexpr std::size_t kSuffixCapacity = 32;

// Process-wide by nature (signal dispositions are): written once under
// `install_mutex` before `installed` is set, then only read, by the handler.
std::mutex install_mutex;
// Set last in install, after the globals and the dispositions are in place; while it is true a
// further install returns AlreadyInstalled.
std::atomic<bool> installed{false};
// Not NUL-terminated; path_prefix_size counts its bytes.
std::array<char, PATH_MAX> path_prefix{};  // "<dir>/<prefix>"
std::size_t path_prefix_size = 0;
// Copied verbatim after the seconds; the install check keeps it shorter than kSuffixCapacity.
std::array<char, kSuffixCapacity> path_suffix{};
std::size_t path_suffix_size = 0;
// Dispositions in force before install, at the same index as their signal in kSignals; chain calls
// them, and a failed install restores them.
std::array<struct sigaction, kSignals.size()> previous{};
// Set by the first thread in the handler: a fault while writing, or a second
// crashing thread, goes straight on to the previous handler.
std::atomic<bool> writing{false};

// ----- async-signal-safe helpers -----

class Out {
 public:
  // Writes straight to a raw descriptor with no buffering, so it can run inside the signal
  // handler; errors are not reported.
  explicit Out(int fd) : fd_(fd) {}
  void text(const char* s, std::size_t n) {
    // Loops over short writes; a zero-byte write or any failure other than EINTR drops the rest.
    while (n > 0) {
      const ssize_t w = ::write(fd_, s, n);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;
      }
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void text(std::string_view s) { text(s.data(), s.size()); }
  void decimal(std::int64_t v) {
    // 24 chars hold any 64-bit value: at most 20 in decimal with the sign, 16 in hex.
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    if (ec == std::errc()) text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  }
  void hex(std::uint64_t v) {
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, 16);
    text("0x");
    if (ec == std::errc()) text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  }
  void line(std::string_view key, std::int64_t v) {
    text(key);
    text(" ");
    decimal(v);
    text("\n");
  }
  void hex_line(std::string_view key, std::uint64_t v) {
    text(key);
    text(" ");
    hex(v);
    text("\n");
  }

 private:
  int fd_;
};

// Program counter at the moment of the signal, read from the saved machine context; 0 without a
// context or on other architectures, and write_dump then leaves out that frame line.
std::uint64_t interrupted_pc(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// The file name is prefix, seconds, suffix: prefix "dumps/app-", 42 seconds and suffix ".txt" give
// "dumps/app-42.txt".
void write_dump(int signal, const siginfo_t* info, const void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock before the epoch is written as 0, keeping a minus sign out of the file name.
  const std::int64_t seconds = now.tv_sec < 0 ? 0 : now.tv_sec;

  std::array<char, PATH_MAX + 64> path{};
  std::size_t n = 0;
  std::memcpy(path.data(), path_prefix.data(), path_prefix_size);
  n += path_prefix_size;
  // The end limit leaves kSuffixCapacity + 1 bytes for the suffix and the terminator.
  auto [end, ec] = std::to_chars(path.data() + n, path.data() + path.size() - kSuffixCapacity - 1, seconds);
  if (ec != std::errc()) return;
  n = static_cast<std::size_t>(end - path.data());
  std::memcpy(path.data() + n, path_suffix.data(), path_suffix_size);
  n += path_suffix_size;
  path[n] = '\0';

  // O_TRUNC: a second dump with the same name, from the same second, replaces the first; mode 0600
  // keeps the file to its owner. If open fails there is no dump, but the signal is still chained.
  const int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Out out(fd);
  // The header parse_crash_dump checks first; "1" is the format version.
  out.text("zelk-crash-dump 1\n");
  out.line("signal", signal);
  out.line("code", info != nullptr ? info->si_code : 0);
  out.hex_line("address", info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
  out.line("pid", ::getpid());
  out.line("thread", static_cast<std::int64_t>(::syscall(SYS_gettid)));
  out.line("time", seconds);
  // The interrupted instruction goes first, as backtrace starts inside the handler's own frames.
  if (const auto pc = interrupted_pc(context); pc != 0) out.hex_line("frame", pc);
  std::array<void*, kMaxFrames> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  for (int i = 0; i < count; ++i) out.hex_line("frame", reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
  out.text("end\n");
  ::close(fd);
}

// Hands the signal to the disposition saved at install; signals outside kSignals are left alone.
void chain(int signal, siginfo_t* info, void* context) {
  std::size_t index = 0;
  while (index < kSignals.size() && kSignals[index] != signal) ++index;
  if (index == kSignals.size()) return;
  const struct sigaction& before = previous[index];
  // A SA_SIGINFO handler gets all three arguments; a plain handler gets only the signal number.
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(signal, info, context);
    return;
  }
  if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
    before.sa_handler(signal);
    return;
  }
  // No one before us (an ignored fault would only fault again): the default
  // action. A fault re-executes its instruction on return and dies of it with
  // its own context; a sent signal is sent again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // si_code <= 0 marks a signal sent from user space (kill, raise, abort); a null info is treated
  // the same way.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

// Runs on the alternate stack where the thread has one. `writing` is never cleared, so only the
// first entry writes a dump, while every entry chains. errno is restored so that the chained
// handler and the resumed code see their own value.
extern "C" void on_crash_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!writing.exchange(true)) write_dump(signal, info, context);
  errno = saved_errno;
  chain(signal, info, context);
}

// Owns one thread's alternate signal stack. At thread exit the destructor body disables the stack
// before the member frees its memory, so the kernel is never left pointing at freed memory.
struct SignalStack {
  std::unique_ptr<char[]> memory;
  ~SignalStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
};

}  // namespace

// Gives the calling thread a 64 KiB alternate signal stack unless one is already enabled, so a
// handler can still run after a stack overflow. sigaltstack is per thread: install covers only its
// own thread. If sigaltstack refuses, the memory is released and the thread keeps no stack.
void ensure_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  // thread_local: one stack per thread, disabled and freed when that thread exits.
  thread_local SignalStack stack;
  constexpr std::size_t kSize = 64 * 1024;
  stack.memory = std::make_unique<char[]>(kSize);
  stack_t fresh{};
  fresh.ss_sp = stack.memory.get();
  fresh.ss_size = kSize;
  if (::sigaltstack(&fresh, nullptr) != 0) stack.memory.reset();
}

bool crash_dump_handler_installed() { return installed.load(); }

// install_mutex is held throughout, so two installs never interleave; the globals the handler
// reads are written before any sigaction call.
std::expected<CrashDumpInstall, std::string> install_crash_dump_handler(const CrashDumpTarget& target) {
  const std::lock_guard lock(install_mutex);
  if (installed.load()) return CrashDumpInstall::AlreadyInstalled;
  const std::string prefix = (target.dir / target.prefix).string();
  // Room for the seconds and the suffix after the prefix.
  if (prefix.size() + 24 >= path_prefix.size()) return std::unexpected("crash dump folder path too long");
  if (target.suffix.size() >= path_suffix.size()) return std::unexpected("crash dump file suffix too long");

  std::memcpy(path_prefix.data(), prefix.data(), prefix.size());
  path_prefix_size = prefix.size();
  std::memcpy(path_suffix.data(), target.suffix.data(), target.suffix.size());
  path_suffix_size = target.suffix.size();
  // The first backtrace loads the unwinder, which allocates: not in the handler.
  std::array<void*, 2> warm{};
  (void)::backtrace(warm.data(), static_cast<int>(warm.size()));
  ensure_signal_stack();

  struct sigaction action {};
  action.sa_sigaction = on_crash_signal;
  // SA_NODEFER lets the same signal enter the handler again while it runs, for example a fault
  // inside write_dump; `writing` then sends it straight to chain.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &action, &previous[i]) != 0) {
      const std::string error = std::error_code(errno, std::generic_category()).message();
      // Restores the signals already changed, so a failed install leaves every disposition as it
      // was and `installed` stays false.
      for (std::size_t k = 0; k < i; ++k) ::sigaction(kSignals[k], &previous[k], nullptr);
      return std::unexpected("sigaction failed: " + error);
    }
  }
  installed.store(true);
  return CrashDumpInstall::Installed;
}

// Every line must end in a newline, the header must come first and nothing may follow "end". Each
// of the six fields must appear exactly once; frame lines may repeat and keep their order. For
// example, "frame 0x4010" appends 0x4010 to frames, and a second "pid" line fails as a duplicate.
std::expected<CrashDump, std::string> parse_crash_dump(std::string_view text) {
  CrashDump dump;
  std::size_t line_number = 0;
  bool header = false, ended = false;
  // Bit n is set once kFields[n] has been read: reading signal and pid gives 0b1001.
  unsigned seen = 0;  // bit per field
  constexpr std::array<std::string_view, 6> kFields = {"signal", "code", "address", "pid", "thread", "time"};
  while (!text.empty()) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::unexpected("line " + std::to_string(line_number + 1) + " has no end");
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    ++line_number;
    const auto where = " on line " + std::to_string(line_number);
    if (ended) return std::unexpected("text after the end" + where);
    if (!header) {
      if (line != "zelk-crash-dump 1") return std::unexpected("not a crash dump (version 1)");
      header = true;
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::unexpected("malformed line" + where);
    const auto key = line.substr(0, space);
    const auto value = line.substr(space + 1);
    std::size_t field = 0;
    while (field < kFields.size() && kFields[field] != key) ++field;
    // frame has no entry in kFields and is the one key allowed to repeat.
    if (field == kFields.size() && key != "frame") continue;  // a later writer's field
    const bool is_hex = key == "address" || key == "frame";
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::from_chars_result parsed{};
    if (is_hex) {
      if (!value.starts_with("0x")) return std::unexpected("malformed value" + where);
      // Hex values must carry "0x"; from_chars reads only the digits after it.
      parsed = std::from_chars(value.data() + 2, value.data() + value.size(), u, 16);
    } else {
      parsed = std::from_chars(value.data(), value.data() + value.size(), i);
    }
    // The whole value must be consumed: "12x" or an empty value fails.
    if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size())
      return std::unexpected("malformed value" + where);
    if (key == "frame") {
      dump.frames.push_back(u);
      continue;
    }
    if ((seen & (1u << field)) != 0) return std::unexpected("duplicate " + std::string(key) + where);
    seen |= 1u << field;
    // field indexes kFields, so time (index 5) takes the default branch.
    switch (field) {
      case 0: dump.signal = static_cast<int>(i); break;
      case 1: dump.code = static_cast<int>(i); break;
      case 2: dump.address = u; break;
      case 3: dump.pid = i; break;
      case 4: dump.thread = i; break;
      default: dump.unix_seconds = i; break;
    }
  }
  // Empty text never reaches the header check in the loop.
  if (!header) return std::unexpected("not a crash dump (version 1)");
  for (std::size_t field = 0; field < kFields.size(); ++field)
    if ((seen & (1u << field)) == 0) return std::unexpected("missing " + std::string(kFields[field]));
  // Checked after the missing fields, so a dump cut off early usually reports the first field it
  // lacks.
  if (!ended) return std::unexpected("dump cut short (no end line)");
  return dump;
}

}  // namespace zelk::os
