// The download registry and its commands through the real program: the download provider
// fixture installed in temporary XDG directories reports sessions through the SDK and
// answers the download controls; the interface side is the stdio bridge.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// No plugin is installed by default; each test installs what it needs before start().
class DownloadsBridge : public ::testing::Test {
 protected:
  // Copies the named fixture library into the data home under zelk/plugins/<id>.
  void install(const std::string& id) {
    test::copy_plugin_library(test::fixture_library(id), dirs_.data_home() / "zelk" / "plugins" / id);
  }

  // env is passed on to bridge_options; the tests here start with none.
  void start(std::vector<std::string> env = {}) { test::start_until_ready(test::bridge_options(dirs_, env), zelk_); }

  // Ends the program at end of input and checks it exits cleanly.
  void stop() {
    zelk_->close_stdin();
    auto code = zelk_->wait_exit(30s);
    ASSERT_TRUE(code) << code.error() << "\n" << zelk_->stderr_text();
    EXPECT_EQ(*code, 0) << zelk_->stderr_text();
  }

  // One app command's reply line.
  ordered_json request(std::string_view cmd, ordered_json args = ordered_json::object(),
                       std::chrono::milliseconds timeout = 10s) {
    auto reply = zelk_->request(cmd, std::move(args), timeout);
    EXPECT_TRUE(reply) << reply.error() << "\n" << zelk_->stderr_text();
    return reply.value_or(ordered_json::object());
  }
  ordered_json ok(std::string_view cmd, ordered_json args = ordered_json::object()) {
    auto reply = request(cmd, std::move(args));
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
    return reply.value("ok", ordered_json());
  }
  std::string err(std::string_view cmd, ordered_json args = ordered_json::object()) {
    auto reply = request(cmd, std::move(args));
    EXPECT_TRUE(reply.contains("err")) << cmd << ": " << reply.dump();
    return reply.value("err", std::string());
  }

  // A command of the provider, as the interface runs it.
  ordered_json provider(std::string command, ordered_json args = nullptr) {
    return ok("invoke_plugin_command", {{"pluginId", "vastrimo"}, {"command", std::move(command)}, {"args", args}});
  }
  // Sets how the fixture answers one control command. The tests use "fail" with a message,
  // "non-json", "panic", "hang" and "normal".
  void behave(std::string command, std::string mode, std::string message = "") {
    provider("behave", {{"command", std::move(command)}, {"mode", std::move(mode)}, {"message", std::move(message)}});
  }

