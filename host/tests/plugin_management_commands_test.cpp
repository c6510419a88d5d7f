// The plugin management commands in process, for what the program cannot be
// brought to from outside: a plugin built into the host and a store whose
// lock was poisoned by a panic.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugins/registry.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using nlohmann::ordered_json;

constexpr const char* kBuiltIn = "built-in";

class PluginManagementCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs);
    dirs_ = std::make_unique<testing::TempXdgDirs>(std::move(*dirs));
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : dirs_->variables()) vars[name] = value;
    auto created = os::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(created) << created.error();
    runtime_ = std::move(*created);
    shell::AppOptions options;
    options.environment = [vars](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
    app_ = std::make_unique<shell::App>(runtime_->executor(), std::move(options));
    ASSERT_TRUE(app_->add_commands(commands::app_commands()));
    app_->handle().add_interface_sink(events_);

    plugins::RegistryOptions registry_options;
    registry_options.blocking_executor = runtime_->blocking_executor();
    registry_ = plugins::new_plugin_registry(std::move(registry_options));
    app_->handle().manage(registry_);
    ps::StoreOptions store_options;
    store_options.sync = false;
    auto store = ps::load_plugin_store(dirs_->data_home() / "zelk", store_options);
    ASSERT_TRUE(store) << store.error();
    store_ = std::make_shared<ps::SharedPluginStore>(std::move(*store));
    app_->handle().manage(store_);

    plugins::StaticPluginObject object;
    object.metadata_json = R"({"id":"built-in","name":"Built In","version":"1.0.0","description":"","author":""})";
    auto registered = registry_->lock_blocking()->register_static_plugin(kBuiltIn, std::move(object), {});
    ASSERT_TRUE(registered);

    runner_ = std::make_unique<shell::HeadlessRunner>(*app_);
    ASSERT_TRUE(runner_->wait_ready());
  }
  void TearDown() override {
    runner_.reset();
    app_.reset();
  }

  shell::CommandResult call(std::string cmd, ordered_json args = ordered_json::object()) {
    return runner_->invoke(shell::InvokeRequest{std::move(cmd), std::move(args)});
  }

  void poison_store() {
    try {
      auto held = store_->lock();
      ASSERT_TRUE(held);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  std::unique_ptr<testing::TempXdgDirs> dirs_;
  std::unique_ptr<os::Runtime> runtime_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<shell::RecordingInterfaceSink> events_ = std::make_shared<shell::RecordingInterfaceSink>();
  std::shared_ptr<plugins::SharedPluginRegistry> registry_;
  std::shared_ptr<ps::SharedPluginStore> store_;
  std::unique_ptr<shell::HeadlessRunner> runner_;
};

TEST_F(PluginManagementCommands, ABuiltInPluginIsNeitherUnloadedNorUninstalled) {
  for (const char* cmd : {"unload_plugin", "uninstall_plugin"}) {
    auto answer = call(cmd, {{"pluginId", kBuiltIn}});
    ASSERT_FALSE(answer) << cmd;
    EXPECT_EQ(answer.error(), "Plugin 'built-in' is statically linked and cannot be unloaded at runtime") << cmd;
  }
  auto listed = call("list_plugins");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, ordered_json::array({kBuiltIn}));
  EXPECT_TRUE(events_->events_named("plugin:state_changed").empty());
}

TEST_F(PluginManagementCommands, APoisonedStoreAnswersTheLockRecordOrItsPlainText) {
  poison_store();
  const std::string plain = "Failed to lock registry: poisoned lock: another task failed inside";
  const std::string record =
      R"({"code":"lock","message":"Failed to lock registry: poisoned lock: another task failed inside"})";
  struct Case {
    const char* cmd;
    const std::string& text;
  };
  for (const auto& c : {Case{"load_plugin", record}, Case{"enable_plugin", record}, Case{"disable_plugin", record},
                        Case{"uninstall_plugin", record}, Case{"register_plugins_from_disk", record},
                        Case{"list_installed_plugins", plain}, Case{"clear_plugin_quarantine", plain}}) {
    auto answer = call(c.cmd, {{"pluginId", "some-plugin"}});
    ASSERT_FALSE(answer) << c.cmd;
    EXPECT_EQ(answer.error(), c.text) << c.cmd;
  }
  EXPECT_TRUE(events_->events_named("plugin:state_changed").empty());
}

}  // namespace
}  // namespace zelk::host
