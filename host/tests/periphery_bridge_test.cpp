// The whole program through the stdio bridge: server mode with the tray, the single-instance
// hand-over and deep links.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::filesystem::path zelk_program() {
  // The program is taken from the directory of the running test binary, found through
  // /proc/self/exe, so this needs Linux procfs.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
}

std::unique_ptr<testing::BridgeProcess> start_zelk(const testing::TempXdgDirs& dirs,
                                                  std::vector<std::string> args = {}) {
  testing::BridgeOptions options;
  options.executable = zelk_program();
  options.env = dirs.env();
  options.extra_args = std::move(args);
  auto started = testing::BridgeProcess::start(options);
  EXPECT_TRUE(started) << started.error();
  // A failed start becomes a test failure and a null pointer, which each caller checks with
  // ASSERT_TRUE.
  return started ? std::move(*started) : nullptr;
}

// The value of a successful reply; a failed test otherwise.
Json ok(const std::expected<Json, std::string>& reply) {
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return nullptr;
  EXPECT_TRUE(reply->contains("ok")) << reply->dump();
  // A reply without `ok` yields a null Json, so callers that compare it fail the test instead of
  // throwing.
  return reply->value("ok", Json());
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // Polls every 20 ms until done holds or the limit passes. The extra call after the loop lets a
  // condition met right at the deadline still count.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool has_main(testing::BridgeProcess& zelk) {
  // An error reply gives null here, and iterating a null json runs no loop, so has_main answers
  // false.
  auto windows = ok(zelk.request("__shell:windows"));
  for (const auto& w : windows)
    if (w.value("label", "") == "main") return true;
  return false;
}

TEST(PeripheryBridge, CloseToTrayKeepsTheProcessResidentUntilTheTrayQuits) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto zelk = start_zelk(*dirs);
  ASSERT_TRUE(zelk);

  auto unknown = zelk->request("__shell:nope");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->value("err", ""), "unknown shell request `nope`");
  auto no_tray = zelk->request("__shell:tray_menu", {{"tray", "zelk-tray"}, {"item", "tray-quit"}});
  ASSERT_TRUE(no_tray) << no_tray.error();
  EXPECT_EQ(no_tray->value("err", ""), "tray icon `zelk-tray` not found") << "close-to-tray is off at first";

  // Turning close-to-tray on creates the tray icon, so the tray list then has exactly one entry.
  EXPECT_EQ(ok(zelk->request("set_close_to_tray", {{"enabled", true}})), Json(nullptr));
  auto trays = ok(zelk->request("__shell:trays"));
  ASSERT_EQ(trays.size(), 1u) << trays.dump();
  EXPECT_EQ(trays[0]["id"], "zelk-tray");
  EXPECT_EQ(trays[0]["tooltip"], "Zelk");

  // Closing takes effect asynchronously, so both the window's removal and the log line are polled
  // for.
  ok(zelk->request("__shell:close_window", {{"label", "main"}}));
  ASSERT_TRUE(eventually([&] { return !has_main(*zelk); }));
  ASSERT_TRUE(eventually([&] {
    return zelk->stderr_text().find("🫥 Last window closed; staying resident in tray server mode") != std::string::npos;
  })) << zelk->stderr_text();
  // Still answering: the code-less exit of the last window was refused.
  EXPECT_EQ(ok(zelk->request("__shell:windows")), Json::array());

  // A left click brings the window back; closing it again goes back to the tray.
  ok(zelk->request("__shell:tray_click", {{"tray", "zelk-tray"}}));
  ASSERT_TRUE(eventually([&] { return has_main(*zelk); }));
  ok(zelk->request("__shell:close_window"));
  ASSERT_TRUE(eventually([&] { return !has_main(*zelk); }));

  // While resident, the tray's quit item ends the process, which must exit with code 0.
  ok(zelk->request("__shell:tray_menu", {{"tray", "zelk-tray"}, {"item", "tray-quit"}}));
  auto code = zelk->wait_exit(15s);
  ASSERT_TRUE(code) << code.error() << zelk->stderr_text();
  EXPECT_EQ(*code, 0);
}

TEST(PeripheryBridge, ASecondLaunchHandsItsDeepLinkToTheFirstAndExitsZero) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto first = start_zelk(*dirs, {"zelk://launch/one"});
  ASSERT_TRUE(first);
  // A reply means set-up has run: the guard is held and the launch link went out.
  EXPECT_EQ(ok(first->request("set_close_to_tray", {{"enabled", true}})), Json(nullptr));
  auto launch = first->wait_event("deep-link-received", 5s);
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, "zelk://launch/one");

  // Resident in the tray, so the link has to bring the window back as well.
  ok(first->request("__shell:close_window"));
  ASSERT_TRUE(eventually([&] { return !has_main(*first); }));

  // The second launch shares the first one's XDG directories, so the single-instance guard is
  // already held. It passes an unrelated flag and an upper-case scheme, and the first instance is
  // expected to receive the link with a lower-case scheme.
  auto second = start_zelk(*dirs, {"--some-flag", "ZELK://open/movie?id=42"});
  ASSERT_TRUE(second);
  auto code = second->wait_exit(15s);
  ASSERT_TRUE(code) << code.error() << second->stderr_text();
  EXPECT_EQ(*code, 0);

  // The event may reach the first process after the second has already exited, so its events are
  // polled.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : first->events())
      if (e.name == "deep-link-received" && e.payload == "zelk://open/movie?id=42") return true;
    return false;
  }));
  // The window was closed into the tray, so receiving the link must also bring main back.
  EXPECT_TRUE(eventually([&] { return has_main(*first); }));

  first->close_stdin();
  auto first_code = first->wait_exit(15s);
  ASSERT_TRUE(first_code) << first_code.error();
  EXPECT_EQ(*first_code, 0);
}

}  // namespace
}  // namespace zelk::host
