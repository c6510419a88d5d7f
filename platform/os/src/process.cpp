/*
 * Runs a child program with posix_spawn, feeds it optional stdin text and collects its stdout and
 * stderr, under an optional time limit. The child gets pipes for its output, a pipe or /dev/null
 * as stdin, default signal dispositions, an empty signal mask and a process group of its own;
 * descriptors above stderr are closed in it. A single poll loop then reads output, writes pending
 * input and watches for exit through a pidfd, or through short slices when there is none. At the
 * deadline the group gets SIGTERM and, after kill_grace, SIGKILL; once the child is reaped the
 * pipes are drained one last time.
 */
#include "zelk/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace zelk::os {

namespace {

using Clock = std::chrono::steady_clock;

// Move-only owner of one descriptor; -1 means none, and reset closes it at most once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool open() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::string errno_text(int error) { return std::strerror(error); }

// Both ends are close-on-exec; the child gets its ends only through dup2 file actions, and dup2
// clears that flag on the copies.
std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Without this, read_available would block once a pipe is empty instead of returning true.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to a child that closed its stdin must give EPIPE, not kill us.
// SIGPIPE is blocked on this thread only, and a SIGPIPE we caused is
// consumed before the mask is restored.
class SigpipeBlock {
 public:
  // Remembers whether a SIGPIPE was already pending, so the destructor consumes only one raised
  // while the block was held.
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec no_wait{0, 0};
      // A zero timeout takes the pending SIGPIPE and returns at once; EINTR retries.
      while (sigtimedwait(&pipe_only, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

// Copies the parent's environment without the overridden keys, then appends each override that has
// a value, so an override without a value removes the variable. An entry with no '=' is keyed by
// its whole text.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string key(text.substr(0, equals));
    if (!overrides.contains(key)) {
      entries.emplace_back(text);
    }
  }
  for (const auto& [key, value] : overrides) {
    if (value) {
      entries.push_back(key + "=" + *value);
    }
  }
  return entries;
}

// Null-terminated pointers into `strings` for exec; they stay valid only while `strings` lives
// unchanged.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Reads what is available now; returns false once the pipe reached its end.
bool read_available(Fd& fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    // End of file or a hard error closes the descriptor, which drops it from later polls.
    fd.reset();
    return false;
  }
}

// Any other status, such as a stopped child, leaves exit_code and signal untouched.
void record_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// Signals the child's process group (it leads one), or the child alone if
// the group is already gone.
void signal_child(pid_t pid, int signal_number) {
  // -pid addresses the group the child leads, set up by POSIX_SPAWN_SETPGROUP with 0, so the
  // processes it started get the signal too.
  if (::kill(-pid, signal_number) != 0) {
    ::kill(pid, signal_number);
  }
}

class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid) : pid_(pid) {
    // A pidfd makes the child's exit pollable; older kernels fall back to
    // checking on short poll slices.
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      pidfd_ = Fd(static_cast<int>(fd));
    }
  }

  [[nodiscard]] int pollable_fd() const noexcept { return pidfd_.get(); }
  [[nodiscard]] bool reaped() const noexcept { return reaped_; }

  // Non-blocking check: waitpid returning 0 means the child still runs, and false is returned.
  bool try_reap(ProcessResult& result) {
    if (reaped_) {
      return true;
    }
    int status = 0;
    pid_t rc;
    do {
      rc = waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_) {
      record_status(status, result);
      reaped_ = true;
    } else if (rc < 0) {
      reaped_ = true;  // someone else reaped it; nothing left to wait for
    }
    return reaped_;
  }

  // Waits for exit; afterwards the watch counts as reaped even if waitpid failed, so no later call
  // waits again.
  void reap_blocking(ProcessResult& result) {
    if (reaped_) {
      return;
    }
    int status = 0;
    pid_t rc;
    do {
      rc = waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_) {
      record_status(status, result);
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};

}  // namespace

