#pragma once

// Child processes: one program with its argument vector, never a shell, so
// no argument is ever interpreted. The call blocks its thread until the child
// has ended (or was killed at its time limit) and has been reaped; run it on
// the blocking pool from asynchronous code. Any thread.
//
// The child gets stdin from the given text or /dev/null (never ours), its own
// process group, default signal dispositions and no descriptor of ours beyond
// 0-2. Its stdout and stderr are read concurrently, so a chatty child cannot
// deadlock against a full pipe.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::os {

struct ProcessRequest {
  // A bare name is searched on our PATH; a name with a slash is used as is
  // (relative to `working_dir` when that is set).
  std::string program{};
  std::vector<std::string> args{};  // argv[1..]
  // Applied on top of our environment: a value sets the variable, none
  // removes it.
  std::map<std::string, std::optional<std::string>> env_overrides{};
  std::optional<std::filesystem::path> working_dir{};
  // After this the child's process group gets SIGTERM, then SIGKILL once
  // `kill_grace` has passed. `no_time_limit` waits forever.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  std::chrono::milliseconds kill_grace = std::chrono::milliseconds(500);
  std::optional<std::string> stdin_text{};

  static constexpr std::chrono::milliseconds no_time_limit = std::chrono::milliseconds::max();
};

struct ProcessResult {
  std::optional<int> exit_code;  // none when a signal ended the child
  std::optional<int> signal;     // the signal that ended it, if any
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;  // killed at its time limit

  [[nodiscard]] bool succeeded() const noexcept { return exit_code == 0; }
};

// Starts the program, feeds stdin, collects the output and reaps the child.
// The error (a program that cannot be started, a broken pipe set-up) names
// the program. Once the child has exited, output still held open by its own
// children is not waited for.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(const ProcessRequest& request);

}  // namespace zelk::os
