/*
 * Runs a child in "--headless --stdio-bridge" mode and speaks line-delimited JSON with it over
 * pipes. A reader thread polls the child's stdout, its stderr and a wake pipe, and sorts each
 * stdout line into replies by id, events or other lines, all under mutex_ with changed_ notified.
 * request() writes a line with a fresh id and waits on changed_ for that reply or the end of
 * output. Destruction closes stdin, waits for exit (killing the process group if it is late), then
 * wakes and joins the reader before closing the remaining descriptors.
 */
#include "zelk/testing/bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "guarded.hpp"

// The parent's environment, copied into the child when inherit_environment is set.
extern char** environ;

namespace zelk::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at call time, so it must run before any other call can change errno.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Resets the descriptor to -1 so a second call (the destructor after close_stdin) does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Clamped to 0..60000 so it fits poll's int timeout: a passed deadline gives 0, and 90 s left
// gives 60000, so one poll waits at most a minute.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Writes all of `data` to a non-blocking pipe. SIGPIPE is blocked meanwhile and a pending
// one consumed, so a child that died does not kill the test process.
std::expected<void, std::string> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  sigset_t pipe_set;
  sigset_t previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Only this thread's mask changes; the previous mask is put back before returning.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  std::expected<void, std::string> result;
  while (!data.empty()) {
    // A short write is normal on a pipe: the written prefix is dropped and the rest retried.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // The fd is non-blocking, so a full pipe gives EAGAIN; wait for room until the deadline.
    if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int ms = remaining_ms(deadline);
      // A deadline already passed, or a poll that timed out, ends the write with an error; a poll
      // error just retries the write.
      if (ms == 0 || ::poll(&p, 1, ms) == 0) {
        result = std::unexpected(std::string("stdin write timed out"));
        break;
      }
      continue;
    }
    if (errno == EPIPE) {
      timespec zero{};
      // With a zero timeout this returns at once, consuming the pending SIGPIPE if there is one so
      // it cannot fire once the mask is restored.
      sigtimedwait(&pipe_set, nullptr, &zero);
      result = std::unexpected(std::string("child closed its stdin"));
    } else {
      result = std::unexpected(errno_text("stdin write"));
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// The text before the first '='; an entry without '=' is its own name.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::expected<std::unique_ptr<BridgeProcess>, std::string> BridgeProcess::start(BridgeOptions options) {
  return detail::guarded([&] { return spawn(options); });
}

std::expected<std::unique_ptr<BridgeProcess>, std::string> BridgeProcess::spawn(const BridgeOptions& options) {
  // in feeds the child's stdin, out and err carry its output, and wake lets the destructor break
  // the reader's poll. O_CLOEXEC keeps the parent's ends out of the child; the dup2 targets lose
  // the flag.
  int in[2], out[2], err[2], wake[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC) != 0)
    return std::unexpected(errno_text("pipe"));

  // posix_spawn does no PATH search, so the executable path is used as given.
  std::vector<std::string> args = {options.executable.string(), "--headless", "--stdio-bridge"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<std::string> env;
  // Parent entries whose name appears in options.env are skipped and options.env is appended
  // after, so parent HOME=/a with HOME=/b in options leaves only HOME=/b.
  if (options.inherit_environment) {
    for (char** entry = environ; *entry; ++entry) {
      std::string_view name = env_name(*entry);
      bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                  [&](const std::string& e) { return env_name(e) == name; });
      if (!replaced) env.emplace_back(*entry);
    }
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  // These point into args and env, which must stay alive until posix_spawn returns.
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The child leads a new process group (pgid equal to its pid), so kill(-pid_) in wait_exit
  // reaches it and its descendants. Its signal mask starts empty and SIGPIPE is at its default
  // action, whatever the test process has set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child ends were closed above; the parent ends and both wake ends go here.
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0], wake[0], wake[1]}) ::close(fd);
    return std::unexpected(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  }

  std::unique_ptr<BridgeProcess> process(new BridgeProcess());
  process->pid_ = pid;
  // The write end is made non-blocking next, so write_all can time out instead of blocking on a
  // full pipe.
  process->stdin_fd_ = in[1];
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  process->stdout_fd_ = out[0];
  process->stderr_fd_ = err[0];
  process->wake_read_fd_ = wake[0];
  process->wake_write_fd_ = wake[1];
  // The thread holds a raw pointer; the destructor joins it before anything it reads is closed.
  process->reader_ = std::thread([raw = process.get()] { raw->read_loop(); });
  return process;
}

// EOF on stdin lets the child finish, wait_exit kills it after 5 s, and the wake byte stops the
// reader even if a descendant still holds stdout open. The descriptors are closed only after the
// join, because the reader polls them.
BridgeProcess::~BridgeProcess() {
  close_stdin();
  (void)wait_exit(std::chrono::seconds(5));
  if (wake_write_fd_ >= 0) (void)!::write(wake_write_fd_, "x", 1);
  if (reader_.joinable()) reader_.join();
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(wake_read_fd_);
  close_fd(wake_write_fd_);
}

// output_ended_ is set on every exit path, which releases waiters in request, wait_event and
// wait_exit.
void BridgeProcess::read_loop() {
  try {
    read_output();
  } catch (...) {
    // Only allocation can throw here; the output just ends early.
  }
  {
    std::lock_guard lock(mutex_);
    output_ended_ = true;
  }
  changed_.notify_all();
}

