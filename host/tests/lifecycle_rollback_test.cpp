// Rollback to the previous version (user command and after a runtime
// quarantine) and the store synchronisation, on fixture plugins installed in
// a temporary application directory.

#include <algorithm>

#include "plugins/commands.hpp"
#include "plugins/lifecycle/rollback.hpp"
#include "support/lifecycle_env.hpp"
#include "zelk/plugin_store/install_dirs.hpp"

namespace zelk::host::test {
namespace {

// Tests for rolling a plugin back to the payload kept in its `.previous` folder, started either by
// the user's rollback_plugin command or automatically after a runtime quarantine, and for the
// store updates that go with it. Each test installs fixture plugins through the LifecycleEnv
// helpers. It then drives rollback_plugin_to_previous, either directly or through the handler
// found in the plugins command table. Finally it checks the shared store_ record, the registry,
// the emitted payloads and logs_. TimeoutRollbackTest swaps in a 1 ms invoke limit so that
// timeouts, not panics, cause the quarantine and the recovery that follows.
constexpr const char* kId = "fixture-recover";

class RollbackTest : public LifecycleEnv {
 protected:
  // v2 live, v1 as `.previous`.
  void install_two_versions(bool load = true) {
    // The fourth argument is what ends up as the previous payload. With load=false the plugin
    // stays installed but unregistered, which the tests of arguments, stored folders and the
    // not-loaded swap rely on.
    install(kId, fixtures::fixture_recover_v2, "2.0.0", fixtures::fixture_recover_v1);
    if (load) {
      // ASSERT_TRUE inside a void helper returns only from this helper, so a failed activation
      // marks the test failed but does not stop the caller.
      ASSERT_TRUE(activate(kId).has_value());
    }
  }

  ManifestResult rollback(bool automatic = false) {
    // The stored folder handed over is always the plugin's own install_dir. `automatic` selects
    // which incident detail is emitted: "Auto rollback after runtime quarantine" or the user one.
    return run(rollback_plugin_to_previous(kId, install_dir(kId), store_, registry_, app(), automatic));
  }

  shell::CommandResult rollback_command(Json args) {
    // A fresh table is built on each call, so the lookup never depends on commands registered by
    // an earlier call.
    shell::CommandSet table;
    add_plugins_commands(table);
    // The plugins' table holds every plugin command: find this one by name.
    const auto& entries = table.entries();
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [](const auto& e) { return e.name == "rollback_plugin"; });
    EXPECT_NE(entry, entries.end());
    // EXPECT_NE only records the failure, so this early return keeps the code from dereferencing
    // end().
    if (entry == entries.end()) return std::unexpected(std::string("rollback_plugin not registered"));
    // std::get throws bad_variant_access if the registered handler is not an AsyncCommand.
    const auto& handler = std::get<shell::AsyncCommand>(entry->handler);
    return run(handler(shell::Invoke("", "rollback_plugin", std::move(args), "main", app())));
  }

