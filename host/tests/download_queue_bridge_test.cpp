// The download queue through the real program: the download-provider fixture installed in
// temporary XDG directories, the queue commands and events on the stdio bridge, the worker on
// its real clock.

#include <signal.h>

#include <chrono>
#include <string>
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

// Each test gets fresh XDG directories with the vastrimo fixture installed under the data home;
// the program is started only by start().
class DownloadQueueBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    test::copy_plugin_library(test::fixture_library("vastrimo"), dirs_.data_home() / "zelk" / "plugins" / "vastrimo");
  }

  // start_until_ready replaces zelk_. After a reset, a second call starts a new program over the
  // same directories, which the restart test relies on.
  void start() { test::start_until_ready(test::bridge_options(dirs_), zelk_); }

  // Waits up to 10s. On failure it records a test failure with the program's stderr and returns an
  // empty object, so callers go on.
  ordered_json request(std::string_view cmd, ordered_json args = ordered_json::object()) {
    auto reply = zelk_->request(cmd, std::move(args), 10s);
    EXPECT_TRUE(reply) << reply.error() << "\n" << zelk_->stderr_text();
    return reply.value_or(ordered_json::object());
  }
  // Returns the reply's "ok" member, or null JSON when it is missing; err does the same for the
  // "err" string.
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
  // Sets how the fixture answers create_from_url. The tests use "hang", "normal", and "fail" with
  // a message.
  void behave(std::string mode, std::string message = "") {
    ok("invoke_plugin_command", {{"pluginId", "vastrimo"},
                                 {"command", "behave"},
                                 {"args", {{"command", "create_from_url"}, {"mode", mode}, {"message", message}}}});
  }

  // The enqueue arguments. Content type and tmdb id form the dedupe key (tmdb 42 gives
  // "vastrimo:movie:42"); the URL does not.
  static ordered_json film(int tmdb_id, std::string url) {
    return {{"pluginId", "vastrimo"},
            {"command", "create_from_url"},
            {"args",
             {{"url", std::move(url)},
              {"opts", {{"content_metadata", {{"contentType", "movie"}, {"tmdbId", tmdb_id}, {"title", "Film"}}}}}}}};
  }

  // The queue events about `id`, as "event:status".
  std::vector<std::string> history(const std::string& id) const {
    std::vector<std::string> out;
    // Rescans every event so far on each call. For example, a queue_item_updated event whose item
    // status is submitting becomes "updated:submitting".
    for (const auto& e : zelk_->events())
      if (e.name.starts_with("download:queue_item_") && e.payload.value("queueItemId", "") == id)
        out.push_back(e.name.substr(std::string("download:queue_item_").size()) + ":" +
                      e.payload["item"]["status"].get<std::string>());
    return out;
  }
  // Polls every 5ms for up to 20s; it returns true once at least count events exist, so more are
  // allowed.
  bool wait_history(const std::string& id, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (history(id).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // value() throws if the temporary directories cannot be made, which fails the fixture before any
  // test runs.
  testing::TempXdgDirs dirs_ = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::BridgeProcess> zelk_;
};

TEST_F(DownloadQueueBridge, EnqueueDedupesSubmitsAndAnswersRefusals) {
  start();
  EXPECT_TRUE(test::wait_for_log(*zelk_, "✅ Download queue worker started"));
  EXPECT_THAT(ok("list_queue_items"), IsEmpty());

  // Held in the plugin, the item stays live while it is enqueued again.
  behave("hang");
  const auto first = ok("enqueue_download", film(42, "magnet:?xt=one"));
  // Same dedupe key, different URL: the live item is returned again, and no second added event is
  // sent (checked below).
  const auto again = ok("enqueue_download", film(42, "magnet:?xt=other-url"));
  const auto id = first["id"].get<std::string>();
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(first["dedupeKey"], "vastrimo:movie:42");
  EXPECT_EQ(first["displayName"], "Film");
  // The hang mode keeps the item in submitting, so two events is the most it reaches.
  ASSERT_TRUE(wait_history(id, 2));
  EXPECT_THAT(history(id), ElementsAre("added:pending", "updated:submitting"));
  EXPECT_EQ(test::event_payloads(*zelk_, "download:queue_item_added").size(), 1u);
  const auto listed = ok("list_queue_items_by_plugin", {{"pluginId", "vastrimo"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "submitting");
  EXPECT_THAT(ok("list_queue_items_by_plugin", {{"pluginId", "nobody"}}), IsEmpty());

  // Cancel frees the hung submission; the item is gone for the commands.
  EXPECT_EQ(ok("cancel_queued_download", {{"id", id}}), nullptr);
  ASSERT_TRUE(wait_history(id, 3));
  EXPECT_EQ(history(id).back(), "cancelled:cancelled");
  // Once cancelled, the item is unknown to both cancel and retry.
  EXPECT_EQ(err("cancel_queued_download", {{"id", id}}), "Queue item not found: " + id);
  EXPECT_EQ(err("retry_queued_download", {{"id", id}}), "Queue item not found: " + id);

  // A plugin answering normally: submitted with the id its reply names, then its own session.
  behave("normal");
  // In normal mode the item goes through added, submitting and submitted.
  const auto next = ok("enqueue_download", film(7, "magnet:?xt=seven"))["id"].get<std::string>();
  ASSERT_TRUE(wait_history(next, 3));
  EXPECT_THAT(history(next), ElementsAre("added:pending", "updated:submitting", "submitted:submitted"));
  const auto submitted = test::event_payloads(*zelk_, "download:queue_item_submitted").at(0)["item"];
  const auto download_id = submitted["submittedDownloadId"].get<std::string>();
  ASSERT_TRUE(zelk_->wait_event("download:session_started", 10s));
  // submittedDownloadId is "vastrimo:" followed by the session id the plugin reports.
  EXPECT_EQ("vastrimo:" + test::event_payloads(*zelk_, "download:session_started").at(0)["sessionId"].get<std::string>(),
            download_id);
  // A submitted item leaves the queue list.
  EXPECT_THAT(ok("list_queue_items"), IsEmpty());

  // A failing plugin: the item waits for its retry, which only a failed item may take.
  behave("fail", "no peers");
  const auto failing = ok("enqueue_download", film(8, "magnet:?xt=eight"))["id"].get<std::string>();
  ASSERT_TRUE(wait_history(failing, 3));
  EXPECT_EQ(history(failing).back(), "updated:retry_scheduled");
  // lastError carries the plugin's message prefixed with "Plugin error: ".
  EXPECT_EQ(ok("list_queue_items")[0]["lastError"], "Plugin error: no peers");
  // The refusal names the current status in its enum spelling, RetryScheduled.
  EXPECT_EQ(err("retry_queued_download", {{"id", failing}}),
            "Queue item '" + failing + "' cannot be retried from status RetryScheduled");
  EXPECT_EQ(ok("cancel_queued_download", {{"id", failing}}), nullptr);

  // Only plugin and command pairs with a registered adapter can be enqueued.
  EXPECT_EQ(err("enqueue_download", {{"pluginId", "zelk-server"}, {"command", "create_from_url"}, {"args", nullptr}}),
            "No download queue adapter registered for plugin 'zelk-server' command 'create_from_url'");
  EXPECT_THAT(err("enqueue_download", {{"command", "create_from_url"}, {"args", nullptr}}),
              HasSubstr("missing required key pluginId"));
  // A numeric id fails argument parsing, and the error names the field.
  EXPECT_THAT(err("retry_queued_download", {{"id", 5}}), HasSubstr("invalid args `id`"));
  EXPECT_THAT(ok("list_queue_items"), IsEmpty());
  // Closing stdin ends the program, which is expected to exit with code 0.
  zelk_->close_stdin();
  auto code = zelk_->wait_exit(30s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << zelk_->stderr_text();
}

// The item is killed while submitting; the next start over the same directories must find it
// again.
TEST_F(DownloadQueueBridge, ItemInFlightWhenKilledIsPendingAtTheNextStartAndClaimedAgain) {
  start();
  behave("hang");
  const auto id = ok("enqueue_download", film(42, "magnet:?xt=killed"))["id"].get<std::string>();
  ASSERT_TRUE(wait_history(id, 2));
  ASSERT_EQ(::kill(zelk_->pid(), SIGKILL), 0);
  // A death by signal yields an error from wait_exit rather than an exit code.
  EXPECT_FALSE(zelk_->wait_exit(30s));  // a death by signal
  // Resetting drops the dead process before start() makes a new one.
  zelk_.reset();

  start();
  EXPECT_TRUE(test::wait_for_log(*zelk_, "🔄 Recovering 1 orphaned in-flight queue item(s) to Pending"));
  // No event announces the recovery; the next one is the new claim, which the fresh plugin accepts.
  ASSERT_TRUE(wait_history(id, 2));
  // zelk_ is new, so history holds only this run's events; there is no added event because the
  // item already existed.
  EXPECT_THAT(history(id), ElementsAre("updated:submitting", "submitted:submitted"));
  const auto submitted = test::event_payloads(*zelk_, "download:queue_item_submitted").at(0)["item"];
  // attempts is still 0, so the submission cut short by the kill was not counted as an attempt.
  EXPECT_EQ(submitted["attempts"], 0);
  zelk_->close_stdin();
  auto code = zelk_->wait_exit(30s);
  ASSERT_TRUE(code) << code.error();
}

}  // namespace
}  // namespace zelk::host
