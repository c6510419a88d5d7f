#pragma once
// Clean-up of the external download helper (a torrent engine process whose
// program name holds "librqbit", listening on 127.0.0.1:52837) left behind by
// an earlier run.
//
// Processes are found with `pgrep` and `lsof` and stopped with `kill`, each
// started by absolute path from the system directories only (never from
// PATH). Whatever a search returns, a process is stopped only when it belongs
// to our user and is verifiably the helper (see is_download_helper); a port
// holder that is anything else is reported and left alone.
//
// Every call blocks its thread (up to the pauses per process): call them from
// a blocking task, never from the main thread or a runtime worker. No state.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::host {

struct CommandOutput {
  bool succeeded = false;  // exited with status 0
  std::string stdout_text;
};

// Runs a system program by its bare name; the error says why it could not be
// started. Any thread.
using CommandRunner =
    std::function<std::expected<CommandOutput, std::string>(std::string_view program, const std::vector<std::string>& args)>;

// The program's absolute path in /usr/bin, /bin, /usr/sbin or /sbin, in that
// order; none when it is in none of them.
[[nodiscard]] std::optional<std::filesystem::path> find_system_program(std::string_view name);

// The default runner: find_system_program, then run it with a time limit and
// collect its output.
[[nodiscard]] std::expected<CommandOutput, std::string> run_system_command(std::string_view program,
                                                                           const std::vector<std::string>& args);

// True when `pid` is not this process, belongs to our effective user, and its
// program name (argv[0]) or executable path contains `pattern`. Reads /proc
// with plain system calls into fixed buffers, so it is async-signal-safe.
[[nodiscard]] bool is_download_helper(std::uint32_t pid, std::string_view pattern) noexcept;

// One id per line (trimmed, an optional leading "+"); other lines are skipped.
[[nodiscard]] std::vector<std::uint32_t> parse_process_ids(std::string_view output);

struct DownloadHelperCleanup {
  std::string pattern = "librqbit";
  std::vector<std::uint16_t> ports = {52837};
  std::chrono::milliseconds term_grace = std::chrono::milliseconds(500);   // polite stop -> liveness probe
  std::chrono::milliseconds port_settle = std::chrono::milliseconds(1000);  // stopping holders -> probing again
  CommandRunner run_command = run_system_command;
  // Empty: is_download_helper(pid, pattern).
  std::function<bool(std::uint32_t pid)> is_helper{};
};

// Stops each id in order: SIGTERM, the grace pause, then SIGKILL if it still
// runs. Ids that are not the helper are skipped with a warning. Never fails.
void terminate_process(std::span<const std::uint32_t> ids, const DownloadHelperCleanup& cleanup = {});

// Stops helpers found by name. The error is the start failure of `pgrep`.
[[nodiscard]] std::expected<void, std::string> shutdown_download_helpers(const DownloadHelperCleanup& cleanup = {});

// Stops helpers listening on the helper ports, then probes the ports again.
// Errors: "Failed to free download helper ports: {ports}" when they stay
// taken; "Download helper ports already in use: {ports}" when something other
// than the helper listens there (it is left running).
[[nodiscard]] std::expected<void, std::string> kill_zombie_download_helpers(const DownloadHelperCleanup& cleanup = {});

// Binds each helper port on 127.0.0.1 and closes it again. Error: "Download
// helper ports already in use: {ports}".
[[nodiscard]] std::expected<void, std::string> check_download_helper_ports(const DownloadHelperCleanup& cleanup = {});

// The panic path's stop: SIGTERM to each helper found by name, no waiting.
// Writes only to `err`, logs nothing, cannot fail. Not async-signal-safe.
void emergency_shutdown_helpers(std::FILE* err = stderr, const DownloadHelperCleanup& cleanup = {});

// The same stop for the fatal-signal path, writing the same lines to `fd`: it
// scans /proc itself and sends SIGTERM with kill(2), since no program can be
// started safely there. Async-signal-safe; at most 64 helpers are stopped.
void emergency_shutdown_helpers_signal_safe(int fd, std::string_view pattern) noexcept;

}  // namespace zelk::host
