// The download registry on a real downloads.db: the event rules, the latch, what survives a
// reopen, the plugin-facing texts and reports made at the same time.

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/downloads/db.hpp"
#include "zelk/downloads/registry.hpp"
#include "zelk/testing/log_capture.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::downloads {
namespace {

using nlohmann::ordered_json;
using plugin_api::DownloadStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The event names as the registry sends them; the expected lists below compare against these.
constexpr const char* kStarted = "download:session_started";
constexpr const char* kProgress = "download:session_progress";
constexpr const char* kCompleted = "download:session_completed";
constexpr const char* kFailed = "download:session_failed";

// Records what the registry emits; `on_emit` runs after recording, outside the sink's lock,
// as a host handler would.
class RecordingSink final : public HostEventSink {
 public:
  // One emitted event; its payload is parsed so that tests can read its fields.
  struct Event {
    std::string name;
    ordered_json payload;
  };

  // Records under the lock, then calls on_emit without it, so the callback may use events() or
  // anything else that takes this lock.
  void emit(std::string_view event, std::string_view payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), ordered_json::parse(payload_json)});
    }
    if (on_emit) on_emit(event);
  }
  // Returns an empty any; no test here casts the sink.
  std::any as_any() override { return {}; }

  // Copies under the lock, so readers get a stable list while other threads emit.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  // Tests clear before the report they check, so events of earlier reports are not counted.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // An optional hook, run after each recording with the event name; when empty it does nothing.
  std::function<void(std::string_view)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Sets every compared field, so a test can change one field and see whether Progress follows.
DownloadInfo session(std::string id, DownloadStatus status) {
  DownloadInfo info;
  info.id = std::move(id);
  info.plugin_id = "vastrimo";
  info.name = "Big Buck Bunny";
  info.status = status;
  info.progress_percent = 10.0f;
  info.downloaded_bytes = 1000;
  info.total_bytes = 10000;
  info.download_speed = 50;
  info.average_download_speed = 40;
  info.upload_speed = 5;
  info.eta_seconds = 180;
  info.created_at = 1700000000;
  return info;
}

// Takes the record by value and returns the changed copy, so the record it started from is left as
// it was.
DownloadInfo with(DownloadInfo info, const std::function<void(DownloadInfo&)>& change) {
  change(info);
  return info;
}

// Each test gets its own temporary directory and a connection to downloads.db inside it; every
// registry a test opens shares the one sink.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    reopen_db();
  }

  std::filesystem::path db_path() const { return dir_->path() / "downloads.db"; }

  // Replacing the handle drops this copy of the earlier connection, which closes once no registry
  // or guard holds it.
  void reopen_db() {
    auto db = open_downloads_db(db_path());
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
  }

  // The table of rules needs no file: a database in memory makes its many cases cheap.
  void use_memory_db() {
    // ":memory:" gives a database private to this connection, which lasts as long as the handle
    // does.
    auto db = open_downloads_db(":memory:");
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
  }

  // A registry on the same file, as the next start opens it.
  std::shared_ptr<DownloadRegistry> open(bool with_sink = true) {
    // A failed open is recorded as a test failure and returns nullptr, so callers check the result
    // before use.
    auto opened = open_download_registry(*db_);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return nullptr;
    // Without a sink the registry still stores and latches records but sends nothing.
    if (with_sink) (*opened)->set_registry_event_sink(sink_);
    return *opened;
  }

  // Runs `sql` on the shared connection, as another owner of the file would.
  void exec(const std::string& sql) { lock_downloads_db(*db_).connection().exec(sql); }

  // Reads every column as text, so numbers compare as strings such as "1700000000".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto guard = lock_downloads_db(*db_);
    SQLite::Statement query(guard.connection(), sql);
    std::vector<std::vector<std::string>> out;
    while (query.executeStep()) {
      std::vector<std::string> row;
      for (int i = 0; i < query.getColumnCount(); ++i) row.push_back(query.getColumn(i).getString());
      out.push_back(std::move(row));
    }
    return out;
  }

  std::optional<testing::TempDir> dir_;
  std::optional<DownloadsDb> db_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Each case reports its before records and then its report, and expects the listed events. The
