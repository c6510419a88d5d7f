// The file install and the hot load through the real program: packages built
// by the test from the fixture plugins, the test acting as the interface that
// acknowledges each new plugin surface.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "../../libs/zelk-plugin-packaging/tests/support/package_fixture.hpp"
#include "support/plugin_fixtures.hpp"
#include "zelk/plugin_packaging/verification.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::host::test {
namespace {

using Json = nlohmann::ordered_json;
namespace zip = plugin_packaging::testing;
using namespace std::chrono_literals;

// Builds the manifest text for a fixed plugin id. The default platform is one that installs here;
// another value such as windows-x64 triggers platform-mismatch.
std::string manifest(std::string_view version, std::string_view platform = "linux-x64") {
  return Json{{"id", "fixture-recover"}, {"name", "Recover"}, {"version", version}, {"platform", platform},
              {"binary", {{"name", "plugin.so"}}}, {"min_app_version", "1.0.0"}, {"plugin_api_version", 6}}
      .dump();
}

// Each test starts the program in fresh temporary XDG folders, while a background thread plays the
// interface that acknowledges new plugin surfaces.
class InstallBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs);
    dirs_ = std::make_unique<testing::TempXdgDirs>(std::move(*dirs));
    // start_until_ready fills zelk_, which the interface thread started on the next line reads.
    start_until_ready(bridge_options(*dirs_), zelk_);
    interface_ = std::thread([this] { acknowledge_surfaces(); });
  }
  void TearDown() override {
    // stop_ is atomic because the interface thread polls it; the thread is joined before the
    // members it uses are destroyed.
    stop_ = true;
    if (interface_.joinable()) interface_.join();
  }

  // The interface: every new surface announced with a transaction id is acknowledged.
  void acknowledge_surfaces() {
    // The same event can still be seen on later polls, so each transaction id is acknowledged only
    // once.
    std::set<std::string> done;
    while (!stop_) {
      for (const auto& payload : event_payloads(*zelk_, "plugin:reloaded")) {
        // Payloads without a string tx_id belong to no update transaction and need no
        // acknowledgement.
        if (!payload["tx_id"].is_string() || !done.insert(payload["tx_id"].get<std::string>()).second) continue;
        (void)zelk_->request("report_surface_activation",
                             {{"report", {{"txId", payload["tx_id"]}, {"pluginId", payload["plugin_id"]}, {"ok", true}}}});
      }
      // Polls every 5 ms until TearDown sets stop_.
      std::this_thread::sleep_for(5ms);
    }
  }

  // Writes a stored archive with the manifest and the library under cache_home/name; the caller
  // picks the extension, which lets tests build refused names.
  fs::path package(const std::string& name, const char* library, std::string_view version,
                   std::string_view platform = "linux-x64") {
    const auto path = dirs_->cache_home() / name;
    EXPECT_TRUE(zip::write_zip(path, {zip::stored("manifest.json", manifest(version, platform)),
                                      zip::stored("plugin.so", read_text(library))}));
    return path;
  }
  Json install(std::string_view cmd, const fs::path& path, bool approved = false) {
    // Allows 60 s for the install, which includes waiting for the surface acknowledgement.
    auto reply = zelk_->request(cmd, {{"pluginPath", path.string()}, {"approvedPermissions", approved}}, 60s);
    EXPECT_TRUE(reply) << reply.error();
    // Gives an empty Json on a failed request, after the failure has already been recorded by the
    // expectation above.
    return reply.value_or(Json());
  }
  Json version() {
    // Calls the plugin's own version command, whose ok value shows which build is loaded.
    return zelk_->request("invoke_plugin_command", {{"pluginId", "fixture-recover"}, {"command", "version"}, {"args", nullptr}})
        .value_or(Json());
  }

  std::unique_ptr<testing::TempXdgDirs> dirs_;
  std::unique_ptr<testing::BridgeProcess> zelk_;
  std::atomic<bool> stop_{false};
  std::thread interface_;
};

