#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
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

// The same bridge in process, with commands that emit events and answer late.
TEST(StdioBridge, WritesEventsAndOwedRepliesBeforeExiting) {
  testing::TestRuntime rt;
  App app(rt.executor());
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
  ASSERT_TRUE(app.add_commands(std::move(commands)));

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto bridge = StdioBridge::start(app.handle(), in[0], out[1]);
  ASSERT_TRUE(bridge) << bridge.error();
  std::optional<std::expected<RunOutcome, std::string>> outcome;
  {
    HeadlessRunner runner(app);
    std::string input = "{\"id\":7,\"cmd\":\"emit_two\",\"args\":{\"id\":\"p\\u00e9\"}}\n{\"id\":8,\"cmd\":\"slow\"}\n";
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    outcome = runner.wait_exit();
  }
  bridge->reset();
  ::close(out[1]);
  auto lines = lines_of(zelk::testing::read_until_eof(out[0], 5s));
  ::close(out[0]);
  ::close(in[0]);

  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->exit_code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"plugin:state_changed","payload":{"id":"pé"}})",
                                             R"({"event":"plugin-system-ready","payload":null})",
                                             R"({"id":7,"ok":{"emitted":2}})", R"({"id":8,"ok":"late"})"}));
}

}  // namespace
}  // namespace zelk::shell