// whole table runs again without a sink and expects none, and the stored record must match the
// report both times.
TEST_F(RegistryTest, EventRulesRowByRow) {
  using S = DownloadStatus;
  // Every case uses id "s", the id that the stored-record check below reads.
  const auto base = [](S status) { return session("s", status); };
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<DownloadInfo> before;  // reports made first; their events are not looked at
    DownloadInfo report;
    std::vector<std::string> expected;
  };
  // Example: "completed again after a restart of the transfer" reports Downloading, then Completed
  // (announced and latched), then Downloading (Progress, since the status changed), then
  // Completed, which the latch silences. "percent by exactly 0.01" stays silent because 0.01f
  // minus 0.0f is not more than the 0.01f bound, and a NaN difference never compares greater.
  const std::vector<Case> cases = {
      {"first queued", {}, base(S::Queued), {kStarted, kProgress}},
      {"first verifying", {}, base(S::Verifying), {kStarted, kProgress}},
      {"first downloading", {}, base(S::Downloading), {kStarted, kProgress}},
      {"first paused", {}, base(S::Paused), {kProgress}},
      {"first completed", {}, base(S::Completed), {}},
      {"first failed", {}, base(S::Failed), {kFailed}},
      {"paused then downloading", {base(S::Paused)}, base(S::Downloading), {kStarted, kProgress}},
      {"failed then downloading", {base(S::Failed)}, base(S::Downloading), {kStarted, kProgress}},
      {"queued then downloading", {base(S::Queued)}, base(S::Downloading), {kProgress}},
      {"verifying then downloading", {base(S::Verifying)}, base(S::Downloading), {kProgress}},
      {"completed then downloading", {base(S::Completed)}, base(S::Downloading), {kProgress}},
      {"downloading unchanged", {base(S::Downloading)}, base(S::Downloading), {}},
      {"downloading then queued", {base(S::Downloading)}, base(S::Queued), {kProgress}},
      {"downloading then paused", {base(S::Downloading)}, base(S::Paused), {kProgress}},
      {"paused unchanged", {base(S::Paused)}, base(S::Paused), {}},
      {"verifying unchanged", {base(S::Verifying)}, base(S::Verifying), {}},
      {"downloading then completed", {base(S::Downloading)}, base(S::Completed), {kCompleted}},
      {"completed twice", {base(S::Completed)}, base(S::Completed), {}},
      {"completed again after a restart of the transfer",
       {base(S::Downloading), base(S::Completed), base(S::Downloading)},
       base(S::Completed),
       {}},
      {"first completed latches", {base(S::Completed), base(S::Downloading)}, base(S::Completed), {}},
      {"downloading then failed", {base(S::Downloading)}, base(S::Failed), {kFailed}},
      {"failed twice", {base(S::Failed)}, base(S::Failed), {}},
      {"completed then failed", {base(S::Completed)}, base(S::Failed), {kFailed}},
      // "Changed": the compared fields, one at a time.
      {"bytes", {base(S::Downloading)}, with(base(S::Downloading), [](auto& i) { i.downloaded_bytes += 1; }),
       {kProgress}},
      {"download speed", {base(S::Downloading)}, with(base(S::Downloading), [](auto& i) { i.download_speed = 0; }),
       {kProgress}},
      {"average speed", {base(S::Downloading)},
       with(base(S::Downloading), [](auto& i) { i.average_download_speed = 41; }), {kProgress}},
      {"upload speed", {base(S::Downloading)}, with(base(S::Downloading), [](auto& i) { i.upload_speed = 6; }),
       {kProgress}},
      {"name only", {base(S::Downloading)}, with(base(S::Downloading), [](auto& i) { i.name = "Other"; }), {}},
      {"total bytes only", {base(S::Downloading)},
       with(base(S::Downloading), [](auto& i) { i.total_bytes.reset(); }), {}},
      {"created at only", {base(S::Downloading)}, with(base(S::Downloading), [](auto& i) { i.created_at = 1; }),
       {}},
      {"custom data only", {base(S::Downloading)},
       with(base(S::Downloading), [](auto& i) { i.custom_data = ordered_json{{"k", 1}}; }), {}},
      {"plugin id only", {base(S::Downloading)}, with(base(S::Downloading), [](auto& i) { i.plugin_id = "x"; }),
       {}},
      // Percentage: more than 0.01 apart in 32-bit floats.
      {"percent by exactly 0.01", {with(base(S::Downloading), [](auto& i) { i.progress_percent = 0.0f; })},
       with(base(S::Downloading), [](auto& i) { i.progress_percent = 0.01f; }), {}},
      {"percent by 0.011", {with(base(S::Downloading), [](auto& i) { i.progress_percent = 0.0f; })},
       with(base(S::Downloading), [](auto& i) { i.progress_percent = 0.011f; }), {kProgress}},
      {"percent back by 0.011", {with(base(S::Downloading), [](auto& i) { i.progress_percent = 0.011f; })},
       with(base(S::Downloading), [](auto& i) { i.progress_percent = 0.0f; }), {kProgress}},
      {"percent 50 to 50.005", {with(base(S::Downloading), [](auto& i) { i.progress_percent = 50.0f; })},
       with(base(S::Downloading), [](auto& i) { i.progress_percent = 50.005f; }), {}},
      {"percent not a number", {base(S::Downloading)},
       with(base(S::Downloading), [&](auto& i) { i.progress_percent = nan; }), {}},
      // Remaining time: absent and present differ; two absent values are equal.
      {"eta absent to 0", {with(base(S::Downloading), [](auto& i) { i.eta_seconds.reset(); })},
       with(base(S::Downloading), [](auto& i) { i.eta_seconds = 0; }), {kProgress}},
      {"eta 0 to absent", {with(base(S::Downloading), [](auto& i) { i.eta_seconds = 0; })},
       with(base(S::Downloading), [](auto& i) { i.eta_seconds.reset(); }), {kProgress}},
      {"eta absent twice", {with(base(S::Downloading), [](auto& i) { i.eta_seconds.reset(); })},
       with(base(S::Downloading), [](auto& i) { i.eta_seconds.reset(); }), {}},
      {"eta 0 twice", {with(base(S::Downloading), [](auto& i) { i.eta_seconds = 0; })},
       with(base(S::Downloading), [](auto& i) { i.eta_seconds = 0; }), {}},
      {"eta 180 to 179", {base(S::Downloading)}, with(base(S::Downloading), [](auto& i) { i.eta_seconds = 179; }),
       {kProgress}},
  };

  // All cases share one in-memory connection, so each case costs no file work.
  use_memory_db();
  for (const bool with_sink : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_sink ? " (sink)" : " (no sink)"));
      // Each case starts from empty tables, and the registry opened next recreates them and starts
      // with empty memory.
      exec("DROP TABLE IF EXISTS download_sessions; DROP TABLE IF EXISTS download_complete_latch");
      auto registry = open(with_sink);
      ASSERT_NE(registry, nullptr);
      for (const auto& before : c.before) registry->upsert_download_session(before);
      // Clears the events of the before reports so that only the checked report's events remain.
      sink_->clear();
      registry->upsert_download_session(c.report);
      EXPECT_EQ(sink_->names(), with_sink ? c.expected : std::vector<std::string>{});
      // Stored either way.
      const auto stored = registry->get_download_session("s");
      ASSERT_TRUE(stored);
      // Compared through the JSON text, so every written field must match.
      EXPECT_EQ(plugin_api::write_download_info(*stored), plugin_api::write_download_info(c.report));
    }
  }
}

