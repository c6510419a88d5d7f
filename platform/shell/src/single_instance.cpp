/*
 * Makes one process per instance directory the first instance; later launches hand their arguments
 * and working directory to it. An exclusive flock on instance.lock decides who is first. The first
 * binds instance.sock beside it and serves it on a listener thread. A later launch connects, sends
 * a length-prefixed JSON message and waits for a one-byte acknowledgement. The plugin makes the
 * claim during set-up, ends a process that handed over, and keeps the guard until drop.
 */
#include "zelk/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::shell {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Sent by the first instance after taking a message; the sender treats any other byte, or none, as
// a failed hand-over.
constexpr char kAck = 'K';

// Must run right after the failing call, before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

// Closes on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Moving leaves the source at -1, so each descriptor is closed by one Fd only.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

// The path and its terminating NUL must fit in sun_path, so a path exactly as long as the buffer
// is refused.
std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path)
    return std::unexpected(fmt::format("socket path {} is too long", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The peer's credentials come from the kernel; if the query fails, the peer counts as another
// user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// A zero or negative limit becomes 1 ms, since a zero timeval would mean no timeout at all. For
// example, 1500 ms becomes 1 s plus 500000 µs.
void set_timeout(int fd, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) limit = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Retries on EINTR; end of stream or any error, a timeout included, gives false.
bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL makes a closed peer return an error here instead of raising SIGPIPE.
bool write_exact(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The frame is a 4-byte big-endian length followed by compact JSON; invalid UTF-8 is replaced
// rather than thrown on. For example, a 300-byte body gets the head bytes 0, 0, 1, 44.
std::string encode(const InstanceMessage& message) {
  ordered_json body = {{"args", message.args}, {"cwd", message.cwd}};
  std::string text = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  const auto size = static_cast<std::uint32_t>(text.size());
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
  return frame + text;
}

// The supplied reader parses the body. The result must be an object whose args is an array of
// strings and whose cwd is a string. Extra keys are ignored, and one non-string arg rejects the
// whole message.
std::expected<InstanceMessage, std::string> decode(std::string_view text, const InstanceFrameReader& read_frame) {
  auto body = read_frame(text);
  if (!body) return std::unexpected(std::move(body).error());
  const auto not_a_message = [] { return std::unexpected(std::string("not an object with `args` and `cwd`")); };
  if (!body->is_object()) return not_a_message();
  auto args = body->find("args");
  auto cwd = body->find("cwd");
  if (args == body->end() || !args->is_array() || cwd == body->end() || !cwd->is_string()) return not_a_message();
  InstanceMessage out;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return not_a_message();
    out.args.push_back(arg.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

// One connected peer of the first instance, read without blocking as its bytes arrive.
struct Peer {
  Fd fd;
  Clock::time_point deadline;
  std::array<unsigned char, 4> head{};
  // The length head may arrive over several reads, so the bytes received so far are counted.
  std::size_t head_read = 0;
  std::optional<std::string> body;  // sized once the head is complete
  std::size_t body_read = 0;
};

enum class Progress { waiting, complete, dropped };

// Reads what the socket holds without blocking: the head first, then the body it sizes. Returns
// waiting when drained mid-message, complete when the body is full, and dropped on end of stream,
// error or a length over the limit. A head of 0 completes at once with an empty body.
Progress read_available(Peer& peer, std::size_t max_message_bytes) {
  for (;;) {
    char* into = nullptr;
    std::size_t want = 0;
    if (!peer.body) {
      into = reinterpret_cast<char*>(peer.head.data()) + peer.head_read;
      want = peer.head.size() - peer.head_read;
    } else {
      into = peer.body->data() + peer.body_read;
      want = peer.body->size() - peer.body_read;
    }
    if (want == 0) return Progress::complete;  // an empty body
    const ssize_t n = ::recv(peer.fd.fd, into, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::waiting;
    if (n <= 0) return Progress::dropped;
    const auto got = static_cast<std::size_t>(n);
    if (peer.body) {
      peer.body_read += got;
      if (peer.body_read == peer.body->size()) return Progress::complete;
      continue;
    }
    peer.head_read += got;
    if (peer.head_read < peer.head.size()) continue;
    const auto& h = peer.head;
    const std::size_t size =
        (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | std::size_t{h[3]};
    // The check comes before the body is allocated, so the buffer never exceeds max_message_bytes.
    if (size > max_message_bytes) {
      shell_log()->warn("single instance: dropped a {}-byte message (limit {})", size, max_message_bytes);
      return Progress::dropped;
    }
    peer.body.emplace(size, '\0');
  }
}

enum class Lock { taken, held_elsewhere };

// EINTR is treated like a lock held elsewhere, so the caller's loop simply retries; the flock is
// released when its descriptor closes.
std::expected<Lock, std::string> try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
  if (errno == EWOULDBLOCK || errno == EINTR) return Lock::held_elsewhere;
  return std::unexpected(fmt::format("cannot lock the instance file: {}", errno_text()));
}

// None when nobody listens yet (the first instance may still be starting).
std::expected<std::optional<Fd>, std::string> try_connect(const sockaddr_un& addr) {
  // ENOENT (no socket yet), ECONNREFUSED (socket file without a listener) and EAGAIN all mean try
  // again later.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return std::optional<Fd>(std::move(fd));
  if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) return std::optional<Fd>();
  return std::unexpected(fmt::format("cannot reach the running instance: {}", errno_text()));
}

}  // namespace

// Owned by the guard; the listener thread holds a raw pointer, so the guard's destructor joins the
// thread before the Core is freed.
struct InstanceGuard::Core {
  // Set once before the listener thread starts.
  Fd lock;
  Fd listener;  // non-blocking
  // The guard's destructor writes to wake_write, and any readiness of wake_read makes run return.
  Fd wake_read;
  Fd wake_write;
  std::filesystem::path socket_path;
  InstanceMessageHandler on_message;
  InstanceFrameReader read_frame;
  SingleInstanceOptions options;
  os::NamedThread thread;

  // Called only for a peer whose body is complete. A malformed message gets no acknowledgement, so
  // its sender reports a failed hand-over. A handler that throws is logged, and the sender is
  // still acknowledged.
  void take(Peer& peer) {
    auto message = decode(*peer.body, read_frame);
    if (!message) {
      shell_log()->warn("single instance: dropped a malformed message: {}", message.error());
      return;
    }
    try {
      if (on_message) on_message(std::move(*message));
    } catch (...) {
      shell_log()->error("single instance: the message handler threw: {}", os::current_exception_text());
    }
    // One byte into an empty socket buffer: never blocks.
    (void)::send(peer.fd.fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // The listener is non-blocking, so EAGAIN ends the loop. Connections from another user are
  // closed at once by the Fd destructor and do not count towards the peer limit.
  void accept_peers(std::vector<Peer>& peers) {
    while (peers.size() < options.max_peers) {
      Fd fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: nobody else waiting; anything else: try again on the next wake
      }
      if (!same_user(fd.fd)) {
        shell_log()->warn("single instance: refused a connection from another user");
        continue;
      }
      Peer& peer = peers.emplace_back();
      peer.fd = std::move(fd);
      // The deadline runs from accept and covers the whole message, so a peer that sends too
      // slowly is dropped.
      peer.deadline = Clock::now() + options.timings.peer_deadline;
    }
  }

  // Listener thread. Every peer has its own deadline for its whole message.
  void run() {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      // Expired peers are closed before polling and get no last read and no acknowledgement.
      std::erase_if(peers, [&](const Peer& peer) {
        if (peer.deadline > now) return false;
        shell_log()->warn("single instance: dropped a peer that sent no whole message within {} ms",
                          options.timings.peer_deadline.count());
        return true;
      });
      // poll waits forever (-1) with no peers, else until the nearest deadline, rounded up so it
      // does not wake just short of it. For example, deadlines 250.3 ms and 900 ms away give a 251
      // ms wait.
      int wait_ms = -1;
      for (const auto& peer : peers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
      }
      fds.clear();
      // Index 0 is the wake pipe and 1 the listener; peer i sits at i + 2, which the read loop
      // below relies on.
      fds.push_back({wake_read.fd, POLLIN, 0});
      // A negative descriptor is skipped by poll: at the limit, new peers wait in the backlog.
      fds.push_back({peers.size() < options.max_peers ? listener.fd : -1, POLLIN, 0});
      for (const auto& peer : peers) fds.push_back({peer.fd.fd, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      // A poll error or any event on the wake pipe ends the thread; the remaining peers are closed
      // unacknowledged.
      if (ready < 0 || fds[0].revents != 0) return;

      // Finished peers are only marked here and removed afterwards, so peer positions still line
      // up with fds during the reads.
      std::vector<bool> done(peers.size(), false);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        const auto progress = read_available(peers[i], options.max_message_bytes);
        if (progress == Progress::waiting) continue;
        if (progress == Progress::complete) take(peers[i]);
        done[i] = true;
      }
      std::size_t index = 0;
      std::erase_if(peers, [&](const Peer&) { return done[index++]; });
      // New peers are accepted after the reads and join the poll set on the next round.
      if (fds[1].revents != 0) accept_peers(peers);
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// Wakes the listener through the pipe (retrying on EINTR) and joins it before closing anything it
// uses.
InstanceGuard::~InstanceGuard() {
  char byte = 1;
  while (::write(core_->wake_write.fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (core_->thread.joinable()) core_->thread.join();
  // The socket goes first: a launch that then finds the lock free becomes the first instance.
  ::unlink(core_->socket_path.c_str());
  core_->listener.reset();
  // Closing the lock descriptor releases the flock last.
  core_->lock.reset();
}

const std::filesystem::path& InstanceGuard::socket_path() const { return core_->socket_path; }

// Creates the parent path as needed, then the directory itself with mode 0700; an existing one
// passes mkdir through EEXIST. The directory is accepted only if lstat shows a real directory, not
// a symlink, owned by the effective user. Group and other permission bits are then cleared.
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), errno_text()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("cannot inspect {}: {}", dir.string(), errno_text()));
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a symlink; refusing it", dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} is owned by another user; refusing it", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("cannot make {} private: {}", dir.string(), errno_text()));
  return {};
}

// Returns a guard when this process took the lock and now listens, or HandedOver once a running
// instance acknowledged this launch's message.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                const InstanceMessage& mine,
                                                                InstanceMessageHandler on_message,
                                                                InstanceFrameReader read_frame,
                                                                SingleInstanceOptions options) {
  if (auto ready = ensure_private_directory(dir); !ready) return std::unexpected(ready.error());
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // O_NOFOLLOW refuses a symlink in place of the lock file; only the file's flock is used, never
  // its content.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));

  // Encoded before the lock loop, so an oversized command line fails without contacting anyone;
  // the 4-byte head does not count against the limit.
  const std::string frame = encode(mine);
  if (frame.size() - 4 > options.max_message_bytes)
    return std::unexpected(std::string("the command line is too long to hand over"));

  // Lock, then connect, every 20 ms until the hand-over deadline. A held lock with nobody
  // listening yet means the first instance is still starting.
  const auto deadline = Clock::now() + options.timings.handover;
  for (;;) {
    auto locked = try_lock(lock.fd);
    if (!locked) return std::unexpected(locked.error());
    if (*locked == Lock::taken) break;

    auto connected = try_connect(*addr);
    if (!connected) return std::unexpected(connected.error());
    if (*connected) {
      Fd peer = std::move(**connected);
      if (!same_user(peer.fd)) return std::unexpected(std::string("the instance socket belongs to another user"));
      // The socket timeouts use what is left of the deadline but at least 200 ms, so a launch that
      // connects just before the deadline still has time to send and read the acknowledgement.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      set_timeout(peer.fd, std::max(left, std::chrono::milliseconds(200)));
      char ack = 0;
      if (!write_exact(peer.fd, frame) || !read_exact(peer.fd, &ack, 1) || ack != kAck)
        return std::unexpected(std::string("the running instance did not take the launch"));
      return InstanceClaim(HandedOver{});
    }
    if (Clock::now() >= deadline)
      return std::unexpected(std::string("timed out reaching the running instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Only the lock holder reaches this point; moving the descriptor into the core keeps the lock
  // held as long as the guard lives.
  auto core = std::make_unique<InstanceGuard::Core>();
  core->lock = std::move(lock);
  core->socket_path = socket_path;
  core->on_message = std::move(on_message);
  core->read_frame = std::move(read_frame);
  core->options = options;
  ::unlink(socket_path.c_str());  // left by an instance that crashed
  core->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!core->listener) return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
  // Connections beyond max_peers wait in this backlog of 64 until the listener accepts them.
  if (::bind(core->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(core->listener.fd, 64) != 0)
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text()));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot create a pipe: {}", errno_text()));
  core->wake_read = Fd(wake[0]);
  core->wake_write = Fd(wake[1]);
  // The thread gets a raw pointer, and the Core is then handed to the guard, whose destructor
  // joins the thread before freeing it.
  auto* raw = core.get();
  auto thread = os::spawn_named_thread("zelk-single-instance", [raw] {
    try {
      raw->run();
    } catch (...) {
      os::report_thread_panic(os::current_exception_text());
    }
  });
  // The socket file is removed. The lock and listener close when core is destroyed, which releases
  // the lock.
  if (!thread) {
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("cannot start the instance listener: {}", thread.error()));
  }
  core->thread = std::move(*thread);
  return InstanceClaim(std::make_unique<InstanceGuard>(std::move(core)));
}

// Claims the instance directory during set-up. If the directory cannot be resolved or the claim
// fails, the app runs without a guard, and a warning is logged at Ready. Messages from later
// launches arrive on the listener thread and are posted to the main thread before the callback
// runs.
Plugin make_single_instance_plugin(std::vector<std::string> args, SecondInstanceCallback callback,
                                   InstanceFrameReader read_frame, SingleInstanceOptions options) {
  // Main thread only (set-up, run events, drop).
  struct Held {
    std::unique_ptr<InstanceGuard> guard;
    // Why this process runs without the guard. This plugin is set up before the app's log sinks
    // exist, so the warning waits for Ready, when every set-up has run.
    std::optional<std::string> unguarded;
  };
  auto held = std::make_shared<Held>();
  auto setup = [held, args = std::move(args), callback = std::move(callback), read_frame = std::move(read_frame),
                options](const AppHandle& app) -> std::expected<void, std::string> {
    auto dir = app.paths().app_instance_dir();
    if (!dir) {
      held->unguarded = fmt::format("no instance directory ({})", dir.error());
      return {};
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // A working directory that cannot be read is sent as empty text.
    InstanceMessage mine{args, ec ? std::string() : cwd.string()};
    auto on_message = [app, callback](InstanceMessage message) {
      // If the loop has ended the launch is only logged, yet the sender is still acknowledged,
      // since the acknowledgement follows this handler.
      auto posted = app.run_on_main_thread([app, callback, message = std::move(message)]() mutable {
        if (callback) callback(app, std::move(message.args), std::move(message.cwd));
      });
      if (!posted) shell_log()->warn("single instance: a later launch arrived after the event loop ended");
    };
    auto claim = claim_single_instance(*dir, mine, std::move(on_message), read_frame, options);
    if (!claim) {
      held->unguarded = claim.error();
      return {};
    }
    // _exit skips destructors, atexit handlers and stdio flushing, hence the explicit fflush just
    // before it.
    if (std::holds_alternative<HandedOver>(*claim)) {
      // The running instance has the launch; this process has nothing left to do.
      std::fflush(nullptr);
      ::_exit(0);
    }
    // The guard lives until drop, where resetting it stops the listener, removes the socket and
    // releases the lock.
    held->guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(*claim));
    return {};
  };
  return PluginBuilder("single-instance")
      .setup(std::move(setup))
      .on_run_event([held](const AppHandle&, const RunEvent& event) {
        // Warns once, on the first Ready after an unguarded set-up, then clears the reason.
        if (!std::holds_alternative<Ready>(event) || !held->unguarded) return;
        shell_log()->warn("single instance: {}; running without the guard", *held->unguarded);
        held->unguarded.reset();
      })
      .on_drop([held](const AppHandle&) { held->guard.reset(); })
      .build();
}

}  // namespace zelk::shell
