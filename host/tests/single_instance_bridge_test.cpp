// The single-instance guard of the real program, over the stdio bridge: peers that stall or send
// hostile frames do not keep a later launch from handing over, and a second instance that gets
// past the guard still cannot write over the first one's plugin store.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

extern char** environ;

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kFocused = "🪟 Brought existing Zelk window to focus (single instance)";
constexpr std::string_view kUnguarded = "running without the guard";

fs::path instance_socket(const testing::TempXdgDirs& dirs) {
  return dirs.data_home() / "zelk" / "instance" / "instance.sock";
}

// A connected socket that closes itself; -1 when the guard does not listen.
struct Peer {
  int fd = -1;
  explicit Peer(const fs::path& socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool send_all(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The guard's one-byte answer, or none when it hangs up.
  bool answered() const {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) == 1;
  }
};

std::string frame(std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)} +
         std::string(body);
}

// With `runtime_dir` false the program gets no XDG_RUNTIME_DIR at all, whatever this process has.
std::unique_ptr<testing::BridgeProcess> start(const testing::TempXdgDirs& dirs, std::vector<std::string> args = {},
                                              bool runtime_dir = true) {
  auto options = test::bridge_options(dirs);
  options.extra_args = std::move(args);
  if (!runtime_dir) {
    const auto runtime_var = [](std::string_view entry) { return entry.starts_with("XDG_RUNTIME_DIR="); };
    std::erase_if(options.env, runtime_var);
    for (char** e = environ; *e != nullptr; ++e)
      if (!runtime_var(*e)) options.env.insert(options.env.begin(), *e);
    options.inherit_environment = false;
  }
  auto started = testing::BridgeProcess::start(std::move(options));
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

// The first instance once its set-up has run, so that it holds the guard.
std::unique_ptr<testing::BridgeProcess> start_first(const testing::TempXdgDirs& dirs, bool runtime_dir = true) {
  auto first = start(dirs, {}, runtime_dir);
  if (!first) return nullptr;
  const bool ready = first->wait_event("plugin-system-ready", 30s).has_value();
  EXPECT_TRUE(ready) << first->stderr_text();
  return ready ? std::move(first) : nullptr;
}

// A later launch ends with exit code 0 once the first instance has its command line.
void expect_handed_over(const testing::TempXdgDirs& dirs, testing::BridgeProcess& first, bool runtime_dir = true) {
  auto second = start(dirs, {"--second"}, runtime_dir);
  ASSERT_TRUE(second);
  auto code = second->wait_exit(15s);
  ASSERT_TRUE(code) << code.error() << "\n" << second->stderr_text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(second->stderr_text().find(kUnguarded), std::string::npos) << second->stderr_text();
  EXPECT_TRUE(test::wait_for_log(first, kFocused)) << first.stderr_text();
}

TEST(SingleInstanceBridge, StalledPeersDoNotKeepALaterLaunchFromHandingOver) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto first = start_first(*dirs);
  ASSERT_TRUE(first);

  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<Peer>(instance_socket(*dirs)));
    ASSERT_GE(silent.back()->fd, 0);
  }
  // One byte every 1.5 s: never quiet for long, never done.
  Peer dripping(instance_socket(*dirs));
  ASSERT_GE(dripping.fd, 0);
  std::mutex mutex;
  std::condition_variable stop_changed;
  bool stop = false;
  std::thread dripper([&] {
    const auto bytes = frame(R"({"args":["zelk","--drip"],"cwd":"/"})");
    std::unique_lock lock(mutex);
    for (char byte : bytes) {
      if (!dripping.send_all(std::string_view(&byte, 1))) return;
      if (stop_changed.wait_for(lock, 1500ms, [&] { return stop; })) return;
    }
  });

  expect_handed_over(*dirs, *first);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stop_changed.notify_all();
  dripper.join();
}

TEST(SingleInstanceBridge, ADeeplyNestedFrameIsDroppedAndTheInstanceGoesOn) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto first = start_first(*dirs);
  ASSERT_TRUE(first);

  constexpr std::size_t kDepth = 100'000;
  const std::string body =
      R"({"args":["zelk","--deep"],"cwd":"/","x":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  Peer peer(instance_socket(*dirs));
  ASSERT_GE(peer.fd, 0);
  ASSERT_TRUE(peer.send_all(frame(body)));
  EXPECT_FALSE(peer.answered()) << "a frame nested this deep is refused, not taken";
  EXPECT_TRUE(test::wait_for_log(*first, "single instance: dropped a malformed message")) << first->stderr_text();
  EXPECT_EQ(first->stderr_text().find(kFocused), std::string::npos);

  expect_handed_over(*dirs, *first);
}

// The guard's place does not depend on XDG_RUNTIME_DIR: launches on the same data share it.
TEST(SingleInstanceBridge, LaunchesWithAndWithoutARuntimeDirectoryShareTheGuard) {
  struct Case {
    bool first_has_runtime_dir;
    bool second_has_runtime_dir;
  };
  for (const auto& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "first " << c.first_has_runtime_dir << ", second " << c.second_has_runtime_dir);
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    auto first = start_first(*dirs, c.first_has_runtime_dir);
    ASSERT_TRUE(first);
    expect_handed_over(*dirs, *first, c.second_has_runtime_dir);
  }
}

// The guard is set up before the log sinks; its warning must still reach the log.
TEST(SingleInstanceBridge, ARefusedGuardDirectoryIsLogged) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  test::write_text(instance_socket(*dirs).parent_path(), "not a directory");
  auto zelk = start_first(*dirs);
  ASSERT_TRUE(zelk);
  EXPECT_TRUE(test::wait_for_log(*zelk, "is not a directory; running without the guard")) << zelk->stderr_text();
}

// The guard taken away from under a running instance: the next launch starts a full instance of
// its own, but the store's lock keeps it from saving its copy over the first one's document.
TEST(SingleInstanceBridge, ASecondInstancePastTheGuardLeavesTheStoreAlone) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto first = start_first(*dirs);
  ASSERT_TRUE(first);
  const auto guard_dir = instance_socket(*dirs).parent_path();
  fs::rename(guard_dir, guard_dir.string() + ".first");

  auto second = start(*dirs);
  ASSERT_TRUE(second);
  const auto held = fmt::format("Failed to open PluginStore: {} is in use by another Zelk process (pid {})",
                                (dirs->data_home() / "zelk" / "plugins" / "registry.json").string(), first->pid());
  EXPECT_TRUE(test::wait_for_log(*second, held)) << second->stderr_text();
  EXPECT_TRUE(test::stored_data(dirs->data_home() / "zelk")
                  .boot_journal.boot_id.ends_with(fmt::format("-{}", first->pid())))
      << "the first instance's document stays as it wrote it";

  auto reply = first->request("is_plugin_enabled", {{"pluginId", "none"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->contains("ok")) << reply->dump() << "\n" << first->stderr_text();
}

}  // namespace
}  // namespace zelk::host
