#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelk/testing/fd_reader.hpp"
#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/stdio_bridge.hpp"

namespace zelk::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct BridgeRun {
  std::vector<std::string> lines;
  std::chrono::steady_clock::duration took{};  // from the first byte written to the app's exit
  bool exited = false;                          // with code 0, at end of input
};

// The bridge in process over two pipes, serving `commands`. `write_input` writes the bridge's
// input on a thread of its own; the input is then closed.
BridgeRun run_bridge(CommandSet commands, const std::function<void(int fd)>& write_input,
                     const std::function<void(App&)>& before_start = {}) {
  BridgeRun run;
  testing::TestRuntime rt;
  App app(rt.executor());
  EXPECT_TRUE(app.add_commands(std::move(commands)));
  if (before_start) before_start(app);
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto bridge = StdioBridge::start(app.handle(), in[0], out[1]);
  EXPECT_TRUE(bridge) << bridge.error();
  if (!bridge) return run;
  {
    HeadlessRunner runner(app);
    const auto started = std::chrono::steady_clock::now();
    std::thread writer([&] {
      write_input(in[1]);
      ::close(in[1]);
    });
    auto outcome = runner.wait_exit(60s);
    run.took = std::chrono::steady_clock::now() - started;
    run.exited = outcome && *outcome && (*outcome)->exit_code == 0;
    writer.join();
  }
  bridge->reset();
  ::close(out[1]);
  run.lines = lines_of(zelk::testing::read_until_eof(out[0], 5s));
  ::close(out[0]);
  ::close(in[0]);
  return run;
}

// One command, `echo`, that answers its arguments.
CommandSet echo_commands() {
  CommandSet commands;
  commands.add_sync("echo", [](const Invoke& c) -> CommandResult { return c.args(); });
  return commands;
}

// The same bridge in process, with commands that emit events and answer late.
TEST(StdioBridge, WritesEventsAndOwedRepliesBeforeExiting) {
  CommandSet commands;
  commands.add_sync("emit_two", [](const Invoke& c) -> CommandResult {
    if (auto r = c.app().emit("plugin:state_changed", {{"id", c.args().value("id", "")}}); !r) return std::unexpected(r.error());
    if (auto r = c.app().emit("plugin-system-ready"); !r) return std::unexpected(r.error());
    return ordered_json{{"emitted", 2}};
  });
  commands.add_async("slow", [](Invoke) -> boost::asio::awaitable<CommandResult> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return ordered_json("late");
  });
  auto run = run_bridge(std::move(commands), [](int fd) {
    const std::string input = "{\"id\":7,\"cmd\":\"emit_two\",\"args\":{\"id\":\"p\\u00e9\"}}\n{\"id\":8,\"cmd\":\"slow\"}\n";
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  });

  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"({"event":"plugin:state_changed","payload":{"id":"pé"}})",
                                                 R"({"event":"plugin-system-ready","payload":null})",
                                                 R"({"id":7,"ok":{"emitted":2}})", R"({"id":8,"ok":"late"})"}));
}

TEST(StdioBridge, ListsTheChildrenOfAWindowWithTheirFrameCounts) {
  std::string expected;
  auto run = run_bridge(
      CommandSet{},
      [](int fd) {
        const std::string input = "{\"id\":1,\"cmd\":\"__shell:children\",\"args\":{\"label\":\"tools\"}}\n";
        EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
      },
      [&](App& app) {
        auto& windows = app.handle().windows();
        const auto main = windows.create({.label = "tools"}).value();
        const auto back = windows.create_child({.parent = main, .bounds = {1, 2, 3, 4}}).value();
        const auto front = windows.create_child({.parent = main, .visible = false}).value();
        ASSERT_TRUE(windows.present_frame(back, 1, 1, {0, 0, 0, 255}));
        ASSERT_TRUE(windows.present_frame(back, 1, 1, {0, 0, 0, 255}));
        expected = fmt::format(
            R"({{"id":1,"ok":[{{"handle":{},"bounds":{{"x":0,"y":0,"width":0,"height":0}},"visible":false,"frames":0,)"
            R"("frameWidth":0,"frameHeight":0}},{{"handle":{},"bounds":{{"x":1,"y":2,"width":3,"height":4}},)"
            R"("visible":true,"frames":2,"frameWidth":1,"frameHeight":1}}]}})",
            front, back);
      });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.lines, std::vector<std::string>{expected});
}