std::expected<ProcessResult, std::string> run_process(const ProcessRequest& request) {
  const std::string& program = request.program;
  auto fail = [&](std::string_view what) {
    return std::unexpected("failed to start " + program + ": " + std::string(what));
  };
  if (program.empty()) {
    return std::unexpected(std::string("failed to start a process: empty program name"));
  }

  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) {
    // Pipes made so far close as their Fd members leave scope.
    return fail(!out ? out.error() : err.error());
  }
  std::optional<Pipe> in;
  if (request.stdin_text) {
    auto made = make_pipe();
    if (!made) {
      return fail(made.error());
    }
    in = std::move(*made);
  }

  SpawnSetup setup;
  auto* actions = &setup.actions_;
  if (in) {
    posix_spawn_file_actions_adddup2(actions, in->read.get(), STDIN_FILENO);
  } else {
    // Without stdin text the child reads end of file at once instead of sharing the parent's
    // stdin.
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions, err->write.get(), STDERR_FILENO);
  if (request.working_dir) {
    posix_spawn_file_actions_addchdir_np(actions, request.working_dir->c_str());
  }
  // Closes every descriptor above 2 in the child, so it inherits only the three standard streams.
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

  auto* attributes = &setup.attributes_;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  posix_spawnattr_setsigmask(attributes, &no_signals);
  // Every catchable signal is reset to its default and the mask is cleared, so signals the parent
  // ignores or blocks, such as the SIGPIPE block below, do not carry over into the child.
  posix_spawnattr_setsigdefault(attributes, &all_signals);
  posix_spawnattr_setpgroup(attributes, 0);
  posix_spawnattr_setflags(attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  // argv[0] is the program exactly as given.
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  auto argv = c_strings(argv_strings);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  // Without overrides the child gets the parent's environment array itself.
  char** child_env = environ;
  if (!request.env_overrides.empty()) {
    env_strings = child_environment(request.env_overrides);
    envp = c_strings(env_strings);
    child_env = envp.data();
  }

  std::optional<SigpipeBlock> sigpipe_block;
  if (in) {
    // Blocked before the spawn and held until return, covering every write to the child's stdin.
    sigpipe_block.emplace();
  }

  pid_t pid = 0;
  // A name without '/' is searched on PATH by posix_spawnp; anything else is used as a path.
  const bool bare_name = program.find('/') == std::string::npos;
  const int spawned = bare_name
                          ? posix_spawnp(&pid, program.c_str(), actions, attributes, argv.data(), child_env)
                          : posix_spawn(&pid, program.c_str(), actions, attributes, argv.data(), child_env);
  if (spawned != 0) {
    // posix_spawn returns its error number rather than setting errno.
    return fail(errno_text(spawned));
  }

  // Only the child keeps its ends, so end of file arrives when it is done.
  out->write.reset();
  err->write.reset();
  set_nonblocking(out->read.get());
  set_nonblocking(err->read.get());
  std::string_view pending_input;
  if (in) {
    in->read.reset();
    set_nonblocking(in->write.get());
    pending_input = *request.stdin_text;
    // Empty stdin text: the write end closes now, so the child sees end of file at once.
    if (pending_input.empty()) {
      in->write.reset();
    }
  }

  ProcessResult result;
  ChildWatch child(pid);
  // running waits up to time_limit; terminating has sent SIGTERM and waits up to kill_grace before
  // SIGKILL.
  enum class Phase { running, terminating } phase = Phase::running;
  const bool limited = request.time_limit != ProcessRequest::no_time_limit;
  auto phase_deadline = limited ? Clock::now() + request.time_limit : Clock::time_point::max();
  constexpr auto fallback_slice = std::chrono::milliseconds(10);

  for (;;) {
    // Checked first each round, so the loop ends at the child's exit even while something else
    // still holds the pipes open.
    if (child.try_reap(result)) {
      break;
    }
    const auto now = Clock::now();
    if (now >= phase_deadline) {
      if (phase == Phase::running) {
        result.timed_out = true;
        signal_child(pid, SIGTERM);
        phase = Phase::terminating;
        phase_deadline = now + request.kill_grace;
        continue;
      }
      // After kill_grace the group gets SIGKILL and the loop ends; reap_blocking below then waits
      // for the child.
      signal_child(pid, SIGKILL);
      break;
    }

    // Rebuilt each round, because closed descriptors drop out.
    std::vector<pollfd> fds;
    Fd* stdout_fd = out->read.open() ? &out->read : nullptr;
    Fd* stderr_fd = err->read.open() ? &err->read : nullptr;
    Fd* stdin_fd = in && in->write.open() ? &in->write : nullptr;
    if (stdout_fd != nullptr) fds.push_back({stdout_fd->get(), POLLIN, 0});
    if (stderr_fd != nullptr) fds.push_back({stderr_fd->get(), POLLIN, 0});
    if (stdin_fd != nullptr) fds.push_back({stdin_fd->get(), POLLOUT, 0});
    if (child.pollable_fd() >= 0) fds.push_back({child.pollable_fd(), POLLIN, 0});

    int timeout_ms = -1;
    if (phase_deadline != Clock::time_point::max()) {
      // Rounded up so poll never wakes just before the deadline: 2.3 ms left waits 3 ms. The clamp
      // keeps the value within an int.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(phase_deadline - now).count();
      timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait, 0, 1 << 30));
    }
    // Without a pidfd, poll wakes at least every 10 ms so waitpid is retried.
    if (child.pollable_fd() < 0 && (timeout_ms < 0 || timeout_ms > fallback_slice.count())) {
      timeout_ms = static_cast<int>(fallback_slice.count());
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      // A failed poll kills and reaps the child before reporting, so no child is left running.
      signal_child(pid, SIGKILL);
      child.reap_blocking(result);
      return std::unexpected("waiting for " + program + " failed: " + errno_text(error));
    }

    for (const auto& entry : fds) {
      if (entry.revents == 0) {
        continue;
      }
      if (stdout_fd != nullptr && entry.fd == stdout_fd->get()) {
        read_available(*stdout_fd, result.stdout_text);
      } else if (stderr_fd != nullptr && entry.fd == stderr_fd->get()) {
        read_available(*stderr_fd, result.stderr_text);
      } else if (stdin_fd != nullptr && entry.fd == stdin_fd->get()) {
        // Writes as much as the non-blocking pipe takes; the rest waits for the next POLLOUT.
        const ssize_t n = ::write(stdin_fd->get(), pending_input.data(), pending_input.size());
        if (n > 0) {
          pending_input.remove_prefix(static_cast<std::size_t>(n));
        }
        // EPIPE or any other error except EINTR and EAGAIN means the child stopped reading, and
        // the rest of the input is dropped.
        const bool retry = n < 0 && (errno == EINTR || errno == EAGAIN);
        if (pending_input.empty() || (n < 0 && !retry)) {
          stdin_fd->reset();  // end of input for the child, or it stopped reading
        }
      }
    }
  }

  child.reap_blocking(result);
  // The child is gone, so everything it wrote is already in the pipes.
  if (out->read.open()) read_available(out->read, result.stdout_text);
  if (err->read.open()) read_available(err->read, result.stderr_text);
  return result;
}

}  // namespace zelk::os