// Every event of one report carries the four payload keys with sessionId first, the record as
// to_json_value writes it, and a timestamp in seconds between the moments before and after the
// report.
TEST_F(RegistryTest, EachEventCarriesItsOwnPayloadOfTheStoredRecord) {
  auto registry = open();
  const auto before = std::chrono::system_clock::now();
  const auto info = session("a", DownloadStatus::Downloading);
  registry->upsert_download_session(info);
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 2u);
  // Both bounds are truncated to seconds, so they hold at any sub-second timing.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto then = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch());
  for (const auto& event : events) {
    const auto& payload = event.payload;
    ASSERT_EQ(payload.size(), 4u);
    EXPECT_EQ(payload.begin().key(), "sessionId");
    EXPECT_EQ(payload["sessionId"], "a");
    EXPECT_EQ(payload["pluginId"], "vastrimo");
    EXPECT_EQ(payload["info"].dump(), plugin_api::to_json_value(info).dump());
    EXPECT_GE(payload["timestamp"].get<std::int64_t>(), then.count());
    EXPECT_LE(payload["timestamp"].get<std::int64_t>(), now.count());
  }
}

// Trace: without a sink, Downloading then Completed send nothing but latch. With the sink,
// Completed gives nothing (same status), Downloading gives Progress, and the final Completed is
// silenced by the latch. The latch row exists once.
TEST_F(RegistryTest, WithoutASinkCompletionsStillLatch) {
  auto registry = open(false);
  registry->upsert_download_session(session("a", DownloadStatus::Downloading));
  registry->upsert_download_session(session("a", DownloadStatus::Completed));
  registry->set_registry_event_sink(sink_);
  registry->upsert_download_session(session("a", DownloadStatus::Completed));
  registry->upsert_download_session(session("a", DownloadStatus::Downloading));
  registry->upsert_download_session(session("a", DownloadStatus::Completed));
  EXPECT_THAT(sink_->names(), ElementsAre(kProgress));
  EXPECT_THAT(rows("SELECT id FROM download_complete_latch"), ElementsAre(ElementsAre("a")));
}