  // The download session events so far, as "name:sessionId".
  std::vector<std::string> session_events() const {
    std::vector<std::string> out;
    for (const auto& e : zelk_->events())
      if (e.name.starts_with("download:session_")) out.push_back(e.name + ":" + e.payload.value("sessionId", ""));
    return out;
  }
  // Waits until the number of session events reaches `count`.
  bool wait_session_events(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session_events().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Sorted so that comparisons do not depend on listing order; a record without an id contributes
  // "".
  static std::vector<std::string> ids_of(const ordered_json& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.value("id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  testing::TempXdgDirs dirs_ = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::BridgeProcess> zelk_;
};

TEST_F(DownloadsBridge, ReportedSessionsArriveAsEventsAndTheReadingCommandsShowThem) {
  install("vastrimo");
  start();

  // The session info returned here must equal the info in the started event.
  const auto added = provider("add_session", {{"id", "s1"}, {"name", "Movie"}, {"totalBytes", 100}});
  provider("add_session", {{"id", "s2"}, {"status", "paused"}});
  provider("report", {{"id", "s1"}, {"status", "completed"}, {"progressPercent", 100.0}, {"downloadedBytes", 100}});
  provider("report", {{"id", "s2"}, {"status", "failed"}});
  // Five events: s1 is added downloading, so it gets started and progress; s2 is added paused, so
  // it gets only progress; then s1 completed and s2 failed.
  ASSERT_TRUE(wait_session_events(5));
  EXPECT_THAT(session_events(),
              ElementsAre("download:session_started:s1", "download:session_progress:s1",
                          "download:session_progress:s2", "download:session_completed:s1",
                          "download:session_failed:s2"));
  const auto started = zelk_->wait_event("download:session_started", 1s);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["pluginId"], "vastrimo");
  EXPECT_EQ((*started)["info"].dump(), added.dump());
  // The timestamp arrives as an unsigned number.
  EXPECT_TRUE((*started)["timestamp"].is_number_unsigned());

  EXPECT_THAT(ids_of(ok("list_downloads")), ElementsAre("s1", "s2"));
  EXPECT_THAT(ids_of(ok("list_downloads_by_plugin", {{"pluginId", "vastrimo"}})), ElementsAre("s1", "s2"));
  // Plugin ids match case-sensitively.
  EXPECT_THAT(ok("list_downloads_by_plugin", {{"pluginId", "Vastrimo"}}), IsEmpty());
  const auto s1 = ok("get_download", {{"id", "s1"}});
  EXPECT_EQ(s1["status"], "completed");
  EXPECT_EQ(s1["name"], "Movie");
  // An unknown id answers null, not an error.
  EXPECT_EQ(ok("get_download", {{"id", "nope"}}), nullptr);
  // The plugin reads the same records through its SDK.
  EXPECT_THAT(ids_of(provider("sessions")), ElementsAre("s1", "s2"));
  EXPECT_THAT(err("get_download"), HasSubstr("missing required key id"));
  EXPECT_TRUE(test::wait_for_log(*zelk_, "📋 Returning 2 downloads"));

  // A reloaded plugin reports to the same registry.
  ok("reload_plugin", {{"pluginId", "vastrimo"}});
  provider("add_session", {{"id", "s3"}});
  ASSERT_TRUE(wait_session_events(7));
  EXPECT_EQ(session_events().back(), "download:session_progress:s3");
  EXPECT_THAT(ids_of(ok("list_downloads")), ElementsAre("s1", "s2", "s3"));
  stop();
}

TEST_F(DownloadsBridge, ControlsReachThePluginCommandsAndTheSessionFollows) {
  install("vastrimo");
  start();
  // Four added sessions make eight events, a started and a progress for each.
  for (const char* id : {"s1", "s2", "s3", "s4"}) provider("add_session", {{"id", id}});

  // The plugin's answer is a JSON object; the command's is null.
  EXPECT_EQ(ok("pause_download", {{"id", "s1"}}), nullptr);
  // The registry already shows the plugin's new status when the next command runs.
  EXPECT_EQ(ok("get_download", {{"id", "s1"}})["status"], "paused");
  EXPECT_EQ(ok("resume_download", {{"id", "s1"}}), nullptr);
  EXPECT_EQ(ok("get_download", {{"id", "s1"}})["status"], "downloading");
  EXPECT_EQ(ok("cancel_download", {{"id", "s1"}}), nullptr);
  EXPECT_EQ(ok("cancel_download", {{"id", "s2"}, {"removeFiles", true}}), nullptr);
  EXPECT_EQ(ok("cancel_download", {{"id", "s3"}, {"removeFiles", nullptr}}), nullptr);
  EXPECT_EQ(ok("cancel_download", {{"id", "s4"}, {"removeFiles", false}}), nullptr);
  EXPECT_THAT(ok("list_downloads"), IsEmpty());

  // Eleven events: the eight from adding, then progress for the pause, then started and progress
  // for the resume.
  ASSERT_TRUE(wait_session_events(11));
  // Pause maps to "pause" and resume to "start". Cancel maps to "forget" unless removeFiles is
  // true, which maps to "delete"; a null removeFiles is treated like an absent one.
  EXPECT_EQ(provider("calls").dump(),
            R"([{"command":"pause","id":"s1"},{"command":"start","id":"s1"},{"command":"forget","id":"s1"},)"
            R"({"command":"delete","id":"s2"},{"command":"forget","id":"s3"},{"command":"forget","id":"s4"}])");
  // Paused, then downloading again: a new start.
  EXPECT_THAT(session_events(),
              ElementsAre("download:session_started:s1", "download:session_progress:s1",
                          "download:session_started:s2", "download:session_progress:s2",
                          "download:session_started:s3", "download:session_progress:s3",
                          "download:session_started:s4", "download:session_progress:s4",
                          "download:session_progress:s1", "download:session_started:s1",
                          "download:session_progress:s1"));
  for (const char* line : {"⏸️ pause_download called for: s1", "✅ pause_download successful",
                           "▶️ resume_download called for: s1", "✅ resume_download successful",
                           "❌ cancel_download called for: s1 (remove_files: None)",
                           "❌ cancel_download called for: s2 (remove_files: Some(true))",
                           "❌ cancel_download called for: s3 (remove_files: None)",
                           "❌ cancel_download called for: s4 (remove_files: Some(false))",
                           "✅ cancel_download successful"})
    EXPECT_TRUE(test::wait_for_log(*zelk_, line)) << line;
  // A non-boolean removeFiles is refused, and the error names the field.
  EXPECT_THAT(err("cancel_download", {{"id", "s1"}, {"removeFiles", "yes"}}), HasSubstr("`removeFiles`"));
  stop();
}

TEST_F(DownloadsBridge, RefusalsAndFailingPluginsAnswerErrorsAndTheProgramGoesOn) {
  install("vastrimo");
  install("fixture-good");
  start();
  provider("add_session", {{"id", "s1"}});
  // Sessions owned by a loaded plugin without the command, and by no loaded plugin.
  provider("add_session", {{"id", "g"}, {"pluginId", "fixture-good"}});
  provider("add_session", {{"id", "x"}, {"pluginId", "gone"}});

  EXPECT_EQ(err("pause_download", {{"id", "ghost"}}), "Download not found: ghost");
  EXPECT_EQ(err("pause_download", {{"id", "g"}}),
            "Failed to pause download: Command not found: pause (plugin: fixture-good)");
  EXPECT_EQ(err("cancel_download", {{"id", "x"}}),
            "Failed to cancel download: Command not found: forget (plugin: gone)");
  // None of the three refusals reached vastrimo's commands.
  EXPECT_EQ(provider("calls"), ordered_json::array());

  behave("pause", "fail", "disk full");
  EXPECT_EQ(err("pause_download", {{"id", "s1"}}), "Failed to pause download: Plugin error: disk full");
  behave("start", "non-json");
  EXPECT_THAT(err("resume_download", {{"id", "s1"}}),
              StartsWith("Failed to resume download: Plugin returned invalid JSON: "));
  behave("forget", "panic", "boom");
  EXPECT_EQ(err("cancel_download", {{"id", "s1"}}), "Failed to cancel download: Plugin 'vastrimo' panicked: boom");
  // Asked twice, the panicking plugin gives the same error the second time, so it is still loaded.
  EXPECT_EQ(err("cancel_download", {{"id", "s1"}}), "Failed to cancel download: Plugin 'vastrimo' panicked: boom");

  // Nothing changed the session, and both plugins still answer.
  EXPECT_EQ(ok("get_download", {{"id", "s1"}})["status"], "downloading");
  behave("start", "normal");
  EXPECT_EQ(ok("resume_download", {{"id", "s1"}}), nullptr);
  EXPECT_EQ(ok("invoke_plugin_command", {{"pluginId", "fixture-good"}, {"command", "echo"}, {"args", 1}}), 1);

  // A control that never answers holds nothing the others need.
  behave("pause", "hang");
  // Sent from another thread with a 60s timeout, so the pause can stay pending while other
  // commands run.
  auto hanging =
      std::async(std::launch::async, [this] { return zelk_->request("pause_download", {{"id", "s1"}}, 60s); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (provider("calls").size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(provider("calls").back().dump(), R"({"command":"pause","id":"s1"})");
  // A resume still succeeds while the pause is held in the plugin.
  EXPECT_EQ(ok("resume_download", {{"id", "s1"}}), nullptr);
  EXPECT_EQ(ok("list_downloads").size(), 3u);
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout);
  // Release ends the hang, and the pending pause answers with the error "released".
  provider("release");
  const auto released = hanging.get();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->value("err", ""), "Failed to pause download: released");
  stop();
}

TEST_F(DownloadsBridge, AfterARestartSessionsAreListedAndACompletionIsNotAnnouncedAgain) {
  install("vastrimo");
  start();
  provider("add_session", {{"id", "done"}});
  // The completion is announced once in this first run.
  provider("report", {{"id", "done"}, {"status", "completed"}});
  provider("add_session", {{"id", "running"}, {"downloadedBytes", 7}});
  ASSERT_TRUE(zelk_->wait_event("download:session_completed", 10s));
  stop();

  start();
  // Both sessions, completed and running, come back from disk.
  EXPECT_TRUE(test::wait_for_log(*zelk_, "📦 DownloadRegistry opened — 2 session(s) restored from disk"));
  EXPECT_THAT(ids_of(ok("list_downloads")), ElementsAre("done", "running"));
  EXPECT_EQ(ok("get_download", {{"id", "running"}})["downloadedBytes"], 7);
  // The plugin forgot its sessions with the restart; it reports them afresh.
  provider("report", {{"id", "done"}, {"status", "completed"}});
  provider("report", {{"id", "running"}, {"downloadedBytes", 8}});
  ASSERT_TRUE(wait_session_events(1));
  EXPECT_THAT(session_events(), ElementsAre("download:session_progress:running"));
  stop();
}

TEST_F(DownloadsBridge, ADownloadsDbThatCannotBeOpenedEndsStartUp) {
  const auto path = dirs_.data_home() / "zelk" / "downloads.db";
  // A directory at the database path makes opening it fail.
  std::filesystem::create_directories(path);
  // Uses BridgeProcess::start directly, because start_until_ready would wait for a ready signal
  // that never comes.
  auto started = testing::BridgeProcess::start(test::bridge_options(dirs_));
  ASSERT_TRUE(started) << started.error();
  zelk_ = std::move(*started);
  auto code = zelk_->wait_exit(30s);
  // Passes if the exit gives no code, as after a signal, or a nonzero one.
  EXPECT_FALSE(code && *code == 0);
  EXPECT_THAT(zelk_->stderr_text(),
              HasSubstr("Failed to setup app: error encountered during setup hook: Failed to open downloads database: "
                        "Failed to open downloads DB at " +
                        path.string() + ": unable to open database file"));
}

}  // namespace
}  // namespace zelk::host
