// The lifecycle through the real program and its stdio bridge: the
// quarantine follow-up installed at set-up, and the rollback_plugin command.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kId = "fixture-recover";

class LifecycleBridge : public ::testing::Test {
 protected:
  // The live install directory. The previous version lives in its `.previous` subdirectory.
  fs::path plugin_dir() const { return dirs_.data_home() / "zelk" / "plugins" / kId; }

  // Version 2 live, version 1 kept as `.previous`, recorded as an earlier run left it.
  void SetUp() override {
    // Version 2 is the live library, and version 1 sits in `.previous` as the rollback target.
    test::copy_plugin_library(fixtures::fixture_recover_v2, plugin_dir());
    test::copy_plugin_library(fixtures::fixture_recover_v1, plugin_dir() / ".previous");
    // Recorded as version 2.0.0 and Active, so start-up loads it as an installed, active plugin.
    test::record_installed(dirs_.data_home() / "zelk", test::registration_of(kId, "2.0.0", plugin_dir()),
                           [](ps::ManagedPlugin& p) { p.activation = ps::PluginActivation::Active; });
    // If recording failed fatally, the process is not started.
    if (HasFatalFailure()) return;
    test::start_until_ready(test::bridge_options(dirs_), zelk_);
  }

  Json call(std::string command) {
    auto reply = zelk_->request("invoke_plugin_command",
                                {{"pluginId", kId}, {"command", std::move(command)}, {"args", nullptr}}, 30s);
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(Json());
  }

  testing::TempXdgDirs dirs_ = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::BridgeProcess> zelk_;
};

TEST_F(LifecycleBridge, ThirdPanicRollsBackToThePreviousVersion) {
  EXPECT_EQ(call("version").value("ok", Json()), Json("2.0.0"));
  // Each panic is answered with an `err`. The third one sets off the automatic rollback.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call("panic").contains("err"));
  auto recovered = zelk_->wait_event("plugin:auto_recovered", 30s);
  ASSERT_TRUE(recovered) << zelk_->stderr_text();
  // The payload names only the plugin.
  EXPECT_EQ(*recovered, (Json{{"plugin_id", kId}}));
  // After recovery, the `.previous` library (1.0.0) is the one answering.
  EXPECT_EQ(call("version").value("ok", Json()), Json("1.0.0"));
}

TEST_F(LifecycleBridge, RollbackCommandAnswersNullAndAnnouncesIt) {
  auto reply = zelk_->request("rollback_plugin", {{"pluginId", kId}}, 30s);
  ASSERT_TRUE(reply) << reply.error();
  // The "missing" default tells an absent `ok` apart from an explicit null answer.
  EXPECT_EQ(reply->value("ok", Json("missing")), Json(nullptr)) << reply->dump();
  auto changed = zelk_->wait_event("plugin:state_changed", 5s);
  ASSERT_TRUE(changed);
  // Rolling back is announced as a state change, and the plugin then answers with version 1.0.0.
  EXPECT_EQ(*changed, (Json{{"event", "rolled_back"}, {"plugin_id", kId}}));
  EXPECT_EQ(call("version").value("ok", Json()), Json("1.0.0"));
}

}  // namespace
}  // namespace zelk::host