  // The record state after any successful rollback: version 1.0.0, no previous path left, the same
  // active folder, activation Active, and health reset to Healthy with zero failures and no
  // quarantine or error. last_success_at must be set.
  void expect_restored_record() {
    auto stored = record(kId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, "1.0.0");
    EXPECT_FALSE(stored->paths.previous.has_value());
    EXPECT_EQ(stored->paths.active, install_dir(kId));
    EXPECT_EQ(stored->activation, ps::PluginActivation::Active);
    EXPECT_EQ(stored->health.status, ps::PluginHealthStatus::Healthy);
    EXPECT_EQ(stored->health.failure_count, 0u);
    EXPECT_FALSE(stored->health.quarantine_reason.has_value());
    EXPECT_FALSE(stored->health.quarantined_at.has_value());
    EXPECT_FALSE(stored->health.last_error.has_value());
    EXPECT_TRUE(stored->health.last_success_at.has_value());
  }
};

// The user command swaps v2 for v1, reloads the plugin, emits one rolled_back event and one
// PLUGIN_ROLLBACK incident, and answers null.
TEST_F(RollbackTest, UserRollbackCommandRestoresThePreviousVersion) {
  install_two_versions();
  // Confirms v2 answers before the swap, so the later "1.0.0" proves the rollback took effect.
  EXPECT_EQ(*invoke(kId, "version"), Json("2.0.0"));

  auto answer = rollback_command(Json{{"pluginId", kId}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  // Exactly one state_changed payload, carrying the event name and plugin id.
  EXPECT_EQ(payloads("plugin:state_changed"), (std::vector<Json>{{{"event", "rolled_back"}, {"plugin_id", kId}}}));
  auto incidents = payloads("plugin:incident");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["kind"], "PLUGIN_ROLLBACK");
  EXPECT_EQ(incidents[0]["detail"], "User rollback to .previous/");
  EXPECT_EQ(*invoke(kId, "version"), Json("1.0.0"));
  expect_restored_record();
  // The rejected payload is not kept as a new previous one.
  EXPECT_FALSE(ps::has_previous_payload(install_dir(kId)));
}

// Argument checks run before any lookup or file change: uppercase letters and underscores make an
// id invalid, and a well-formed unknown id is "not found".
TEST_F(RollbackTest, RollbackCommandRefusals) {
  // Nothing is loaded, since a refusal must not need the plugin to be running.
  install_two_versions(false);
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"pluginId", "Fixture-Recover"}}, "Invalid plugin id: 'Fixture-Recover'"},
      {Json{{"pluginId", "fixture_recover"}}, "Invalid plugin id: 'fixture_recover'"},
      {Json{{"pluginId", "not-installed"}}, "Plugin 'not-installed' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = rollback_command(c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  // After every refusal the previous payload is still there and the record still reads 2.0.0.
  EXPECT_TRUE(ps::has_previous_payload(install_dir(kId)));
  EXPECT_EQ(record(kId)->version, "2.0.0");
}

