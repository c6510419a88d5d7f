/*
 * Finds and stops download helper processes owned by this user: by command-line search with pgrep,
 * by listeners on the configured ports via lsof, or, from a signal handler, by scanning /proc
 * directly. Every candidate id is confirmed by the is_helper hook, or by checking its owner and
 * its argv0 or executable path for the pattern, before any signal is sent. Commands run through
 * the run_command hook, which run_system_command serves from fixed system directories with a
 * ten-second limit. The emergency variants send only SIGTERM and never wait.
 */
#include "shutdown/download_plugin_cleanup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/process.hpp"

namespace zelk::host {

namespace {

using Pid = std::uint32_t;

const core::Logger& cleanup_log() {
  static const core::Logger instance = core::logger(core::target("shutdown::download_plugin_cleanup"));
  return instance;
}

// A predicate supplied in the cleanup replaces the /proc check when set.
bool is_helper(const DownloadHelperCleanup& cleanup, Pid pid) {
  return cleanup.is_helper ? cleanup.is_helper(pid) : is_download_helper(pid, cleanup.pattern);
}

std::vector<Pid> helpers_among(const DownloadHelperCleanup& cleanup, const std::vector<Pid>& ids) {
  std::vector<Pid> helpers;
  for (Pid pid : ids)
    if (is_helper(cleanup, pid)) helpers.push_back(pid);
  return helpers;
}

// pgrep -f matches against the full command line, so its hits are only candidates and are filtered
// again by is_helper.
std::expected<CommandOutput, std::string> name_search(const DownloadHelperCleanup& cleanup) {
  return cleanup.run_command("pgrep", {"-f", cleanup.pattern});
}

// The kill command's outcome; none when it could not be started.
std::optional<bool> send_kill(const DownloadHelperCleanup& cleanup, std::string_view signal, Pid pid) {
  // None means the kill command could not be run at all; false means it ran and failed, as kill -0
  // does when the process is gone.
  auto outcome = cleanup.run_command("kill", {std::string(signal), std::to_string(pid)});
  if (!outcome) return std::nullopt;
  return outcome->succeeded;
}

bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As a listener would bind: a connection lingering in TIME_WAIT does not hold the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

std::vector<std::uint16_t> taken_ports(const DownloadHelperCleanup& cleanup) {
  std::vector<std::uint16_t> taken;
  for (auto port : cleanup.ports)
    if (!port_is_free(port)) taken.push_back(port);
  return taken;
}

void write_line(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

// "/proc/<pid>/<leaf>" without allocating.
struct ProcPath {
  // 48 bytes hold "/proc/" (6), a 32-bit id (at most 10 digits), the slash, the longest leaf
  // "cmdline" (7) and the terminator.
  std::array<char, 48> text{};

  ProcPath(Pid pid, std::string_view leaf) noexcept {
    constexpr std::string_view prefix = "/proc/";
    char* at = std::copy(prefix.begin(), prefix.end(), text.data());
    at = std::to_chars(at, text.data() + 20, pid).ptr;
    *at++ = '/';
    at = std::copy(leaf.begin(), leaf.end(), at);
    *at = '\0';
  }
  const char* c_str() const noexcept { return text.data(); }
};

}  // namespace

std::optional<std::filesystem::path> find_system_program(std::string_view name) {
  // A name with a slash is refused so the search stays within the four directories; an empty name
  // has nothing to find.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // The first executable match in this order wins; PATH is never consulted.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::expected<CommandOutput, std::string> run_system_command(std::string_view program,
                                                             const std::vector<std::string>& args) {
  const auto path = find_system_program(program);
  if (!path) return std::unexpected(fmt::format("{}: not found in /usr/bin, /bin, /usr/sbin or /sbin", program));
  os::ProcessRequest request;
  request.program = path->string();
  request.args = args;
  request.time_limit = std::chrono::seconds(10);
  auto result = os::run_process(request);
  if (!result) return std::unexpected(std::move(result.error()));
  // Only success and standard output are kept; a command that ran but exited non-zero is still a
  // value, with succeeded false.
  return CommandOutput{result->succeeded(), std::move(result->stdout_text)};
}

bool is_download_helper(std::uint32_t pid, std::string_view pattern) noexcept {
  // Refuses id 0, ids that would turn negative as pid_t, this process itself, and an empty
  // pattern, which would match every process.
  if (pid == 0 || pid > static_cast<Pid>(INT32_MAX) || pid == static_cast<Pid>(::getpid()) || pattern.empty())
    return false;
  struct stat info {};
  // The owner of the /proc/<pid> directory is the process's user, so a process of another user, or
  // one already gone, is never a helper.
  if (::stat(ProcPath(pid, "").c_str(), &info) != 0 || info.st_uid != ::geteuid()) return false;

  std::array<char, 4096> buffer{};
  const int fd = ::open(ProcPath(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t length = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (length > 0) {
      std::string_view argv0(buffer.data(), static_cast<std::size_t>(length));
      // cmdline holds NUL-separated arguments; only argv0 is searched, so a process that merely
      // has the pattern as a later argument does not match.
      argv0 = argv0.substr(0, argv0.find('\0'));
      if (argv0.find(pattern) != std::string_view::npos) return true;
    }
  }
  // Fallback when argv0 did not match or cmdline was unreadable: the executable's link target,
  // which readlink does not NUL-terminate, hence the explicit length.
  const ssize_t length = ::readlink(ProcPath(pid, "exe").c_str(), buffer.data(), buffer.size());
  return length > 0 &&
         std::string_view(buffer.data(), static_cast<std::size_t>(length)).find(pattern) != std::string_view::npos;
}

std::vector<std::uint32_t> parse_process_ids(std::string_view output) {
  std::vector<Pid> ids;
  // Example: " 123\n+45\r\nabc\n" yields 123 and 45; blank lines and lines with any non-digit are
  // skipped.
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    const auto first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
    // std::from_chars rejects a leading plus sign, so it is stripped here.
    if (line.starts_with('+')) line.remove_prefix(1);
    Pid pid = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // The whole trimmed line must parse and fit in 32 bits; an overflow sets ec, and a lone "+"
    // leaves an empty line, so either is dropped.
    if (ec == std::errc{} && ptr == line.data() + line.size() && !line.empty()) ids.push_back(pid);
  }
  return ids;
}

void terminate_process(std::span<const std::uint32_t> ids, const DownloadHelperCleanup& cleanup) {
  for (Pid pid : ids) {
    // Rechecked at kill time, since the ids may have gone stale between the search and now.
    if (!is_helper(cleanup, pid)) {
      cleanup_log()->warn("⚠️ Process {} is not a download helper of this user, leaving it alone", pid);
      continue;
    }
    cleanup_log()->info("🔪 Terminating process {} (unmanaged)", pid);
    (void)send_kill(cleanup, "-TERM", pid);
    // The pause blocks the calling thread once per helper, so three helpers take three times
    // term_grace.
    std::this_thread::sleep_for(cleanup.term_grace);
    // Checked again so that an id reused in the pause is not killed.
    if (send_kill(cleanup, "-0", pid) == true && is_helper(cleanup, pid)) {
      cleanup_log()->warn("⚠️ Process {} still running, force killing", pid);
      (void)send_kill(cleanup, "-KILL", pid);
    }
  }
}

std::expected<void, std::string> shutdown_download_helpers(const DownloadHelperCleanup& cleanup) {
  cleanup_log()->debug("🔍 Looking for download helper processes to shutdown...");
  // Failing to run pgrep is an error; pgrep running without a match exits unsuccessfully and is
  // treated as no helpers.
  auto search = name_search(cleanup);
  if (!search) return std::unexpected(std::move(search.error()));
  const auto helpers = search->succeeded ? helpers_among(cleanup, parse_process_ids(search->stdout_text))
                                         : std::vector<Pid>{};
  if (helpers.empty()) {
    cleanup_log()->debug("✅ No download helper processes found");
    return {};
  }
  cleanup_log()->warn("🚨 Found {} download helper process(es): {}", helpers.size(), helpers);
  terminate_process(helpers, cleanup);
  cleanup_log()->debug("✅ Download helper processes shut down");
  return {};
}

std::expected<void, std::string> kill_zombie_download_helpers(const DownloadHelperCleanup& cleanup) {
  cleanup_log()->debug("🔍 Checking for zombie download helper processes...");
  std::vector<std::pair<std::uint16_t, std::vector<Pid>>> zombies;
  std::vector<std::uint16_t> foreign_ports;
  for (auto port : cleanup.ports) {
    // lsof -t prints bare ids of processes holding a TCP listener on that port.
    auto search = cleanup.run_command("lsof", {"-ti", fmt::format(":{}", port), "-sTCP:LISTEN"});
    // A port where lsof failed or found no listener is skipped, not reported.
    if (!search || !search->succeeded) continue;
    const auto ids = parse_process_ids(search->stdout_text);
    const auto helpers = helpers_among(cleanup, ids);
    // Any listener that is not a helper marks the port foreign; helpers on that same port are
    // still killed before the error is returned.
    if (helpers.size() < ids.size()) foreign_ports.push_back(port);
    if (!helpers.empty()) zombies.emplace_back(port, helpers);
  }

  if (!zombies.empty()) {
    cleanup_log()->warn("🚨 Found zombie processes using download helper port:");
    for (const auto& [port, ids] : zombies) cleanup_log()->warn("  Port {}: processes {}", port, ids);
    for (const auto& [port, ids] : zombies) terminate_process(ids, cleanup);
    // Gives the ports time to be released before they are probed below.
    std::this_thread::sleep_for(cleanup.port_settle);
  }
  // Foreign listeners are never signalled, so their ports fail the run even after the helpers are
  // gone.
  if (!foreign_ports.empty()) {
    cleanup_log()->error("❌ Download helper ports are already in use: {}", foreign_ports);
    return std::unexpected(fmt::format("Download helper ports already in use: {}", foreign_ports));
  }
  if (zombies.empty()) {
    cleanup_log()->debug("✅ No zombie download helper processes found");
    return {};
  }
  // Probed only after something was killed; with no zombies and no foreign listener the run
  // succeeds without probing.
  const auto still_taken = taken_ports(cleanup);
  if (!still_taken.empty()) {
    cleanup_log()->error("❌ Download helper ports still occupied after shutdown: {}", still_taken);
    return std::unexpected(fmt::format("Failed to free download helper ports: {}", still_taken));
  }
  cleanup_log()->debug("✅ Successfully shut down zombie download helper processes");
  return {};
}

// Probes by binding, so it sees ports held by any process, not only helpers, and kills nothing.
std::expected<void, std::string> check_download_helper_ports(const DownloadHelperCleanup& cleanup) {
  const auto taken = taken_ports(cleanup);
  if (!taken.empty()) {
    cleanup_log()->error("❌ Download helper ports are already in use: {}", taken);
    return std::unexpected(fmt::format("Download helper ports already in use: {}", taken));
  }
  cleanup_log()->debug("✅ Download helper ports are available");
  return {};
}

// Writes straight to the given stream rather than the logger, and only sends SIGTERM, with no
// grace pause or forced kill.
void emergency_shutdown_helpers(std::FILE* err, const DownloadHelperCleanup& cleanup) {
  try {
    write_line(err, "🚨 Emergency shutdown: Looking for download helper processes to terminate...");
    auto search = name_search(cleanup);
    if (!search || !search->succeeded) {
      write_line(err, "⚠️ Emergency shutdown: Could not check for download helper processes");
    } else if (const auto helpers = helpers_among(cleanup, parse_process_ids(search->stdout_text)); !helpers.empty()) {
      write_line(err,
                 fmt::format("🚨 Found {} download helper process(es), terminating: {}", helpers.size(), helpers));
      for (Pid pid : helpers) (void)send_kill(cleanup, "-TERM", pid);
      write_line(err, "✅ Emergency shutdown: Terminated download helper processes");
    } else {
      write_line(err, "✅ Emergency shutdown: No download helper processes found");
    }
  } catch (...) {
    // Out of memory on the panic path: still end with the last line.
  }
  // Written whether the search succeeded, failed or threw.
  write_line(err, "⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop");
}

}  // namespace zelk::host

namespace zelk::host {

namespace {

// Loops over partial writes; an error or a zero-length write ends it quietly, since there is
// nowhere to report it.
void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A fixed-size text for the signal path.
struct SignalLine {
  std::array<char, 1024> text{};
  std::size_t size = 0;