void BridgeProcess::read_output() {
  // Holds the partial stdout line between reads.
  std::string pending;
  bool stdout_open = true;
  bool stderr_open = true;
  char buffer[8192];
  while (stdout_open || stderr_open) {
    // A pollfd with fd -1 is ignored by poll, so a stream that has closed drops out.
    pollfd fds[3] = {{stdout_open ? stdout_fd_ : -1, POLLIN, 0},
                     {stderr_open ? stderr_fd_ : -1, POLLIN, 0},
                     {wake_read_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake byte ends reading at once; output not yet read is dropped.
    if (fds[2].revents) break;
    if (fds[0].revents) {
      ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        // Each complete line is handed over without its newline; the remainder stays pending.
        while ((newline = pending.find('\n')) != std::string::npos) {
          take_line(std::string_view(pending).substr(0, newline));
          pending.erase(0, newline + 1);
        }
      } else if (n == 0 || errno != EINTR) {
        stdout_open = false;
        if (!pending.empty()) take_line(pending);
        pending.clear();
      }
    }
    if (fds[1].revents) {
      ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
      // stderr is kept raw, not split into lines.
      if (n > 0) {
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        stderr_open = false;
      }
    }
  }
}

void BridgeProcess::take_line(std::string_view line) {
  // Strips a CRLF ending. Unparsable JSON becomes a discarded value, which is not an object and so
  // lands in other_lines_.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto value = nlohmann::ordered_json::parse(line, nullptr, false);
  {
    std::lock_guard lock(mutex_);
    // A reply needs an integer id plus an ok or err key; a later reply with the same id replaces
    // the earlier one.
    if (value.is_object() && value.contains("id") && value["id"].is_number_integer() &&
        (value.contains("ok") || value.contains("err"))) {
      const auto id = value["id"].get<std::int64_t>();
      replies_[id] = std::move(value);
    } else if (value.is_object() && value.contains("event") && value["event"].is_string()) {
      // An event without a payload key gets a null payload.
      events_.push_back(BridgeEvent{value["event"].get<std::string>(),
                                    value.contains("payload") ? value["payload"] : nlohmann::ordered_json()});
    } else {
      other_lines_.emplace_back(line);
    }
  }
  changed_.notify_all();
}

std::expected<nlohmann::ordered_json, std::string> BridgeProcess::request(std::string_view cmd,
                                                                          nlohmann::ordered_json args,
                                                                          std::chrono::milliseconds timeout) {
  // The deadline starts before the write, so time spent waiting for its reply is bounded by it;
  // the write itself gets its own full timeout.
  const auto deadline = Clock::now() + timeout;
  const std::int64_t id = next_id_++;
  nlohmann::ordered_json line = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  if (auto written = write_line(line.dump(), timeout); !written) return std::unexpected(written.error());

  std::unique_lock lock(mutex_);
  // The reply is checked before output_ended_, so a reply read before the output ended is still
  // returned.
  changed_.wait_until(lock, deadline, [&] { return replies_.contains(id) || output_ended_; });
  if (auto it = replies_.find(id); it != replies_.end()) {
    auto reply = std::move(it->second);
    replies_.erase(it);
    return reply;
  }
  if (output_ended_) return std::unexpected(fmt::format("output ended before the reply to id {}", id));
  return std::unexpected(fmt::format("no reply to id {} ({}) within {} ms", id, cmd, timeout.count()));
}

std::expected<void, std::string> BridgeProcess::write_line(std::string_view line, std::chrono::milliseconds timeout) {
  std::string data(line);
  data += '\n';
  // write_mutex_ keeps concurrent lines from interleaving and keeps close_stdin from closing the
  // fd mid-write.
  std::lock_guard lock(write_mutex_);
  if (stdin_fd_ < 0) return std::unexpected(std::string("stdin is closed"));
  return write_all(stdin_fd_, data, Clock::now() + timeout);
}

std::vector<BridgeEvent> BridgeProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<nlohmann::ordered_json> BridgeProcess::wait_event(std::string_view name,
                                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::ordered_json> found;
  // Matches events recorded before the call too, and gives up early with none once the output has
  // ended.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_)
      if (event.name == name) {
        found = event.payload;
        return true;
      }
    return output_ended_;
  });
  return found;
}

std::vector<std::string> BridgeProcess::other_lines() const {
  std::lock_guard lock(mutex_);
  return other_lines_;
}

std::string BridgeProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

void BridgeProcess::close_stdin() {
  std::lock_guard lock(write_mutex_);
  close_fd(stdin_fd_);
}

std::expected<int, std::string> BridgeProcess::wait_exit(std::chrono::milliseconds timeout) {
  // exit_mutex_ serializes callers; wait_status_ caches the status, so later calls return it
  // without waiting again.
  std::lock_guard exit_lock(exit_mutex_);
  bool killed = false;
  if (!wait_status_) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
      // Polled every 5 ms, with WNOHANG, so the deadline can be checked between polls.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) return std::unexpected(errno_text("waitpid"));
      if (Clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    wait_status_ = status;
    // Let the reader drain what the child wrote before it went.
    std::unique_lock lock(mutex_);
    // Waits up to 2 s for the reader to reach the end of output, so lines written before the exit
    // are recorded.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return output_ended_; });
  }
  // Only the call that killed reports this; a later call sees the cached status and reports signal
  // 9.
  if (killed) return std::unexpected(fmt::format("no exit within {} ms; killed", timeout.count()));
  const int status = *wait_status_;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return std::unexpected(fmt::format("killed by signal {}", WTERMSIG(status)));
  return std::unexpected(std::string("unknown exit status"));
}

}  // namespace zelk::testing