// The rollback renames and deletes the stored folder: a record that names
// any folder but the plugin's own in plugins/ is refused before anything moves.
TEST_F(RollbackTest, StoredFolderOutsideItsOwnIsNeverTouched) {
  // kId keeps its `.previous` folder, so each refusal below must come from the folder check and
  // not from a missing payload.
  install_two_versions(false);
  install("fixture-good", fixtures::fixture_good, "1.2.3", fixtures::fixture_good);
  const fs::path outside = xdg_.root() / "outside";
  // The copy includes `.previous`, so the folder elsewhere looks like a complete install that a
  // rollback could act on.
  fs::copy(install_dir(kId), outside, fs::copy_options::recursive);
  const auto files_of = [](const fs::path& dir) {
    std::vector<std::string> names;
    // Relative paths are sorted so that a before/after comparison does not depend on directory
    // iteration order.
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::ranges::sort(names);
    return names;
  };
  const auto outside_files = files_of(outside);
  const auto own_files = files_of(install_dir(kId));
  const auto set_stored = [&](const fs::path& dir) {
    // The record's active path is rewritten under the store lock. The ASSERT returns only from
    // this lambda.
    auto locked = store_->lock();
    ASSERT_TRUE(locked.has_value());
    (*locked)->data.plugins.at(kId).paths.active = dir;
  };
  // Builds the exact refusal text from the stored path and the expected own path.
  const auto refusal = [&](const fs::path& stored) {
    return "Plugin 'fixture-recover' folder " + stored.string() + " is not its own folder " +
           install_dir(kId).string() + " in the plugins directory; refusing to touch it";
  };

  struct Case {
    std::string label;
    fs::path stored;
    std::string error;
  };
  const Case cases[] = {
      {"a folder elsewhere", outside, refusal(outside)},
      {"another plugin's folder", install_dir("fixture-good"), refusal(install_dir("fixture-good"))},
      {"a folder inside its own", install_dir(kId) / ".previous", refusal(install_dir(kId) / ".previous")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The stored path persists after each case, and each case overwrites it with its own.
    set_stored(c.stored);
    auto answer = rollback_command(Json{{"pluginId", kId}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    // The automatic rollback after a quarantine is handed the stored folder the same way.
    auto automatic = run(rollback_plugin_to_previous(kId, c.stored, store_, registry_, app(), true));
    ASSERT_FALSE(automatic.has_value());
    EXPECT_EQ(automatic.error(), c.error);
  }
  // Equal file lists before and after show that nothing was renamed or deleted in either folder.
  EXPECT_EQ(files_of(outside), outside_files);
  EXPECT_EQ(files_of(install_dir(kId)), own_files);
  EXPECT_TRUE(ps::has_previous_payload(install_dir("fixture-good")));

  // Its own folder replaced by a link to the folder elsewhere.
  set_stored(install_dir(kId));
  // Moving the folder aside frees its path for the link. The record already names the plugin's own
  // path, so only the symbolic-link check can refuse.
  fs::rename(install_dir(kId), xdg_.root() / "moved-aside");
  fs::create_directory_symlink(outside, install_dir(kId));
  auto linked = rollback_command(Json{{"pluginId", kId}});
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Plugin 'fixture-recover' folder " + install_dir(kId).string() +
                                " is a symbolic link; refusing to touch it");
  EXPECT_EQ(files_of(outside), outside_files);
  // None of the refused attempts above, the link included, emitted a state change.
  EXPECT_TRUE(payloads("plugin:state_changed").empty());
}

// An automatic rollback of a plugin that is installed but not registered still swaps the files and
// loads v1.
TEST_F(RollbackTest, InstalledButNotLoadedPluginIsSwappedAndLoaded) {
  install_two_versions(false);
  auto restored = rollback(true);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->version, "1.0.0");
  // at(0) throws if no incident was emitted, which fails the test.
  EXPECT_EQ(payloads("plugin:incident").at(0)["detail"], "Auto rollback after runtime quarantine");
  EXPECT_EQ(*invoke(kId, "version"), Json("1.0.0"));
  expect_restored_record();
}

TEST_F(RollbackTest, RestoredVersionThatFailsToLoadIsQuarantined) {
  install_two_versions();
  // Corrupting the previous library makes the reload fail after the swap.
  write_text(install_dir(kId) / ".previous" / "plugin.so", "not a library");
  auto restored = rollback();
  ASSERT_FALSE(restored.has_value());
  // Only the prefix is fixed; the loader's own detail follows it.
  EXPECT_TRUE(restored.error().starts_with("load_plugin_from_library failed for 'fixture-recover': "))
      << restored.error();
  // A failed reload leaves the plugin unregistered and emits no rollback incident. The record is
  // quarantined with LoadFailed, and last_error holds the same message the call returned.
  EXPECT_FALSE(is_registered(kId));
  EXPECT_TRUE(payloads("plugin:incident").empty());
  auto stored = record(kId);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->health.quarantine_reason, ps::QuarantineReason::LoadFailed);
  EXPECT_EQ(stored->health.last_error, restored.error());
}

TEST_F(RollbackTest, ParkedPluginIsRefusedBeforeAnythingIsTouched) {
  install_two_versions();
  {
    // The registry lock is scoped to this block, so it is released before the rollback needs it.
    auto locked = registry_->lock_blocking();
    locked->mark_plugin_parked(kId);
  }
  auto restored = rollback();
  ASSERT_FALSE(restored.has_value());
  // A parked library makes the rollback refuse up front.
  EXPECT_EQ(restored.error(),
            "Plugin 'fixture-recover' library was parked after an unload drain timeout; restart the app before "
            "rolling back");
  // The refusal leaves the plugin registered and the previous payload in place.
  EXPECT_TRUE(is_registered(kId));
  EXPECT_TRUE(ps::has_previous_payload(install_dir(kId)));
}

