/*
 * Exercises the plugin health, safe-mode, surface-activation and update-journal commands through a
 * headless app that has the plugin command set registered. The fixture builds an app over a small
 * runtime and attaches a recording interface sink. It then manages a plugin store loaded from a
 * temporary directory, the boot command-line options and a plugin registry, and waits for the
 * headless runner before any command is called. Tests seed the store directly under its lock with
 * add, invoke commands with call, and read results back with record, so each check sees the store
 * exactly as the command left it. poison makes the store's lock fail, so each command's error path
 * can be checked too.
 */
#include "plugins/commands.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/update/surface.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_store/boot_cli.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using nlohmann::ordered_json;

class HealthCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two worker threads and one blocking thread; the blocking executor is handed to the plugin
    // registry below.
    auto created = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(created) << created.error();
    runtime_ = std::move(*created);
    app_ = std::make_unique<shell::App>(runtime_->executor());
    shell::CommandSet table;
    // The table is filled before add_commands, and SetUp stops if registration is refused.
    add_plugins_commands(table);
    ASSERT_TRUE(app_->add_commands(table));
    auto handle = app_->handle();
    // The sink is attached before any command runs, so sink_ records every event emitted, such as
    // plugin:safe_mode.
    handle.add_interface_sink(sink_);
    ps::StoreOptions options;
    options.sync = false;
    auto store = ps::load_plugin_store(dir_.path(), options);
    ASSERT_TRUE(store) << store.error();
    store_ = std::make_shared<ps::SharedPluginStore>(std::move(*store));
    // store_ stays shared with the app, so tests read and edit the same store that the commands
    // use.
    handle.manage(store_);
    // cli_ is shared the same way; setting cli_->safe_mode later changes what get_safe_mode_state
    // answers.
    handle.manage(cli_);
    plugin_runtime::RegistryOptions registry;
    registry.blocking_executor = runtime_->blocking_executor();
    handle.manage(plugin_runtime::new_plugin_registry(std::move(registry)));
    runner_ = std::make_unique<shell::HeadlessRunner>(*app_);
    // SetUp fails unless the runner reports ready, so no test invokes a command too early.
    ASSERT_TRUE(runner_->wait_ready());
  }
  void TearDown() override {
    // The runner is built from *app_, so it is destroyed before the app.
    runner_.reset();
    app_.reset();
  }

  // Inserts or replaces the record for id, with version 1.0.0 and its active path under
  // plugins_dir/id. The returned reference points into the map after the lock guard has been
  // released, so callers set fields on it at once and before any other call.
  ps::ManagedPlugin& add(const std::string& id) {
    auto store = store_->lock().value();
    ps::ManagedPlugin p;
    p.id = id;
    p.version = "1.0.0";
    p.paths.active = store->plugins_dir / id;
    // insert_or_assign replaces an existing record, so calling add("p") on each loop pass clears
    // the health left by the previous case.
    return store->data.plugins.insert_or_assign(id, p).first->second;  // only touched before the next call
  }
  // Returns a copy taken under the lock; at() throws for an id that is not stored.
  ps::ManagedPlugin record(const std::string& id) { return store_->lock().value()->data.plugins.at(id); }
  shell::CommandResult call(std::string cmd, ordered_json args = ordered_json::object()) {
    return runner_->invoke(shell::InvokeRequest{std::move(cmd), std::move(args)});
  }
  // Takes the lock and throws while holding it, so the guard is released during unwinding. Later
  // lock attempts then fail with the poisoned-lock text that APoisonedStoreAnswersTheLockText
  // expects.
  void poison() {
    try {
      auto guard = store_->lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  // Initialised as a member, so the directory exists before SetUp loads the store from it.
  testing::TempDir dir_ = testing::TempDir::create().value();
  std::unique_ptr<os::Runtime> runtime_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<shell::HeadlessRunner> runner_;
  std::shared_ptr<shell::RecordingInterfaceSink> sink_ = std::make_shared<shell::RecordingInterfaceSink>();
  std::shared_ptr<ps::SharedPluginStore> store_;
  std::shared_ptr<ps::BootCliOptions> cli_ = std::make_shared<ps::BootCliOptions>();
};

TEST_F(HealthCommands, ReportExtensionHealthStoresWhatTheInterfaceSaw) {
  struct Case {
    const char* name;
    ordered_json args;
    ps::ExtensionHealth extension;
    ps::PluginHealthStatus status;
  };
  // A missing error and a null error both fall back to the default text; with loaded true, the
  // error and any extra keys are ignored.
  const Case cases[] = {
      {"failed without a text", {{"pluginId", "p"}, {"loaded", false}}, ps::ExtensionFailed{"Extension failed to load"},
       ps::PluginHealthStatus::LoadFailed},
      {"failed with null text", {{"pluginId", "p"}, {"loaded", false}, {"error", nullptr}},
       ps::ExtensionFailed{"Extension failed to load"}, ps::PluginHealthStatus::LoadFailed},
      {"failed with its text", {{"pluginId", "p"}, {"loaded", false}, {"error", "bad chunk"}},
       ps::ExtensionFailed{"bad chunk"}, ps::PluginHealthStatus::LoadFailed},
      {"loaded ignores the text", {{"pluginId", "p"}, {"loaded", true}, {"error", "ignored"}, {"extra", 1}},
       ps::ExtensionLoaded{}, ps::PluginHealthStatus::Healthy},
  };
  for (const auto& c : cases) {
    add("p");
    auto reply = call("report_extension_health", c.args);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    // A successful report replies null; the effect is visible only in the stored record.
    EXPECT_EQ(*reply, nullptr) << c.name;
    EXPECT_EQ(record("p").health.extension, c.extension) << c.name;
    EXPECT_EQ(record("p").health.status, c.status) << c.name;
  }
  // A well-formed id that is not stored is accepted, and no record is created for it.
  auto unknown = call("report_extension_health", {{"pluginId", "nobody"}, {"loaded", false}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(store_->lock().value()->data.plugins.count("nobody"), 0u);
  // An id that fails validation is refused with its text quoted back, even when loaded is true.
  EXPECT_EQ(call("report_extension_health", {{"pluginId", "Bad"}, {"loaded", true}}).error(),
            "Invalid plugin id: 'Bad'");
}

TEST_F(HealthCommands, IsPluginEnabledOnlyForStoredEnabledUnquarantinedPlugins) {
  add("on");
  add("off").enabled = false;
  add("boxed").health.status = ps::PluginHealthStatus::Quarantined;
  add("waiting").activation = ps::PluginActivation::PendingRestart;
  add("broken").health.status = ps::PluginHealthStatus::LoadFailed;
  // Only disabled, quarantined, unknown and malformed ids give false; pending restart and load
  // failure still count as enabled, and a malformed id gives false rather than an error.
  const std::pair<const char*, bool> cases[] = {{"on", true},    {"off", false},      {"boxed", false},
                                                {"waiting", true}, {"broken", true},   {"unknown", false},
                                                {"Not An Id!", false}};
  for (const auto& [id, enabled] : cases) {
    auto reply = call("is_plugin_enabled", {{"pluginId", id}});
    ASSERT_TRUE(reply) << id << ": " << reply.error();
    EXPECT_EQ(*reply, enabled) << id;
  }
}

TEST_F(HealthCommands, PluginHealthChecksTheIdAndTheStoreAndSeesThePreviousPayload) {
  // The id is validated before the store is searched, so these two calls give two different
  // errors.
  EXPECT_EQ(call("get_plugin_health", {{"pluginId", "-x"}}).error(), "Invalid plugin id: '-x'");
  EXPECT_EQ(call("get_plugin_health", {{"pluginId", "ghost"}}).error(), "Plugin 'ghost' not found");
  const auto active = add("p").paths.active;
  fs::create_directories(active / ".previous");
  // Any file under .previous in the active folder makes hasPrevious true; the plugin was never
  // loaded, so isLoaded stays false.
  std::ofstream(active / ".previous" / "plugin.so") << "old";
  auto one = call("get_plugin_health", {{"pluginId", "p"}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["hasPrevious"], true);
  EXPECT_EQ((*one)["isLoaded"], false);
  auto all = call("get_all_plugin_health");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);
  // With one stored plugin, the full list holds exactly the single-plugin report.
  EXPECT_EQ((*all)[0], *one);
}

TEST_F(HealthCommands, ClearSafeModeSavesThenTellsTheInterface) {
  {
    auto store = store_->lock().value();
    store->data.safe_mode_active = true;
    store->data.safe_mode_from_boot_crash = true;
  }
  add("q").health.status = ps::PluginHealthStatus::Quarantined;
  // An active safe mode that came from a boot crash reports reason boot_crash and lists each
  // quarantined id.
  EXPECT_EQ(call("get_safe_mode_state")->dump(), R"({"active":true,"reason":"boot_crash","quarantinedPluginIds":["q"]})");
  EXPECT_EQ(*call("clear_safe_mode"), nullptr);
  ASSERT_EQ(sink_->events_named("plugin:safe_mode").size(), 1u);
  // The event is sent only after the save and carries reason normal with active false.
  EXPECT_EQ(sink_->events_named("plugin:safe_mode")[0].payload.dump(), R"({"reason":"normal","active":false})");
  // After clearing, the state still reads active because one plugin is still quarantined, now with
  // reason auto_quarantine.
  EXPECT_EQ(call("get_safe_mode_state")->dump(),
            R"({"active":true,"reason":"auto_quarantine","quarantinedPluginIds":["q"]})");

  // A stop_save_at that returns true for every step makes the save fail, so the command returns an
  // error.
  store_->lock().value()->options.stop_save_at = [](core::SaveStep) { return true; };
  EXPECT_FALSE(call("clear_safe_mode"));
  // The count stays at one: no event follows a failed save.
  EXPECT_EQ(sink_->events_named("plugin:safe_mode").size(), 1u) << "no event after a failed save";
}

TEST_F(HealthCommands, APoisonedStoreAnswersTheLockText) {
  poison();
  // Every command that reads the store answers with this same text once the lock is poisoned.
  const std::string text = "Failed to lock registry: poisoned lock: another task failed inside";
  EXPECT_EQ(call("get_safe_mode_state").error(), text);
  EXPECT_EQ(call("clear_safe_mode").error(), text);
  EXPECT_EQ(call("is_plugin_enabled", {{"pluginId", "p"}}).error(), text);
  EXPECT_EQ(call("report_extension_health", {{"pluginId", "p"}, {"loaded", true}}).error(), text);
  EXPECT_EQ(call("get_plugin_health", {{"pluginId", "p"}}).error(), text);
  EXPECT_EQ(call("get_all_plugin_health").error(), text);
  cli_->safe_mode = true;
  // With cli_->safe_mode set, the answer comes from the command line, with reason cli_forced and
  // an empty quarantine list, despite the poisoned lock.
  EXPECT_EQ(call("get_safe_mode_state")->dump(), R"({"active":true,"reason":"cli_forced","quarantinedPluginIds":[]})")
      << "the command line is answered without the store";
}

TEST_F(HealthCommands, SurfaceReportsReachTheWaitingRunOnly) {
  const ordered_json report{{"txId", "p-1-5"}, {"pluginId", "p"}, {"ok", true}};
  auto early = call("report_surface_activation", {{"report", report}});
  ASSERT_TRUE(early) << early.error();
  // Before register_surface_activation_broker runs, the command still replies null but the report
  // reaches no one.
  EXPECT_EQ(*early, nullptr) << "before the broker exists the report is dropped";

  register_surface_activation_broker(app_->handle());
  auto broker = app_->handle().try_state<plugin_update::SurfaceActivationBroker>();
  // The waiter is keyed by transaction id and plugin id, matching the report's txId and pluginId.
  auto waiter = broker->register_surface_activation("p-1-5", "p");
  auto delivered = call("report_surface_activation", {{"report", report}});
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, nullptr);
  // Waits up to five seconds for the report delivered by the previous call.
  auto received = waiter.receive_blocking(std::chrono::seconds(5));
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->ok);
  // The waiter has been used up, so a second report for the same transaction is refused.
  EXPECT_EQ(call("report_surface_activation", {{"report", report}}).error(),
            "No pending surface activation for tx p-1-5");
  auto unreadable = call("report_surface_activation", {{"report", {{"txId", "p-1-5"}, {"pluginId", "p"}}}});
  ASSERT_FALSE(unreadable);
  // A report without ok fails to deserialise, and the error names the missing field.
  EXPECT_THAT(unreadable.error(), ::testing::HasSubstr("missing field `ok`"));
}

TEST_F(HealthCommands, UpdateJournalIsListedInStoredOrder) {
  // An empty journal lists as an empty array rather than null.
  EXPECT_EQ(call("list_plugin_update_journal").value(), ordered_json::array());
  {
    auto store = store_->lock().value();
    for (const auto* tx : {"b-1-2", "a-1-1"}) {
      ps::UpdateRecord r;
      r.tx_id = tx;
      // The plugin id is the first letter of the transaction id: "b-1-2" gives "b".
      r.plugin_id = std::string(1, tx[0]);
      r.to_version = "1";
      r.outcome = ps::UpdateOutcome::Applied;
      ASSERT_TRUE(ps::upsert_update_record(*store, r));
    }
  }
  const auto listed = call("list_plugin_update_journal").value();
  ASSERT_EQ(listed.size(), 2u);
  // Listed in the order stored, not sorted by transaction id: b-1-2 comes before a-1-1.
  EXPECT_EQ(listed[0]["txId"], "b-1-2");
  EXPECT_EQ(listed[1]["txId"], "a-1-1");
  EXPECT_EQ(listed[1]["outcome"], "applied");
  // A record without a from-version leaves the key out instead of writing null.
  EXPECT_FALSE(listed[1].contains("fromVersion"));
  poison();
  // The journal command uses the same lock-failure prefix, followed by core::kPoisonedLockText.
  EXPECT_EQ(call("list_plugin_update_journal").error(),
            std::string("Failed to lock registry: ") + core::kPoisonedLockText);
}

}  // namespace
}  // namespace zelk::host
