// The lifecycle through the real program and its stdio bridge: the
// quarantine follow-up installed at set-up, and the rollback_plugin command.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

class LifecycleBridge : public ::testing::Test {
 protected:
  fs::path plugin_dir() const { return dirs_.data_home() / "zelk" / "plugins" / kId; }

  // Version 2 live, version 1 kept as `.previous`, recorded as an earlier run left it.
  void SetUp() override {
    fs::create_directories(plugin_dir() / ".previous");
    fs::copy_file(fixtures::fixture_recover_v2, plugin_dir() / "plugin.so");
    fs::copy_file(fixtures::fixture_recover_v1, plugin_dir() / ".previous" / "plugin.so");
    ps::StoreOptions options;
    options.sync = false;
    auto store = ps::load_plugin_store(dirs_.data_home() / "zelk", options);
    ASSERT_TRUE(store) << store.error();
    ps::PluginRegistration registration;
    registration.id = kId;
    registration.name = kId;
    registration.version = "2.0.0";
    registration.active = plugin_dir();
    registration.platform = "linux";
    registration.arch = "x64";
    ASSERT_TRUE(ps::register_plugin_in_store(*store, registration));
    store->data.plugins.at(kId).activation = ps::PluginActivation::Active;
    store->data.boot_journal.status = ps::BootStatus::Complete;
    store->data.boot_journal.host_phase = ps::HostPhase::Complete;
    ASSERT_TRUE(ps::save_plugin_store(*store));

    testing::BridgeOptions bridge;
    bridge.executable = build_dir() / "bin" / "zelk";
    bridge.env = dirs_.env();
    auto started = testing::BridgeProcess::start(bridge);
    ASSERT_TRUE(started) << started.error();
    zelk_ = std::move(*started);
    ASSERT_TRUE(zelk_->wait_event("plugin-system-ready", 30s)) << zelk_->stderr_text();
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
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call("panic").contains("err"));
  auto recovered = zelk_->wait_event("plugin:auto_recovered", 30s);
  ASSERT_TRUE(recovered) << zelk_->stderr_text();
  EXPECT_EQ(*recovered, (Json{{"plugin_id", kId}}));
  EXPECT_EQ(call("version").value("ok", Json()), Json("1.0.0"));
}

TEST_F(LifecycleBridge, RollbackCommandAnswersNullAndAnnouncesIt) {
  auto reply = zelk_->request("rollback_plugin", {{"pluginId", kId}}, 30s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("ok", Json("missing")), Json(nullptr)) << reply->dump();
  auto changed = zelk_->wait_event("plugin:state_changed", 5s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Json{{"event", "rolled_back"}, {"plugin_id", kId}}));
  EXPECT_EQ(call("version").value("ok", Json()), Json("1.0.0"));
}

}  // namespace
}  // namespace zelk::host
