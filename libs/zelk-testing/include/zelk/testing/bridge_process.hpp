#pragma once
// Runs a real `zelk` executable with its standard-input bridge and talks to it
// the way the integration tests need: one JSON request a line in, replies
// matched by id, event lines kept aside, standard error captured.
//
// Protocol: requests {"id":1,"cmd":"name","args":{...}} one per line on stdin;
// replies {"id":1,"ok":VALUE} or {"id":1,"err":TEXT}; events
// {"event":"name","payload":VALUE}; end of input asks the process to exit 0.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::testing {

struct BridgeOptions {
  std::filesystem::path executable;
  // Passed after "--headless --stdio-bridge".
  std::vector<std::string> extra_args;
  // "NAME=value" entries laid over the environment (e.g. TempXdgDirs::env()).
  std::vector<std::string> env;
  // When false the child gets only `env`.
  bool inherit_environment = true;
};

struct BridgeEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// Every member may be called from any thread; request() from several at once.
class BridgeProcess {
 public:
  // Spawns the child (posix_spawn, no shell) in a process group of its own.
  [[nodiscard]] static std::expected<std::unique_ptr<BridgeProcess>, std::string> start(BridgeOptions options);
  // Closes stdin, gives the child 5 s to exit, then kills its process group.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Sends a request with the next id and returns the reply line with that id, as sent
  // ({"id":N,"ok":...} or {"id":N,"err":...}). Fails when the time runs out, the child's
  // output ends first, or stdin was closed.
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> request(
      std::string_view cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes one raw line (a newline is added), for malformed-input tests.
  [[nodiscard]] std::expected<void, std::string> write_line(std::string_view line,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<BridgeEvent> events() const;
  // Payload of the first event called `name` (already seen or arriving); none on time-out.
  std::optional<nlohmann::ordered_json> wait_event(std::string_view name, std::chrono::milliseconds timeout) const;
  // Output lines that were neither a reply nor an event (stray prints, broken JSON).
  std::vector<std::string> other_lines() const;
  std::string stderr_text() const;

  // End of input: the bridge's exit request.
  void close_stdin();
  // The exit code once the child has exited, after its output is read to the end.
  // On time-out the process group is killed and an error returned; a death by signal is an error too.
  [[nodiscard]] std::expected<int, std::string> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  BridgeProcess() = default;
  static std::expected<std::unique_ptr<BridgeProcess>, std::string> spawn(const BridgeOptions& options);
  void read_loop();  // the reader thread's entry
  void read_output();
  void take_line(std::string_view line);

  // Set once at start-up.
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  std::thread reader_;
  std::atomic<std::int64_t> next_id_{1};

  // Guarded by write_mutex_.
  std::mutex write_mutex_;
  int stdin_fd_ = -1;

  // Guarded by exit_mutex_.
  std::mutex exit_mutex_;
  std::optional<int> wait_status_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::int64_t, nlohmann::ordered_json> replies_;
  std::vector<BridgeEvent> events_;
  std::vector<std::string> other_lines_;
  std::string stderr_;
  bool output_ended_ = false;
};

}  // namespace zelk::testing