// SQLite keeps each table's text without the IF NOT EXISTS words or the trailing semicolon, but
// with the line feeds and indents of the source.
TEST_F(RegistryTest, FreshFileHoldsBothTablesWithTheirSchemaText) {
  (void)open();
  EXPECT_THAT(rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre(ElementsAre("download_complete_latch", "CREATE TABLE download_complete_latch (\n"
                                                                 "                id TEXT PRIMARY KEY\n"
                                                                 "            )"),
                          ElementsAre("download_sessions", "CREATE TABLE download_sessions (\n"
                                                           "                id         TEXT PRIMARY KEY,\n"
                                                           "                plugin_id  TEXT NOT NULL,\n"
                                                           "                info_json  TEXT NOT NULL,\n"
                                                           "                created_at INTEGER NOT NULL\n"
                                                           "            )")));
}

// The second write changes the plugin id and the record, but its later created_at is ignored, so
// the row keeps 1700000000.
TEST_F(RegistryTest, RowsKeepTheFirstCreatedAtAndTheLatestRecord) {
  auto registry = open();
  registry->upsert_download_session(session("a", DownloadStatus::Downloading));
  auto later = with(session("a", DownloadStatus::Paused), [](auto& i) {
    i.created_at = 1800000000;
    i.plugin_id = "other";
  });
  registry->upsert_download_session(later);
  EXPECT_THAT(rows("SELECT id, plugin_id, info_json, created_at FROM download_sessions"),
              ElementsAre(ElementsAre("a", "other", plugin_api::write_download_info(later), "1700000000")));
}

// Leaves three sessions: done (stored Completed, latch row), again (latch row, stored Downloading)
// and running. Deleting the latch row of done afterwards tests each source of the latch alone
// after the reopen.
TEST_F(RegistryTest, AReopenedRegistryKeepsSessionsAndWhatWasLatched) {
  {
    auto registry = open();
    registry->upsert_download_session(session("done", DownloadStatus::Downloading));
    registry->upsert_download_session(session("done", DownloadStatus::Completed));
    // Latched by its latch row only: it is downloading again when the process ends.
    registry->upsert_download_session(session("again", DownloadStatus::Downloading));
    registry->upsert_download_session(session("again", DownloadStatus::Completed));
    registry->upsert_download_session(session("again", DownloadStatus::Downloading));
    registry->upsert_download_session(session("running", DownloadStatus::Downloading));
  }
  // Latched by its stored status only.
  exec("DELETE FROM download_complete_latch WHERE id = 'done'");
  // A new connection, as after a restart; the registry from the block above is already destroyed.
  reopen_db();
  sink_->clear();
  auto registry = open();
  EXPECT_EQ(registry->list_download_sessions().size(), 3u);
  EXPECT_EQ(registry->get_download_session("running"), session("running", DownloadStatus::Downloading));

  // Both reports are silent: done because of its stored Completed status, again because of its
  // latch row. running has neither, so its completion is announced.
  registry->upsert_download_session(session("done", DownloadStatus::Completed));
  registry->upsert_download_session(session("again", DownloadStatus::Completed));
  EXPECT_THAT(sink_->names(), IsEmpty());
  registry->upsert_download_session(session("running", DownloadStatus::Completed));
  EXPECT_THAT(sink_->names(), ElementsAre(kCompleted));
}

