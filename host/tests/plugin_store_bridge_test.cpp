// The plugin store's document through the real program: something in the place of
// `registry.json` that cannot be read does not keep the plugin system from starting.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/core/datetime.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;

TEST(PluginStoreBridge, ADirectoryInPlaceOfTheDocumentStartsFromTheBackupOrEmpty) {
  for (const bool good_backup : {false, true}) {
    SCOPED_TRACE(good_backup ? "with a good backup" : "without a backup");
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    const auto plugins = dirs->data_home() / "zelk" / "plugins";
    test::write_text(plugins / "registry.json" / "inside", "kept");
    if (good_backup) {
      // Persisted safe mode shows at once whether the backup was read.
      auto data = ps::empty_store_data(core::utc_now());
      data.safe_mode_active = true;
      data.boot_journal.status = ps::BootStatus::Complete;
      data.boot_journal.host_phase = ps::HostPhase::Complete;
      test::write_text(plugins / "registry.json.bak", ps::write_store_document(data).value());
    }

    std::unique_ptr<testing::BridgeProcess> zelk;
    test::start_until_ready(test::bridge_options(*dirs), zelk);
    ASSERT_TRUE(zelk);
    EXPECT_TRUE(test::wait_for_log(*zelk, fmt::format("Failed to read registry.json: Is a directory — {}",
                                                      good_backup ? "starting from registry.json.bak" : "starting empty")))
        << zelk->stderr_text();
    EXPECT_EQ(zelk->stderr_text().find("Failed to setup plugin system"), std::string::npos) << zelk->stderr_text();

    auto state = zelk->request("get_safe_mode_state");
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->contains("ok")) << state->dump();
    EXPECT_EQ((*state)["ok"]["active"], good_backup) << state->dump();

    // The directory went aside untouched; the program's own saves wrote a new document.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(plugins))
      if (entry.path().filename().string().starts_with("registry.json.unreadable-"))
        kept = test::read_text(entry.path() / "inside") == "kept";
    EXPECT_TRUE(kept);
    EXPECT_TRUE(fs::is_regular_file(plugins / "registry.json"));
  }
}

}  // namespace
}  // namespace zelk::host