TEST_F(InstallBridgeTest, FileInstallRepliesNullAndHotLoadTheIdAndThePackageStays) {
  const auto first = package("recover-1.zip", fixtures::fixture_recover_v1, "1.0.0");
  const auto reply = install("install_plugin_from_path", first);
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // A file install replies ok with null, while a hot load replies with the plugin id.
  EXPECT_EQ(reply["ok"], nullptr);
  EXPECT_EQ(version()["ok"], "1.0.0");

  const auto second = package("recover-2.zpk", fixtures::fixture_recover_v2, "2.0.0");
  const auto hot = install("hotload_plugin", second);
  ASSERT_TRUE(hot.contains("ok")) << hot.dump();
  EXPECT_EQ(hot["ok"], "fixture-recover");
  EXPECT_EQ(version()["ok"], "2.0.0");
  // Installing never removes the source packages.
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));

  const auto journal = zelk_->request("list_plugin_update_journal").value_or(Json());
  // One journal entry for the first install and one for the update, with the update's fromVersion
  // set to 1.0.0.
  ASSERT_EQ(journal["ok"].size(), 2u) << journal.dump();
  EXPECT_EQ(journal["ok"][0]["toVersion"], "1.0.0");
  EXPECT_EQ(journal["ok"][1]["outcome"], "applied");
  EXPECT_EQ(journal["ok"][1]["fromVersion"], "1.0.0");
}

TEST_F(InstallBridgeTest, MarketplaceInstallStreamsThePackageAndCancelStopsADownload) {
  // A signed package: the digest leaves signature.json out, so it is taken first.
  const auto unsigned_path = package("market.zpk", fixtures::fixture_recover_v1, "1.0.0");
  // The digest is taken before signature.json is added, so it still matches the signed archive
  // built next.
  const auto digest = plugin_packaging::hash_plugin_package(unsigned_path);
  ASSERT_TRUE(digest) << digest.error();
  const std::string bytes =
      zip::zip_bytes({zip::stored("manifest.json", manifest("1.0.0")),
                      zip::stored("plugin.so", read_text(fixtures::fixture_recover_v1)),
                      zip::stored("signature.json", Json{{"algorithm", "sha256"}, {"hash", *digest}}.dump())});
  auto server = testing::LoopbackHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->route("GET", "/market.zpk", [&](const testing::HttpRequest&) {
    testing::HttpResponse response;
    response.body = bytes;
    return response;
  });
  (*server)->route("GET", "/slow.zpk", [&](const testing::HttpRequest&) {
    testing::HttpResponse response;
    // After the first 1000 bytes the second chunk waits 30 s, so the download is still running
    // when the cancel comes.
    response.chunks = {bytes.substr(0, 1000), bytes.substr(1000)};
    response.chunk_interval = 30s;
    return response;
  });

  // The route matches /market.zpk even with the ?v=1 query added to the URL.
  auto reply = zelk_->request("download_and_install_plugin",
                              {{"downloadUrl", (*server)->url() + "/market.zpk?v=1"},
                               {"approvedPermissions", false},
                               {"expectedSha256", *digest}},
                              60s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], "fixture-recover") << reply->dump();
  EXPECT_EQ(version()["ok"], "1.0.0");
  const auto progress = event_payloads(*zelk_, "plugin:download_progress");
  ASSERT_FALSE(progress.empty());
  // The last progress event reports the full archive size as both downloaded and total.
  EXPECT_EQ(progress.back(), (Json{{"downloaded", bytes.size()}, {"total", bytes.size()}}));
  // The downloaded archive does not stay in the staging folder once the install finishes.
  EXPECT_TRUE(fs::is_empty(dirs_->runtime_dir() / "zelk" / "zelk-plugins"));
  const auto journal = zelk_->request("list_plugin_update_journal").value_or(Json());
  ASSERT_EQ(journal["ok"].size(), 1u) << journal.dump();

  // A download stuck after its first chunk ends as cancelled once the interface cancels it.
  auto pending = std::async(std::launch::async, [&] {
    return zelk_->request("download_and_install_plugin",
                          {{"downloadUrl", (*server)->url() + "/slow.zpk"}, {"approvedPermissions", false}}, 60s);
  });
  // Cancelling only starts once the server has seen the slow request.
  ASSERT_TRUE((*server)->wait_for_request([](const testing::HttpRequest& r) { return r.path() == "/slow.zpk"; }, 10s));
  bool cancelled = false;
  // Up to 500 tries 10 ms apart: cancel_plugin_download answers false until the download has taken
  // the slot.
  for (int i = 0; i < 500 && !cancelled; ++i) {
    cancelled = zelk_->request("cancel_plugin_download").value_or(Json())["ok"] == true;
    if (!cancelled) std::this_thread::sleep_for(10ms);  // until the download holds the slot
  }
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto stopped = pending.get();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(stopped->contains("err")) << stopped->dump();
  // The err value is a JSON text, parsed here to read its code.
  EXPECT_EQ(Json::parse((*stopped)["err"].get<std::string>())["code"], "cancelled");
  // With no download running, cancel answers false.
  EXPECT_EQ(zelk_->request("cancel_plugin_download").value_or(Json())["ok"], false);
  EXPECT_TRUE(fs::is_empty(dirs_->runtime_dir() / "zelk" / "zelk-plugins"));
}

