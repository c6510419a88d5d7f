#include "zelk/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::shell {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kAck = 'K';

std::string errno_text() { return std::strerror(errno); }

// Closes on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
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

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path)
    return std::unexpected(fmt::format("socket path {} is too long", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void set_timeout(int fd, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) limit = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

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

bool write_exact(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string encode(const InstanceMessage& message) {
  ordered_json body = {{"args", message.args}, {"cwd", message.cwd}};
  std::string text = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  const auto size = static_cast<std::uint32_t>(text.size());
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
  return frame + text;
}

std::optional<InstanceMessage> decode(std::string_view text) {
  auto body = ordered_json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto args = body.find("args");
  auto cwd = body.find("cwd");
  if (args == body.end() || !args->is_array() || cwd == body.end() || !cwd->is_string()) return std::nullopt;
  InstanceMessage out;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    out.args.push_back(arg.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

enum class Lock { taken, held_elsewhere };

std::expected<Lock, std::string> try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
  if (errno == EWOULDBLOCK || errno == EINTR) return Lock::held_elsewhere;
  return std::unexpected(fmt::format("cannot lock the instance file: {}", errno_text()));
}

// None when nobody listens yet (the first instance may still be starting).
std::expected<std::optional<Fd>, std::string> try_connect(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return std::optional<Fd>(std::move(fd));
  if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) return std::optional<Fd>();
  return std::unexpected(fmt::format("cannot reach the running instance: {}", errno_text()));
}

}  // namespace

struct InstanceGuard::Core {
  Fd lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  std::filesystem::path socket_path;
  InstanceMessageHandler on_message;
  SingleInstanceOptions options;
  os::NamedThread thread;

  void serve(int fd) {
    if (!same_user(fd)) {
      shell_log()->warn("single instance: refused a connection from another user");
      return;
    }
    set_timeout(fd, options.read_timeout);
    std::array<unsigned char, 4> head{};
    if (!read_exact(fd, reinterpret_cast<char*>(head.data()), head.size())) return;
    const std::size_t size = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                             (std::size_t{head[2]} << 8) | std::size_t{head[3]};
    if (size > options.max_message_bytes) {
      shell_log()->warn("single instance: dropped a {}-byte message (limit {})", size, options.max_message_bytes);
      return;
    }
    std::string body(size, '\0');
    if (!read_exact(fd, body.data(), size)) return;
    auto message = decode(body);
    if (!message) {
      shell_log()->warn("single instance: dropped a malformed message");
      return;
    }
    try {
      if (on_message) on_message(std::move(*message));
    } catch (...) {
      shell_log()->error("single instance: the message handler threw: {}", os::current_exception_text());
    }
    (void)write_exact(fd, std::string_view(&kAck, 1));
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      Fd peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer) serve(peer.fd);
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Core> core) : core_(std::move(core)) {}

InstanceGuard::~InstanceGuard() {
  char byte = 1;
  while (::write(core_->wake_write.fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (core_->thread.joinable()) core_->thread.join();
  // The socket goes first: a launch that then finds the lock free becomes the first instance.
  ::unlink(core_->socket_path.c_str());
  core_->listener.reset();
  core_->lock.reset();
}

const std::filesystem::path& InstanceGuard::socket_path() const { return core_->socket_path; }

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

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                const InstanceMessage& mine,
                                                                InstanceMessageHandler on_message,
                                                                SingleInstanceOptions options) {
  if (auto ready = ensure_private_directory(dir); !ready) return std::unexpected(ready.error());
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));

  const std::string frame = encode(mine);
  if (frame.size() - 4 > options.max_message_bytes)
    return std::unexpected(std::string("the command line is too long to hand over"));

  const auto deadline = Clock::now() + options.handover_timeout;
  for (;;) {
    auto locked = try_lock(lock.fd);
    if (!locked) return std::unexpected(locked.error());
    if (*locked == Lock::taken) break;

    auto connected = try_connect(*addr);
    if (!connected) return std::unexpected(connected.error());
    if (*connected) {
      Fd peer = std::move(**connected);
      if (!same_user(peer.fd)) return std::unexpected(std::string("the instance socket belongs to another user"));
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

  auto core = std::make_unique<InstanceGuard::Core>();
  core->lock = std::move(lock);
  core->socket_path = socket_path;
  core->on_message = std::move(on_message);
  core->options = options;
  ::unlink(socket_path.c_str());  // left by an instance that crashed
  core->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!core->listener) return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
  if (::bind(core->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(core->listener.fd, 8) != 0)
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text()));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot create a pipe: {}", errno_text()));
  core->wake_read = Fd(wake[0]);
  core->wake_write = Fd(wake[1]);
  auto* raw = core.get();
  auto thread = os::spawn_named_thread("zelk-single-instance", [raw] {
    try {
      raw->run();
    } catch (...) {
      os::report_thread_panic(os::current_exception_text());
    }
  });
  if (!thread) {
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("cannot start the instance listener: {}", thread.error()));
  }
  core->thread = std::move(*thread);
  return InstanceClaim(std::make_unique<InstanceGuard>(std::move(core)));
}

Plugin make_single_instance_plugin(std::vector<std::string> args, SecondInstanceCallback callback,
                                   SingleInstanceOptions options) {
  auto held = std::make_shared<std::unique_ptr<InstanceGuard>>();
  auto setup = [held, args = std::move(args), callback = std::move(callback),
                options](const AppHandle& app) -> std::expected<void, std::string> {
    auto dir = app.paths().app_runtime_dir();
    if (!dir) {
      shell_log()->warn("single instance: no runtime directory ({}); running without the guard", dir.error());
      return {};
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    InstanceMessage mine{args, ec ? std::string() : cwd.string()};
    auto on_message = [app, callback](InstanceMessage message) {
      auto posted = app.run_on_main_thread([app, callback, message = std::move(message)]() mutable {
        if (callback) callback(app, std::move(message.args), std::move(message.cwd));
      });
      if (!posted) shell_log()->warn("single instance: a later launch arrived after the event loop ended");
    };
    auto claim = claim_single_instance(*dir, mine, std::move(on_message), options);
    if (!claim) {
      shell_log()->warn("single instance: {}; running without the guard", claim.error());
      return {};
    }
    if (std::holds_alternative<HandedOver>(*claim)) {
      // The running instance has the launch; this process has nothing left to do.
      std::fflush(nullptr);
      ::_exit(0);
    }
    *held = std::move(std::get<std::unique_ptr<InstanceGuard>>(*claim));
    return {};
  };
  return PluginBuilder("single-instance")
      .setup(std::move(setup))
      .on_drop([held](const AppHandle&) { held->reset(); })
      .build();
}

}  // namespace zelk::shell