TEST_F(RollbackTest, PreviousPayloadLookups) {
  install_two_versions(false);
  install("fixture-good", fixtures::fixture_good, "1.2.3");
  // An empty `.previous` folder does not count as a payload to roll back to.
  fs::create_directories(install_dir("fixture-good") / ".previous");  // empty: nothing to roll back to
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked.has_value());
    // previous_payload_install_dir gives the install folder only for a known plugin that has a
    // real previous payload. Otherwise it gives nullopt.
    EXPECT_EQ(previous_payload_install_dir(**locked, kId), install_dir(kId));
    EXPECT_EQ(previous_payload_install_dir(**locked, "fixture-good"), std::nullopt);
    EXPECT_EQ(previous_payload_install_dir(**locked, "unknown"), std::nullopt);
  }
  // With no payload, rollback_files_if_previous returns false and leaves the live files in place.
  // With one, it returns true and consumes the `.previous` payload.
  EXPECT_EQ(rollback_files_if_previous(install_dir("fixture-good")), false);
  EXPECT_TRUE(fs::exists(install_dir("fixture-good") / "plugin.so"));
  EXPECT_EQ(rollback_files_if_previous(install_dir(kId)), true);
  EXPECT_FALSE(ps::has_previous_payload(install_dir(kId)));
}

TEST_F(RollbackTest, StoreSyncOfAnUnknownPluginFails) {
  // Only the sync reports an unknown plugin as an error. The two after-activation helpers below
  // return nothing, create no record and log nothing containing "failed to".
  auto synced = sync_store_after_rollback(*store_, "unknown", "1.0.0");
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), "Plugin 'unknown' not found");
  clear_pending_restart_after_activation(*store_, "unknown");
  record_load_failure_after_activation(*store_, "unknown", "boom");
  EXPECT_FALSE(record("unknown").has_value());
  EXPECT_FALSE(logs_.contains("failed to"));
}

TEST_F(RollbackTest, PendingRestartBecomesActiveAfterActivation) {
  install_two_versions(false);
  {
    auto locked = store_->lock();
    // Puts the record into the pending-restart state that the helpers below are expected to clear.
    ASSERT_TRUE(ps::mark_plugin_pending_restart(**locked, kId).has_value());
  }
  // A recorded load failure is later wiped by the clear: last_error goes away and the record
  // becomes Active and Healthy.
  record_load_failure_after_activation(*store_, kId, "it broke");
  EXPECT_EQ(record(kId)->health.last_error, "it broke");
  clear_pending_restart_after_activation(*store_, kId);
  auto stored = record(kId);
  EXPECT_EQ(stored->activation, ps::PluginActivation::Active);
  EXPECT_EQ(stored->health.status, ps::PluginHealthStatus::Healthy);
  EXPECT_FALSE(stored->health.last_error.has_value());
  EXPECT_TRUE(stored->health.last_success_at.has_value());
}

TEST_F(RollbackTest, PoisonedStoreLockIsNeverTakenOver) {
  install_two_versions(false);
  try {
    // The lock guard is still held when the exception is thrown. Unwinding through it is what
    // leaves the store poisoned.
    auto held = store_->lock();
    throw std::runtime_error("a store writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(store_->is_poisoned());

  auto answer = rollback_command(Json{{"pluginId", kId}});
  ASSERT_FALSE(answer.has_value());
  // The command reports the lock failure as a JSON object with a "lock" code, while the direct
  // sync call below returns the bare message.
  EXPECT_EQ(Json::parse(answer.error()),
            (Json{{"code", "lock"}, {"message", "Failed to lock registry: poisoned lock: another task failed inside"}}));
  auto synced = sync_store_after_rollback(*store_, kId, "1.0.0");
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), "Failed to lock registry: poisoned lock: another task failed inside");
  // These two helpers cannot return the failure, so they log it instead.
  clear_pending_restart_after_activation(*store_, kId);
  record_load_failure_after_activation(*store_, kId, "boom");
  EXPECT_TRUE(logs_.contains("registry lock poisoned while clearing pending_restart"));
  EXPECT_TRUE(logs_.contains("registry lock poisoned while recording load failure"));
  // Nothing was swapped.
  EXPECT_TRUE(ps::has_previous_payload(install_dir(kId)));
}

