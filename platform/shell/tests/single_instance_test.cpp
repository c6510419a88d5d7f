#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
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
    root = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// Messages the first instance got, waited for from the test thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<InstanceMessage> messages;
  InstanceMessageHandler handler() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      arrived.notify_all();
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return messages.size() >= count; });
  }
};

// Connects to the guard's socket as an arbitrary peer would.
int raw_connect(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the guard answers (one byte) or closes without a word.
bool answered(int fd) {
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 1;
}

TEST(SingleInstance, ALaterLaunchHandsItsCommandLineToTheFirst) {
  Scratch scratch;
  const auto dir = scratch.root / "runtime" / "zelk";
  Inbox inbox;
  auto first = claim_single_instance(dir, {{"zelk"}, "/"}, inbox.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));

  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const InstanceMessage later{{"zelk", "zelk://open/1", "--flag"}, "/home/someone"};
  auto second = claim_single_instance(dir, later, inbox.handler(), {.handover_timeout = 2s});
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
    auto first = claim_single_instance(dir, {{"zelk"}, "/"}, inbox.handler());
    ASSERT_TRUE(first) << first.error();
  }
  EXPECT_FALSE(fs::exists(dir / "instance.sock"));
  auto next = claim_single_instance(dir, {{"zelk"}, "/"}, inbox.handler(), {.handover_timeout = 1s});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*next));
}

TEST(SingleInstance, OversizedAndMalformedMessagesAreDroppedUnanswered) {
  Scratch scratch;
  const auto dir = scratch.root / "zelk";
  Inbox inbox;
  auto first = claim_single_instance(dir, {{"zelk"}, "/"}, inbox.handler(),
                                     {.read_timeout = 500ms, .max_message_bytes = 64});
  ASSERT_TRUE(first) << first.error();
  const auto socket = std::get<std::unique_ptr<InstanceGuard>>(*first)->socket_path();

  auto frame = [](std::uint32_t size, std::string body) {
    std::string head{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)};
    return head + body;
  };
  const std::string sends[] = {
      frame(65, std::string(65, 'x')),   // over the limit
      frame(12, "not json !!!"),         // not a message
      frame(8, R"({"a":1})" " "),        // an object without args and cwd
      frame(40, "short"),                // ends before the promised length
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
  auto later = claim_single_instance(dir, {{"zelk", "x"}, "/"}, inbox.handler());
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
}

TEST(SingleInstance, RefusesADirectoryThatIsNotPrivatelyOurs) {
  Scratch scratch;
  const auto real = scratch.root / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, scratch.root / "link");
  std::ofstream(scratch.root / "file") << "x";

  EXPECT_NE(ensure_private_directory(scratch.root / "link").error().find("is a symlink"), std::string::npos);
  EXPECT_NE(ensure_private_directory(scratch.root / "file").error().find("is not a directory"), std::string::npos);

  ::chmod(real.c_str(), 0755);
  ASSERT_TRUE(ensure_private_directory(real));
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "group and other access is taken away";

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
  auto first = claim_single_instance(dir, {{"zelk"}, "/"}, inbox.handler());
  ASSERT_TRUE(first) << first.error();
  const auto socket = std::get<std::unique_ptr<InstanceGuard>>(*first)->socket_path();
  // Let the other user reach the socket, so only the peer check stands in its way.
  ::chmod(scratch.root.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ::chmod(socket.c_str(), 0777);

  const std::string body = R"({"args":["zelk"],"cwd":"/"})";
  const auto size = static_cast<std::uint32_t>(body.size());
  const std::string bytes = std::string{0, 0, 0, static_cast<char>(size)} + body;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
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
  EXPECT_FALSE(inbox.wait_for(1, 200ms));
}

}  // namespace
}  // namespace zelk::shell