// Four rows: a good one, cut-off JSON, JSON without required fields, and one whose id is a blob.
// Only the good row loads, the two corrupt rows each log a warning, the blob row is skipped
// silently, and all four rows stay in the table.
TEST_F(RegistryTest, CorruptRowsAreSkippedKeptAndLeftOutOfTheCount) {
  (void)open();
  const auto good = plugin_api::write_download_info(session("good", DownloadStatus::Downloading));
  exec("INSERT INTO download_sessions VALUES ('good', 'vastrimo', '" + good + "', 1)");
  exec("INSERT INTO download_sessions VALUES ('bad', 'vastrimo', '{\"id\":\"bad\"', 1)");
  exec("INSERT INTO download_sessions VALUES ('no-status', 'vastrimo', '{\"id\":\"x\"}', 1)");
  // Not text: skipped without a word.
  exec("INSERT INTO download_sessions VALUES (X'6869', 'vastrimo', '" + good + "', 1)");

  core::logger(core::target("downloads::registry"))->flush();
  // Attached to the registry's logger before the open, so the open's warnings and its info line
  // are captured.
  testing::LogCapture logs(testing::LogCapture::Scope::default_logger);
  logs.attach(core::logger(core::target("downloads::registry")));
  auto registry = open();
  EXPECT_TRUE(logs.contains("⚠️ Skipping corrupt session row 'bad': EOF while parsing an object"));
  EXPECT_TRUE(logs.contains("⚠️ Skipping corrupt session row 'no-status': missing field `pluginId`"));
  EXPECT_TRUE(logs.contains("📦 DownloadRegistry opened — 1 session(s) restored from disk"));
  // Exactly the two corrupt-row warnings; the blob row adds none.
  EXPECT_EQ(logs.count(spdlog::level::warn), 2u);
  ASSERT_EQ(registry->list_download_sessions().size(), 1u);
  EXPECT_EQ(registry->list_download_sessions()[0].id, "good");
  // The skipped rows are not deleted by the open.
  EXPECT_EQ(rows("SELECT count(*) FROM download_sessions"), (std::vector<std::vector<std::string>>{{"4"}}));

  // The next report of that id overwrites the row.
  registry->upsert_download_session(session("bad", DownloadStatus::Downloading));
  // The upsert's conflict clause replaces the corrupt JSON with the new record's text.
  EXPECT_EQ(rows("SELECT info_json FROM download_sessions WHERE id = 'bad'")[0][0],
            plugin_api::write_download_info(session("bad", DownloadStatus::Downloading)));
}

// Removing a completed session clears its row and its latch; removing an unknown id does nothing.
TEST_F(RegistryTest, RemovalForgetsRowLatchAndMemory) {
  auto registry = open();
  registry->upsert_download_session(session("a", DownloadStatus::Downloading));
  registry->upsert_download_session(session("a", DownloadStatus::Completed));
  registry->upsert_download_session(session("b", DownloadStatus::Downloading));
  registry->remove_download_session("a");
  registry->remove_download_session("unknown");
  EXPECT_FALSE(registry->get_download_session("a"));
  EXPECT_THAT(rows("SELECT id FROM download_sessions"), ElementsAre(ElementsAre("b")));
  EXPECT_THAT(rows("SELECT id FROM download_complete_latch"), IsEmpty());

  // Reported again, it starts over.
  sink_->clear();
  registry->upsert_download_session(session("a", DownloadStatus::Downloading));
  registry->upsert_download_session(session("a", DownloadStatus::Completed));
  // With the record and the latch gone, the next reports count as new: Started and Progress, then
  // the completion is announced again.
  EXPECT_THAT(sink_->names(), ElementsAre(kStarted, kProgress, kCompleted));
}

// Plugin ids match exactly, so a different letter case and a prefix both match nothing. An empty
// registry lists "[]", and the concrete registry is recovered from its plugin view.
TEST_F(RegistryTest, QueriesCopyAndFilterByExactPluginId) {
  auto registry = open();
  EXPECT_EQ(registry->list_sessions_json(), "[]");
  registry->upsert_download_session(session("a", DownloadStatus::Downloading));
  registry->upsert_download_session(
      with(session("b", DownloadStatus::Paused), [](auto& i) { i.plugin_id = "Vastrimo"; }));
  EXPECT_EQ(registry->list_download_sessions().size(), 2u);
  EXPECT_EQ(registry->list_sessions_by_plugin_json("vastrimo"),
            "[" + plugin_api::write_download_info(session("a", DownloadStatus::Downloading)) + "]");
  EXPECT_EQ(registry->list_sessions_by_plugin_json("vastrim"), "[]");
  EXPECT_FALSE(registry->get_download_session("c"));
  EXPECT_EQ(as_download_registry(*registry), registry.get());
}