// Third panic: quarantined, unloaded, rolled back, answering from v1.
TEST_F(RollbackTest, ThreePanicsQuarantineThenRecoverFromThePreviousVersion) {
  install_two_versions();
  // Each panic fails its call. The third one triggers the quarantine.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(invoke(kId, "panic").has_value());
  // The quarantine, unload and rollback run asynchronously, so the test waits for the recovery
  // event before checking.
  ASSERT_TRUE(wait_for("plugin:auto_recovered"));
  EXPECT_EQ(payloads("plugin:auto_recovered"), (std::vector<Json>{{{"plugin_id", kId}}}));
  EXPECT_EQ(payloads("plugin:panicked").size(), 3u);
  EXPECT_EQ(payloads("plugin:quarantined").size(), 1u);
  EXPECT_EQ(payloads("plugin:incident").back()["detail"], "Auto rollback after runtime quarantine");
  EXPECT_TRUE(logs_.contains("attempting auto-rollback to last-known-good version after quarantine"));
  EXPECT_TRUE(logs_.contains("✅ auto-rollback succeeded, plugin recovered"));
  EXPECT_EQ(*invoke(kId, "version"), Json("1.0.0"));
  // The recovered plugin has the same clean record as after a user rollback.
  expect_restored_record();

  // The strike counts stay: one more panic quarantines it again at once.
  EXPECT_FALSE(invoke(kId, "panic").has_value());
  // A single further panic is enough for a second quarantine.
  EXPECT_EQ(payloads("plugin:quarantined").size(), 2u);
  // Its own follow-up finds nothing left to roll back to.
  EXPECT_TRUE(eventually([&] { return logs_.contains("no previous version available — plugin remains quarantined"); }));
  // With nothing left to roll back to, the plugin stays unloaded.
  EXPECT_FALSE(is_registered(kId));
}

TEST_F(RollbackTest, QuarantineWithoutPreviousLeavesThePluginUnloaded) {
  // No fourth argument is given, so there is no `.previous` payload.
  install(kId, fixtures::fixture_recover_v2, "2.0.0");
  ASSERT_TRUE(activate(kId).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(invoke(kId, "panic").has_value());
  ASSERT_TRUE(eventually([&] { return logs_.contains("no previous version available — plugin remains quarantined"); }));
  EXPECT_FALSE(is_registered(kId));
  EXPECT_TRUE(payloads("plugin:auto_recovered").empty());
  // The quarantine is kept with reason RuntimePanic, and no auto_recovered event is emitted.
  EXPECT_EQ(record(kId)->health.quarantine_reason, ps::QuarantineReason::RuntimePanic);
}

}  // namespace
}  // namespace zelk::host::test

namespace zelk::host::test {
namespace {

// Starts from short_timings and lowers only the invoke limit to 1 ms, so any command that waits at
// all times out.
plugin_runtime::Timings quick_invoke_limit() {
  auto t = short_timings();
  t.invoke_limit = 1ms;
  return t;
}

class TimeoutRollbackTest : public LifecycleEnv {
 protected:
  // Every test of this fixture runs with the 1 ms invoke limit.
  TimeoutRollbackTest() : LifecycleEnv(quick_invoke_limit()) {}
};

// "pending" answers after 250 ms, past the limit; it ends well inside the
// drain, so the unload and the rollback go ahead.
TEST_F(TimeoutRollbackTest, ThreeTimeoutsQuarantineThenRecover) {
  // The previous payload is the same fixture, so the automatic rollback reloads a working library.
  install("fixture-good", fixtures::fixture_good, "1.2.3", fixtures::fixture_good);
  ASSERT_TRUE(activate("fixture-good").has_value());
  for (int i = 0; i < 3; ++i) {
    auto answer = invoke("fixture-good", "pending", Json(i));
    ASSERT_FALSE(answer.has_value());
    // The failure comes back as a JSON string whose "code" is "timeout".
    EXPECT_EQ(Json::parse(answer.error())["code"], "timeout");
  }
  ASSERT_TRUE(wait_for("plugin:auto_recovered"));
  EXPECT_EQ(payloads("plugin:quarantined").size(), 1u);
  // The unload after the quarantine must have succeeded, or the rollback could not reload the
  // plugin.
  EXPECT_FALSE(logs_.contains("failed to unload timeout-quarantined plugin"));
  // The reloaded plugin answers, and its record is healthy again.
  EXPECT_EQ(*invoke("fixture-good", "echo", Json("back")), Json("back"));
  EXPECT_EQ(record("fixture-good")->health.status, ps::PluginHealthStatus::Healthy);
}

}  // namespace
}  // namespace zelk::host::test