TEST_F(InstallBridgeTest, MarketplaceUpdateAsksForNewPermissionsThenInstallsOnceApproved) {
  // Hashes the manifest and library first, then appends signature.json holding that digest.
  auto signed_package = [&](const char* library, std::string_view version, const Json& permissions) {
    auto text = Json::parse(manifest(version));
    text["permissions"] = permissions;
    std::vector<zip::RawEntry> entries{zip::stored("manifest.json", text.dump()),
                                       zip::stored("plugin.so", read_text(library))};
    const auto scratch = dirs_->cache_home() / "scratch.zpk";
    EXPECT_TRUE(zip::write_zip(scratch, entries));
    const auto digest = plugin_packaging::hash_plugin_package(scratch).value();
    entries.push_back(zip::stored("signature.json", Json{{"algorithm", "sha256"}, {"hash", digest}}.dump()));
    return zip::zip_bytes(entries);
  };
  const auto v1 = signed_package(fixtures::fixture_recover_v1, "1.0.0", Json::array());
  const auto v2 = signed_package(fixtures::fixture_recover_v2, "2.0.0", Json::array({"net"}));
  auto server = testing::LoopbackHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  // Each handler captures a pointer to v1 or v2, which outlive the server's use in this test.
  for (const auto& [path, bytes] : {std::pair{"/v1.zpk", &v1}, std::pair{"/v2.zpk", &v2}}) {
    (*server)->route("GET", path, [bytes](const testing::HttpRequest&) {
      testing::HttpResponse response;
      response.body = *bytes;
      return response;
    });
  }
  auto install_from = [&](const char* path, bool approved) {
    auto reply = zelk_->request(
        "download_and_install_plugin",
        {{"downloadUrl", (*server)->url() + path}, {"approvedPermissions", approved}}, 60s);
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(Json());
  };
  ASSERT_EQ(install_from("/v1.zpk", false)["ok"], "fixture-recover");
  // An update that adds a permission without approval is refused, and only the added permission is
  // listed.
  const auto asked = install_from("/v2.zpk", false);
  ASSERT_TRUE(asked.contains("err")) << asked.dump();
  const auto error = Json::parse(asked["err"].get<std::string>());
  EXPECT_EQ(error["code"], "permission-approval-required") << error.dump();
  EXPECT_EQ(error["new_permissions"], Json::array({"net"})) << error.dump();
  // The refused update leaves version 1.0.0 loaded.
  EXPECT_EQ(version()["ok"], "1.0.0");
  EXPECT_EQ(install_from("/v2.zpk", true)["ok"], "fixture-recover");
  EXPECT_EQ(version()["ok"], "2.0.0");
  EXPECT_TRUE(fs::is_empty(dirs_->runtime_dir() / "zelk" / "zelk-plugins"));
}

