// The plugin management commands in process, for what the program cannot be
// brought to from outside: a plugin built into the host and a store whose
// lock was poisoned by a panic.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/recording_interface_sink.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using nlohmann::ordered_json;

// Matches the id in the static metadata registered in SetUp.
constexpr const char* kBuiltIn = "built-in";

// Runs the commands in process against a registry and store it builds itself, so a statically
// linked plugin and a poisoned store lock can be set up.
class PluginManagementCommands : public test::AppCommandsTest {
 protected:
  void SetUp() override {
    make_app({.worker_threads = 2, .blocking_threads = 2});
    // make_app reports failure through ASSERT, which only leaves make_app itself, so SetUp has to
    // check and return here.
    if (HasFatalFailure()) return;
    app_->handle().add_interface_sink(events_);

    plugin_runtime::RegistryOptions registry_options;
    registry_options.blocking_executor = runtime_->blocking_executor();
    // Given the runtime's blocking executor so registry work can run off the worker threads.
    registry_ = plugin_runtime::new_plugin_registry(std::move(registry_options));
    app_->handle().manage(registry_);
    auto store = test::open_store(data_dir());
    ASSERT_TRUE(store) << store.error();
    store_ = std::make_shared<ps::SharedPluginStore>(std::move(*store));
    app_->handle().manage(store_);

    plugin_runtime::StaticPluginObject object;
    object.metadata_json = R"({"id":"built-in","name":"Built In","version":"1.0.0","description":"","author":""})";
    // Registered before run(), so the plugin is listed from the first command on.
    auto registered = registry_->lock_blocking()->register_static_plugin(kBuiltIn, std::move(object), {});
    ASSERT_TRUE(registered);

    // Called last, after the registry, store and static plugin are managed by the app.
    run();
  }

  // Throws while the guard from lock() is still held, so the store lock is left by an exception;
  // the poisoned-store test expects later locks to fail from then on.
  void poison_store() {
    try {
      auto held = store_->lock();
      ASSERT_TRUE(held);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  std::shared_ptr<shell::RecordingInterfaceSink> events_ = std::make_shared<shell::RecordingInterfaceSink>();
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry_;
  std::shared_ptr<ps::SharedPluginStore> store_;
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
    // A reference to `plain` or `record`, both of which outlive the loop.
    const std::string& text;
  };
  // The first five commands answer a JSON error record; list_installed_plugins and
  // clear_plugin_quarantine answer the same message as plain text.
  for (const auto& c : {Case{"load_plugin", record}, Case{"enable_plugin", record}, Case{"disable_plugin", record},
                        Case{"uninstall_plugin", record}, Case{"register_plugins_from_disk", record},
                        Case{"list_installed_plugins", plain}, Case{"clear_plugin_quarantine", plain}}) {
    // Every command gets a pluginId, even those that take none.
    auto answer = call(c.cmd, {{"pluginId", "some-plugin"}});
    ASSERT_FALSE(answer) << c.cmd;
    EXPECT_EQ(answer.error(), c.text) << c.cmd;
  }
  EXPECT_TRUE(events_->events_named("plugin:state_changed").empty());
}

}  // namespace
}  // namespace zelk::host