  SignalLine& operator<<(std::string_view part) noexcept {
    // Text beyond 1024 bytes is silently cut off rather than written past the array.
    const std::size_t n = std::min(part.size(), text.size() - size);
    std::copy_n(part.data(), n, text.data() + size);
    size += n;
    return *this;
  }
  SignalLine& operator<<(std::uint32_t number) noexcept {
    // Twelve bytes hold the ten digits of the largest 32-bit value.
    std::array<char, 12> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
  }
  std::string_view view() const noexcept { return {text.data(), size}; }
};

}  // namespace

// Uses only direct system calls and fixed arrays, with no allocation, so it can run inside a
// signal handler; at most 64 helpers are collected and signalled.
void emergency_shutdown_helpers_signal_safe(int fd, std::string_view pattern) noexcept {
  write_all(fd, "🚨 Emergency shutdown: Looking for download helper processes to terminate...\n");
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) {
    write_all(fd, "⚠️ Emergency shutdown: Could not check for download helper processes\n");
  } else {
    std::array<Pid, 64> helpers{};
    std::size_t count = 0;
    alignas(8) std::array<char, 4096> entries{};
    long length = 0;
    // Reads /proc in 4096-byte batches until the directory is exhausted, the call fails or 64
    // helpers are found.
    while (count < helpers.size() && (length = ::syscall(SYS_getdents64, proc, entries.data(), entries.size())) > 0) {
      for (long offset = 0; offset < length && count < helpers.size();) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        const char* record = entries.data() + offset;
        unsigned short record_length = 0;
        // The record length at byte 16 is what moves offset to the next entry in the batch.
        std::memcpy(&record_length, record + 16, sizeof record_length);
        // The name is NUL-terminated inside the record; entries such as "self" fail the numeric
        // parse below and are skipped.
        const std::string_view name(record + 19);
        offset += record_length;
        Pid pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc{} && end == name.data() + name.size() && is_download_helper(pid, pattern))
          helpers[count++] = pid;
      }
    }
    ::close(proc);
    if (count == 0) {
      write_all(fd, "✅ Emergency shutdown: No download helper processes found\n");
    } else {
      SignalLine line;
      line << "🚨 Found " << static_cast<std::uint32_t>(count) << " download helper process(es), terminating: [";
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) line << ", ";
        line << helpers[i];
      }
      line << "]\n";
      write_all(fd, line.view());
      // SIGTERM only; nothing waits for the processes to exit.
      for (std::size_t i = 0; i < count; ++i) ::kill(static_cast<pid_t>(helpers[i]), SIGTERM);
      write_all(fd, "✅ Emergency shutdown: Terminated download helper processes\n");
    }
  }
  write_all(fd, "⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop\n");
}

}  // namespace zelk::host