// Writes `data` in writes of at most `piece` bytes, as a slow producer would.
void write_in_pieces(int fd, std::string_view data, std::size_t piece = 4096) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min(piece, data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A client that sends more than the bridge keeps in flight waits: the commands beyond the
// limit start only as earlier ones are answered, and every request is still answered.
TEST(StdioBridge, StopsReadingWhileTooManyRequestsAreOwed) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    std::size_t most_started_while_closed = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  CommandSet commands;
  commands.add_async("held", [gate](Invoke) -> boost::asio::awaitable<CommandResult> {
    {
      std::lock_guard lock(gate->mutex);
      ++gate->started;
      if (!gate->open) gate->most_started_while_closed = gate->started;
    }
    gate->changed.notify_all();
    while (true) {
      {
        std::lock_guard lock(gate->mutex);
        if (gate->open) break;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return ordered_json("done");
  });
  constexpr std::size_t kSent = kMaxRequestsInFlight + 44;
  auto run = run_bridge(std::move(commands), [&](int fd) {
    std::string input;
    for (std::size_t i = 0; i < kSent; ++i) input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"held"})" "\n";
    std::thread opener([&] {
      std::unique_lock lock(gate->mutex);
      const bool full = gate->changed.wait_for(lock, 20s, [&] { return gate->started >= kMaxRequestsInFlight; });
      EXPECT_TRUE(full);
      lock.unlock();
      // Time for the bridge to take more than it should, were it reading on.
      std::this_thread::sleep_for(200ms);
      lock.lock();
      gate->open = true;
    });
    write_in_pieces(fd, input);
    opener.join();
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(gate->most_started_while_closed, kMaxRequestsInFlight);
  EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                          [](const std::string& l) { return l.find(R"("ok":"done")") != std::string::npos; }),
            static_cast<std::ptrdiff_t>(kSent));
}


const std::string kOverlongReply =
    R"({"id":null,"err":"invalid request: line longer than )" + std::to_string(kMaxRequestLine) + R"( bytes"})";

// A line at the cap is read (this one is not JSON, which is found at its first byte); one
// byte more and it is answered at once and dropped unread, wherever it ends, and the next
// line is read as usual.
TEST(StdioBridge, RefusesALineOverTheCapAndGoesOn) {
  const std::string at_cap(kMaxRequestLine, 'x');
  const std::string over_cap(kMaxRequestLine + 1, 'x');
  auto run = run_bridge(echo_commands(), [&](int fd) {
    write_in_pieces(fd, at_cap + "\n" + over_cap + "\n" + R"({"id":3,"cmd":"echo","args":{"n":3}})" + "\n" + over_cap);
  });
  EXPECT_TRUE(run.exited);
  // The echo is answered from the main thread, so its reply may come after the last refusal.
  EXPECT_THAT(run.lines,
              ::testing::UnorderedElementsAre(::testing::StartsWith(R"({"id":null,"err":"invalid request: parse error)"),
                                              kOverlongReply, R"({"id":3,"ok":{"n":3}})", kOverlongReply));
}

// Nesting that would overflow the stack while the value is built is refused like any
// unreadable line (the id cannot be read), and the next line is read as usual.
TEST(StdioBridge, RefusesDeepNestingAndGoesOn) {
  const std::size_t levels = 100'000;
  const std::string deep = R"({"id":1,"cmd":"echo","args":{"a":)" + std::string(levels, '[') + std::string(levels, ']') +
                           R"(,"b":1}})";
  auto run = run_bridge(echo_commands(), [&](int fd) { write_in_pieces(fd, deep + "\n" + R"({"id":2,"cmd":"echo"})" + "\n"); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"({"id":null,"err":"invalid request: recursion limit exceeded"})",
                                                 R"({"id":2,"ok":{}})"}));
}

// The processor time of this process, writer and bridge together: unlike the wall clock, it
// hardly grows when other work loads the machine.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Long lines arriving a little at a time cost their length. Rescanning all that was buffered
// after every read took about 2 s of processor time a line of 16 MiB in the sanitizer build, so
// these 24 took most of a minute; looking at each byte once takes a few seconds, most of them in
// the small writes and reads themselves.
TEST(StdioBridge, LongLinesInSmallWritesTakeLinearTime) {
  const std::string line(kMaxRequestLine, 'x');
  const auto cpu_before = process_cpu_time();
  auto run = run_bridge(echo_commands(), [&](int fd) {
    for (int i = 0; i < 24; ++i) write_in_pieces(fd, line + "\n");
    write_in_pieces(fd, std::string(R"({"id":25,"cmd":"echo"})") + "\n");
  });
  const auto cpu = process_cpu_time() - cpu_before;
  EXPECT_TRUE(run.exited) << "no exit within 60 s";
  EXPECT_LT(cpu, 20s) << "processor time";
  ASSERT_EQ(run.lines.size(), 25u);
  EXPECT_EQ(run.lines.back(), R"({"id":25,"ok":{}})");
}

}  // namespace
}  // namespace zelk::shell
