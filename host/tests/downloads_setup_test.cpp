// The download registry as set-up links it: on downloads.db in the data directory, with the
// event bus as its sink, registered for the commands and for plugin contexts.

#include <atomic>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "downloads/setup.hpp"
#include "events/bus.hpp"
#include "support/plugin_fixtures.hpp"
#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::host {
namespace {

using nlohmann::ordered_json;
using plugin_api::DownloadInfo;
using plugin_api::DownloadStatus;

// Builds the one session record both tests use; only the byte count varies, so records with
// different counts compare unequal while sharing id "s1", and a second report replaces the first.
DownloadInfo session(std::uint64_t bytes) {
  DownloadInfo info;
  info.id = "s1";
  info.plugin_id = "vastrimo";
  info.name = "Movie";
  info.status = DownloadStatus::Downloading;
  info.downloaded_bytes = bytes;
  return info;
}

// Each test starts from a fresh app whose registry is opened in the data directory and linked to a
// new event bus before run() starts the app.
class DownloadsSetup : public test::AppCommandsTest {
 protected:
  void SetUp() override {
    make_app({.worker_threads = 2, .blocking_threads = 2});
    // The directory must exist before the database file inside it can be opened.
    std::filesystem::create_directories(data_dir());
    auto db = open_downloads_database(data_dir());
    ASSERT_TRUE(db) << db.error();
    auto registry = open_registry_for_app(*db);
    ASSERT_TRUE(registry) << registry.error();
    registry_ = *registry;
    bus_ = new_event_bus(app_->handle());
    // Linking happens before run(), so the registry is in the app's state when commands are
    // called.
    link_download_registry(app_->handle(), registry_, bus_);
    run();
  }

  std::shared_ptr<downloads::DownloadRegistry> registry_;
  std::shared_ptr<EventBus> bus_;
};

TEST_F(DownloadsSetup, TheRegistryServesCommandsAndPluginContexts) {
  const auto host = app_->handle().try_state<plugin_runtime::DownloadSessionHost>();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(downloads::as_download_registry(*host), registry_.get());
  // Registering through the plugin-facing host puts the session where list_downloads reads it.
  host->register_session_json(plugin_api::write_download_info(session(5)));
  auto listed = call("list_downloads");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(), "[" + plugin_api::write_download_info(session(5)) + "]");
}

TEST_F(DownloadsSetup, AHostHandlerThatReportsTheSessionAgainReturnsAndBothReportsAreStored) {
  std::atomic<int> progress_seen{0};
  bus_->subscribe_host_handler("download:session_progress",
                               [&](const ordered_json& payload) -> std::expected<void, std::string> {
                                 // fetch_add answers the count before the increment, so only the
                                 // first call reports again; the nested upsert runs this handler a
                                 // second time, giving 2, and that second run does nothing, which
                                 // ends the recursion.
                                 if (progress_seen.fetch_add(1) == 0) {
                                   EXPECT_EQ(payload["info"]["downloadedBytes"], 1000);
                                   registry_->upsert_download_session(session(2000));
                                 }
                                 return {};
                               });
  registry_->upsert_download_session(session(1000));
  // Two deliveries means the nested report was dispatched inside the outer upsert, not queued.
  EXPECT_EQ(progress_seen.load(), 2);
  auto got = call("get_download", {{"id", "s1"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["downloadedBytes"], 2000);

  // The table holds the second report: what the next start reads.
  auto db = downloads::open_downloads_db(data_dir() / "downloads.db");
  ASSERT_TRUE(db) << db.error();
  // A separate registry on a new connection sees only what was written to the file.
  auto reopened = downloads::open_download_registry(*db);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)->get_download_session("s1"), session(2000));
}

}  // namespace
}  // namespace zelk::host