TEST_F(InstallBridgeTest, RefusalsComeBeforeAnythingIsInstalled) {
  const auto good = package("recover.zpk", fixtures::fixture_recover_v1, "1.0.0");
  // The extension check is case-sensitive and needs a name before .zpk; both commands refuse each
  // of these names the same way.
  for (const std::string name : {"recover.ZPK", "recover.Zpk", ".zpk", "recover"}) {
    const auto copy = dirs_->cache_home() / name;
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    for (const auto* cmd : {"install_plugin_from_path", "hotload_plugin"})
      EXPECT_EQ(install(cmd, copy)["err"], "Only .zpk packages are supported for installation") << name;
  }
  // The plugins folder stays in place after the refusals.
  EXPECT_TRUE(fs::is_directory(dirs_->data_home() / "zelk" / "plugins"));

  // A package built for another platform is refused by the hot load, and the error reports the
  // package's platform.
  const auto foreign = package("foreign.zpk", fixtures::fixture_recover_v1, "1.0.0", "windows-x64");
  const auto mismatch = install("hotload_plugin", foreign);
  ASSERT_TRUE(mismatch.contains("err")) << mismatch.dump();
  const auto error = Json::parse(mismatch["err"].get<std::string>());
  EXPECT_EQ(error["code"], "platform-mismatch");
  EXPECT_EQ(error["plugin_platform"], "windows-x64");

  const auto missing = install("install_plugin_from_path", dirs_->cache_home() / "absent.zpk");
  // rfind(..., 0) equal to 0 checks the prefix only, since the rest of the text comes from the
  // file system.
  EXPECT_EQ(missing["err"].get<std::string>().rfind("Failed to open .zpk file: ", 0), 0u) << missing.dump();

  // A null approvedPermissions is not a bool, so the request ends in err.
  auto no_flag = zelk_->request("install_plugin_from_path", {{"pluginPath", good.string()}, {"approvedPermissions", nullptr}});
  ASSERT_TRUE(no_flag);
  EXPECT_TRUE(no_flag->contains("err")) << no_flag->dump();
  // An empty journal shows that no refusal started an update transaction.
  EXPECT_EQ(zelk_->request("list_plugin_update_journal").value_or(Json())["ok"], Json::array()) << "nothing ran";
}