// Both entries reject four texts: one missing its status, one with a wrong field type, one with
// text after the record, and an empty string. Nothing is stored or sent.
TEST_F(RegistryTest, PluginTextsThatAreNoRecordAreDropped) {
  auto registry = open();
  const auto valid = plugin_api::write_download_info(session("a", DownloadStatus::Downloading));
  ordered_json no_status = ordered_json::parse(valid);
  no_status.erase("status");
  ordered_json wrong_type = ordered_json::parse(valid);
  wrong_type["downloadedBytes"] = "many";

  testing::LogCapture logs(testing::LogCapture::Scope::default_logger);
  logs.attach(core::logger(core::target("downloads::registry")));
  for (const auto& text : {no_status.dump(), wrong_type.dump(), valid + " x", std::string("")}) {
    SCOPED_TRACE(text);
    logs.clear();
    registry->register_session_json(text);
    EXPECT_TRUE(logs.contains("📥 Ignoring invalid DownloadInfo JSON on register_session"));
    registry->update_session_json(text);
    EXPECT_TRUE(logs.contains("📥 Ignoring invalid DownloadInfo JSON on update_session"));
  }
  EXPECT_THAT(registry->list_download_sessions(), IsEmpty());
  EXPECT_THAT(sink_->names(), IsEmpty());

  // An update of an unknown id creates it; white space after the record is fine.
  registry->update_session_json(valid + " \n");
  // The update of the unknown id above created it with Started and Progress; this Paused report
  // changes the status and adds one Progress.
  registry->register_session_json(plugin_api::write_download_info(session("a", DownloadStatus::Paused)));
  EXPECT_THAT(sink_->names(), ElementsAre(kStarted, kProgress, kProgress));
  EXPECT_EQ(registry->get_download_session("a")->status, DownloadStatus::Paused);
}

// Trace: the first report sends Started, then Progress, and the handler for that Progress reports
// 2000 bytes. The nested upsert takes the released database lock, stores its record and queues its
// Progress, then returns because the outer call is still sending. The outer loop then sends that
// event third.
TEST_F(RegistryTest, AHandlerThatReportsAgainReturnsAndBothReportsAreStored) {
  auto registry = open();
  // call_once stops the handler from answering its own nested Progress event.
  std::once_flag once;
  sink_->on_emit = [&](std::string_view event) {
    if (event != kProgress) return;
    std::call_once(once, [&] {
      registry->upsert_download_session(
          with(session("a", DownloadStatus::Downloading), [](auto& i) { i.downloaded_bytes = 2000; }));
      // The report is in before the handler returns.
      EXPECT_EQ(registry->get_download_session("a")->downloaded_bytes, 2000u);
    });
  };
  registry->upsert_download_session(session("a", DownloadStatus::Downloading));
  // The handler's events follow the ones it answered to.
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, kStarted);
  EXPECT_EQ(events[1].payload["info"]["downloadedBytes"], 1000);
  EXPECT_EQ(events[2].name, kProgress);
  EXPECT_EQ(events[2].payload["info"]["downloadedBytes"], 2000);
  // The row holds the nested report, which was the last one written.
  EXPECT_THAT(rows("SELECT json_extract(info_json, '$.downloadedBytes') FROM download_sessions"),
              ElementsAre(ElementsAre("2000")));
}

// Twenty sessions, each completed by eight threads that a barrier releases together. Because the
// latch is read and written under the database lock, exactly one of each eight announces, giving
// 20 Completed events in all.
TEST_F(RegistryTest, SimultaneousCompletionsOfOneSessionAnnounceItOnce) {
  auto registry = open();
  constexpr int kSessions = 20;
  constexpr int kThreads = 8;
  for (int s = 0; s < kSessions; ++s)
    registry->upsert_download_session(session("s" + std::to_string(s), DownloadStatus::Downloading));
  sink_->clear();
  for (int s = 0; s < kSessions; ++s) {
    // Declared before the threads, so it outlives them: the jthreads join when the vector is
    // destroyed at the end of each round.
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, s] {
        start.arrive_and_wait();
        registry->upsert_download_session(session("s" + std::to_string(s), DownloadStatus::Completed));
      });
    }
  }
  const auto names = sink_->names();
  // Matching totals also show that no Progress or other event was sent.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kSessions));
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(kCompleted)), kSessions);
}

}  // namespace
}  // namespace zelk::downloads
