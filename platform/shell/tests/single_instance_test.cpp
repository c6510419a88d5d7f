/*
 * Exercises claim_single_instance. The first claim in a directory makes the directory private
 * (0700) and returns an InstanceGuard that listens on a Unix socket. A later claim, while that
 * guard lives, sends its InstanceMessage (arguments and working directory) and returns HandedOver,
 * and the guard passes the message to the first instance's handler. Tests also talk to the socket
 * directly with length-prefixed frames to check that the guard drops bad, slow and foreign peers
 * without a reply, serves several peers at once up to a cap, and keeps serving afterwards.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelk/shell/single_instance.hpp"

namespace zelk::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh private directory tree for one test.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/zelk-si-XXXXXX";
    // mkdtemp fills in the X's inside `pattern` itself and returns that buffer, so `root` must
    // copy the path before the array goes away.
    root = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// The app passes its strict reader; these tests only need some reader.
InstanceFrameReader lenient_reader() {
  return [](std::string_view text) -> std::expected<nlohmann::ordered_json, std::string> {
    // With exceptions turned off, bad text yields a discarded value instead of throwing.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
    return value;
  };
}

std::expected<InstanceClaim, std::string> claim(const fs::path& dir, const InstanceMessage& mine,
                                                InstanceMessageHandler on_message, SingleInstanceOptions options = {}) {
  return claim_single_instance(dir, mine, std::move(on_message), lenient_reader(), options);
}

// A 4-byte big-endian length followed by the body; a 65-byte body gets the head bytes 0, 0, 0, 65.
std::string frame(std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)} +
         std::string(body);
}

// Messages the first instance got, waited for from the test thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<InstanceMessage> messages;
  // The lock and notify let wait_for on the test thread see each message as it arrives; the
  // handler captures `this`, so the Inbox must outlive every guard that holds it.
  InstanceMessageHandler handler() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      arrived.notify_all();
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    // The predicate is rechecked after each wakeup; the result is false if fewer than `count`
    // messages came within `limit`.
    return arrived.wait_for(lock, limit, [&] { return messages.size() >= count; });
  }
};

// Connects to the guard's socket as an arbitrary peer would.
int raw_connect(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most size - 1 bytes are copied, so sun_path always ends in a zero byte.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the guard answers (one byte) or closes without a word.
bool answered(int fd) {
  // A 3 s receive timeout: recv gives -1 on timeout and 0 when the peer closes, and both count as
  // no answer.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 1;
}

TEST(SingleInstance, ALaterLaunchHandsItsCommandLineToTheFirst) {
  Scratch scratch;
  // Neither directory exists yet, so the claim has to create both; the lstat below checks the mode
  // it leaves.
  const auto dir = scratch.root / "runtime" / "zelk";
  Inbox inbox;
  auto first = claim(dir, {{"zelk"}, "/"}, inbox.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));

  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const InstanceMessage later{{"zelk", "zelk://open/1", "--flag"}, "/home/someone"};
  auto second = claim(dir, later, inbox.handler(), {.timings = {.handover = 2s}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages.front(), later);
}

TEST(SingleInstance, TheNextLaunchBecomesFirstOnceTheGuardIsGone) {
  Scratch scratch;
  const auto dir = scratch.root / "zelk";
  Inbox inbox;
  {
    auto first = claim(dir, {{"zelk"}, "/"}, inbox.handler());
    ASSERT_TRUE(first) << first.error();
  }
  // Dropping the guard removes its socket, so the next claim finds no one to hand over to and
  // becomes first itself.
  EXPECT_FALSE(fs::exists(dir / "instance.sock"));
  auto next = claim(dir, {{"zelk"}, "/"}, inbox.handler(), {.timings = {.handover = 1s}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*next));
}

TEST(SingleInstance, OversizedAndMalformedMessagesAreDroppedUnanswered) {
  Scratch scratch;
  const auto dir = scratch.root / "zelk";
  Inbox inbox;
  auto first = claim(dir, {{"zelk"}, "/"}, inbox.handler(),
                                     {.timings = {.peer_deadline = 500ms}, .max_message_bytes = 64});
  ASSERT_TRUE(first) << first.error();
  const auto socket = std::get<std::unique_ptr<InstanceGuard>>(*first)->socket_path();

  const std::string sends[] = {
      frame(std::string(65, 'x')),              // over the limit
      frame("not json !!!"),                    // refused by the reader
      frame(R"({"a":1})"),                      // an object without args and cwd
      frame(R"({"args":[1],"cwd":"/"})"),       // an argument that is not text
      frame(R"({"args":["zelk"]})").substr(0, 12),  // ends before the promised length
  };
  for (const auto& bytes : sends) {
    int fd = raw_connect(socket);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_FALSE(answered(fd));
    ::close(fd);
  }
  EXPECT_FALSE(inbox.wait_for(1, 100ms));

  // The guard still serves a proper launch afterwards.
  auto later = claim(dir, {{"zelk", "x"}, "/"}, inbox.handler());
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
}

// Peers are served side by side: silent ones, however long they may stay, do not hold up a launch.
TEST(SingleInstance, SilentPeersDoNotHoldUpALaunch) {
  Scratch scratch;
  const auto dir = scratch.root / "zelk";
  Inbox inbox;
  // A deadline of 120 s keeps the silent peers connected long after the second claim; the handover
  // succeeding shows they did not block it.
  auto first = claim(dir, {{"zelk"}, "/"}, inbox.handler(), {.timings = {.peer_deadline = 120s}});
  ASSERT_TRUE(first) << first.error();
  const auto socket = std::get<std::unique_ptr<InstanceGuard>>(*first)->socket_path();
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(raw_connect(socket));
  int half = raw_connect(socket);  // a head and part of a body, then nothing
  // 10 bytes: the 4-byte head and 6 bytes of the body.
  const auto partial = frame(R"({"args":["zelk"],"cwd":"/"})").substr(0, 10);
  ASSERT_EQ(::send(half, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  const InstanceMessage later{{"zelk", "zelk://x"}, "/"};
  auto second = claim(dir, later, inbox.handler(), {.timings = {.handover = 10s}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages.front(), later);
  for (int fd : silent) ::close(fd);
  ::close(half);
}

// A peer that drips its message byte by byte gets one deadline for all of it, not one per byte.
TEST(SingleInstance, APeerHasOneDeadlineForItsWholeMessage) {
  Scratch scratch;
  const auto dir = scratch.root / "zelk";
  Inbox inbox;
  auto first = claim(dir, {{"zelk"}, "/"}, inbox.handler(), {.timings = {.peer_deadline = 500ms}});
  ASSERT_TRUE(first) << first.error();
  int fd = raw_connect(std::get<std::unique_ptr<InstanceGuard>>(*first)->socket_path());
  ASSERT_GE(fd, 0);
  const auto bytes = frame(R"({"args":["zelk","--drip"],"cwd":"/"})");
  std::size_t sent = 0;
  // About 40 bytes at 100 ms each take some 4 s, far beyond the 500 ms deadline; once the guard
  // has hung up, send fails, and MSG_NOSIGNAL makes that an error return instead of SIGPIPE.
  for (; sent < bytes.size(); ++sent) {
    if (::send(fd, bytes.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(sent, bytes.size()) << "the guard should have hung up long before the last byte";
  EXPECT_FALSE(answered(fd));
  ::close(fd);
  EXPECT_FALSE(inbox.wait_for(1, 100ms));
}

// At the limit of peers served at once, a launch waits in the backlog until a slot frees.
TEST(SingleInstance, ALaunchBeyondThePeerLimitIsServedOnceASlotFrees) {
  Scratch scratch;
  const auto dir = scratch.root / "zelk";
  Inbox inbox;
  // With max_peers 2, the silent peers a and b fill both slots; the late launch waits until the
  // 300 ms deadline frees one, well within its 10 s handover.
  auto first = claim(dir, {{"zelk"}, "/"}, inbox.handler(), {.timings = {.peer_deadline = 300ms}, .max_peers = 2});
  ASSERT_TRUE(first) << first.error();
  const auto socket = std::get<std::unique_ptr<InstanceGuard>>(*first)->socket_path();
  int a = raw_connect(socket);
  int b = raw_connect(socket);
  auto second = claim(dir, {{"zelk", "late"}, "/"}, inbox.handler(), {.timings = {.handover = 10s}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(inbox.wait_for(1));
  ::close(a);
  ::close(b);
}

TEST(SingleInstance, RefusesADirectoryThatIsNotPrivatelyOurs) {
  Scratch scratch;
  const auto real = scratch.root / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, scratch.root / "link");
  std::ofstream(scratch.root / "file") << "x";

  // A symlink is refused rather than followed, and a plain file is refused as well.
  EXPECT_NE(ensure_private_directory(scratch.root / "link").error().find("is a symlink"), std::string::npos);
  EXPECT_NE(ensure_private_directory(scratch.root / "file").error().find("is not a directory"), std::string::npos);

  ::chmod(real.c_str(), 0755);
  ASSERT_TRUE(ensure_private_directory(real));
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "group and other access is taken away";

  // Giving a directory to another user id needs root, so this part runs only as root.
  if (::geteuid() == 0) {
    const auto foreign = scratch.root / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_NE(ensure_private_directory(foreign).error().find("owned by another user"), std::string::npos);
  }
}

TEST(SingleInstance, APeerOfAnotherUserIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Scratch scratch;
  const auto dir = scratch.root / "zelk";
  Inbox inbox;
  auto first = claim(dir, {{"zelk"}, "/"}, inbox.handler());
  ASSERT_TRUE(first) << first.error();
  const auto socket = std::get<std::unique_ptr<InstanceGuard>>(*first)->socket_path();
  // Let the other user reach the socket, so only the peer check stands in its way.
  ::chmod(scratch.root.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ::chmod(socket.c_str(), 0777);

  const std::string bytes = frame(R"({"args":["zelk"],"cwd":"/"})");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit code, since assertions in a forked child do not reach the
    // parent; _exit also keeps the child from running the parent's cleanup, such as Scratch
    // removing the directory.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = raw_connect(socket);
    if (fd < 0) ::_exit(3);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::_exit(answered(fd) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not switch user, 3: could not connect";
  // The refused peer's message must never reach the handler.
  EXPECT_FALSE(inbox.wait_for(1, 200ms));
}

}  // namespace
}  // namespace zelk::shell