TEST_F(InstallBridgeTest, StagedFilesAreSavedAndDeletedOnlyInsideTheStagingFolder) {
  // The directory parts in fileName, written with both slash kinds, are dropped: the saved name
  // sits directly in staging and ends with -demo.zpk.
  const auto saved = zelk_->request("save_temp_plugin_file", {{"fileName", "some/dir\\demo.zpk"}, {"fileData", {1, 2, 255}}});
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : saved.error());
  const fs::path path = (*saved)["ok"].get<std::string>();
  const auto staging = dirs_->runtime_dir() / "zelk" / "zelk-plugins";
  EXPECT_EQ(path.parent_path(), staging);
  EXPECT_TRUE(path.filename().string().ends_with("-demo.zpk")) << path;
  // The byte values 1, 2 and 255 are written raw.
  EXPECT_EQ(read_text(path), std::string("\x01\x02\xff", 3));
  // The staging folder's parent is limited to its owner.
  EXPECT_EQ(fs::status(staging.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto outside = dirs_->cache_home() / "keep.zpk";
  write_text(outside, "x");
  fs::create_directory_symlink(dirs_->cache_home(), staging / "linked");
  // Each refused path: a file outside staging, a path that leaves and re-enters through .., a path
  // through a symlink out of staging, and the staging folder itself.
  for (const auto& refused : {outside, staging / ".." / "zelk-plugins" / path.filename(), staging / "linked" / "keep.zpk",
                              staging}) {
    const auto reply = zelk_->request("delete_temp_plugin_file", {{"filePath", refused.string()}});
    // The error quotes the path exactly as it was given.
    EXPECT_EQ(reply.value_or(Json())["err"], "Refusing to delete '" + refused.string() +
                                                 "': path is outside the zelk-plugins temp directory");
  }
  // None of the refused deletes touched the file outside staging.
  EXPECT_TRUE(fs::exists(outside));

  EXPECT_EQ(zelk_->request("delete_temp_plugin_file", {{"filePath", path.string()}}).value_or(Json())["ok"], nullptr);
  EXPECT_FALSE(fs::exists(path));
  // A second delete of the same file still replies null.
  EXPECT_EQ(zelk_->request("delete_temp_plugin_file", {{"filePath", path.string()}}).value_or(Json())["ok"], nullptr)
      << "an absent file is no error";
  // 256 does not fit in a byte, so the save is refused.
  const auto bad = zelk_->request("save_temp_plugin_file", {{"fileName", "x.zpk"}, {"fileData", {256}}});
  EXPECT_TRUE(bad && bad->contains("err")) << (bad ? bad->dump() : bad.error());
}

TEST_F(InstallBridgeTest, PackagesArePreviewedExtractedAndVerifiedWithoutInstalling) {
  // This package is for another platform and is named .zip, yet preview, extraction and
  // verification below still read it.
  const auto unsigned_zip = package("plain.zip", fixtures::fixture_recover_v1, "1.0.0", "windows-x64");
  const auto digest = plugin_packaging::hash_plugin_package(unsigned_zip);
  ASSERT_TRUE(digest) << digest.error();
  const auto signed_zpk = dirs_->cache_home() / "signed.zpk";
  ASSERT_TRUE(zip::write_zip(signed_zpk, {zip::stored("manifest.json", manifest("1.0.0", "windows-x64")),
                                          zip::stored("plugin.so", read_text(fixtures::fixture_recover_v1)),
                                          zip::stored("signature.json", Json{{"algorithm", "sha256"}, {"hash", *digest}}.dump())}));
  // Carries a hash that does not match its contents, so verification must report failed.
  const auto wrong_zpk = dirs_->cache_home() / "wrong.zpk";
  ASSERT_TRUE(zip::write_zip(wrong_zpk, {zip::stored("manifest.json", manifest("1.0.0")),
                                         zip::stored("plugin.so", read_text(fixtures::fixture_recover_v1)),
                                         zip::stored("signature.json", Json{{"algorithm", "sha256"}, {"hash", std::string(64, '0')}}.dump())}));
  // 30 s per request; a failed request yields an empty Json, which then fails the checks that
  // follow.
  auto ask = [&](std::string_view cmd, Json args) { return zelk_->request(cmd, std::move(args), 30s).value_or(Json()); };

  const auto preview = ask("get_plugin_preview_info", {{"pluginPath", signed_zpk.string()}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["manifest"]["id"], "fixture-recover");
  // The digest of plain.zip verifies signed.zpk, because the two hold the same manifest and
  // library and the hash leaves signature.json out.
  EXPECT_EQ(preview["ok"]["verification"]["status"], "verified");
  EXPECT_EQ(preview["ok"]["file_size"], fs::file_size(signed_zpk));
  const auto plain = ask("get_plugin_preview_info", {{"pluginPath", unsigned_zip.string()}});
  // An archive without signature.json is reported as unverified, with a null signature.
  EXPECT_EQ(plain["ok"]["verification"],
            (Json{{"status", "unverified"}, {"message", "No signature provided. This plugin has not been verified."},
                  {"signature", nullptr}}));
  const auto upper = dirs_->cache_home() / "signed.ZPK";
  fs::copy_file(signed_zpk, upper);
  // The preview and manifest commands also refuse the upper-case extension, with a shorter text
  // than the install commands.
  EXPECT_EQ(ask("get_plugin_preview_info", {{"pluginPath", upper.string()}})["err"], "Only .zpk packages are supported");
  EXPECT_EQ(ask("extract_plugin_manifest", {{"pluginPath", upper.string()}})["err"], "Only .zpk packages are supported");

  const auto extracted = ask("extract_plugin_manifest", {{"pluginPath", unsigned_zip.string()}});
  EXPECT_EQ(extracted["ok"]["platform"], "windows-x64") << "another platform's package still reads";
  // Verification skips the extension check, so the upper-case copy still verifies.
  EXPECT_EQ(ask("verify_plugin_from_path", {{"pluginPath", upper.string()}})["ok"]["status"], "verified")
      << "no extension check";
  const auto failed = ask("verify_plugin_from_path", {{"pluginPath", wrong_zpk.string()}});
  EXPECT_EQ(failed["ok"]["status"], "failed") << failed.dump();

  const auto dir = ask("get_file_metadata", {{"path", dirs_->cache_home().string()}})["ok"];
  // Directories are reported with is_file false and is_dir true.
  EXPECT_EQ(dir["is_file"], false);
  EXPECT_EQ(dir["is_dir"], true);
  EXPECT_EQ(ask("get_file_metadata", {{"path", signed_zpk.string()}})["ok"]["size"], fs::file_size(signed_zpk));
  const auto missing = ask("get_file_metadata", {{"path", (dirs_->cache_home() / "absent").string()}});
  EXPECT_EQ(missing["err"].get<std::string>().rfind("Failed to get file metadata: ", 0), 0u) << missing.dump();
  // Preview, extraction, verification and metadata left the journal empty.
  EXPECT_EQ(zelk_->request("list_plugin_update_journal").value_or(Json())["ok"], Json::array());
}

}  // namespace
}  // namespace zelk::host::test
