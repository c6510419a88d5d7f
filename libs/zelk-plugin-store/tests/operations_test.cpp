/*
 * Tests the store operations that change a plugin record. They cover the invocation block, health
 * changes, registration, removal, load order, the update and boot journals, and building records
 * from the plugins directory. Each operation saves the document itself, so most checks reload it
 * with on_disk(). f.now is the time every operation stamps. For a missing record, an operation
 * either fails with "not found" or succeeds doing nothing, depending on whether a missing record
 * is normal on that path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/store_fixture.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::t0;
using test::write;
using Fixture = test::StoreFixture;

TEST(InvocationBlock, MessagesInTheirOrder) {
  struct Case {
    const char* name;
    bool enabled;
    PluginActivation activation;
    PluginHealthStatus status;
    std::optional<std::string> last_error;
    std::optional<BlockReason> reason;
    std::string message;
  };
  using A = PluginActivation;
  using S = PluginHealthStatus;
  // Each case also sets the conditions of lower-ranked reasons, to show that only the highest
  // applies: quarantined, then disabled, then pending restart, then failed. The failed message
  // adds last_error after a colon only when there is one.
  const Case cases[] = {
      {"ready", true, A::Active, S::Healthy, std::nullopt, std::nullopt, ""},
      {"quarantined beats disabled", false, A::PendingRestart, S::Quarantined, "x", BlockReason::Quarantined,
       "Plugin 'p' is quarantined"},
      {"disabled beats pending restart", false, A::PendingRestart, S::LoadFailed, "x", BlockReason::Disabled,
       "Plugin 'p' is disabled"},
      {"pending restart beats failed", true, A::PendingRestart, S::LoadFailed, "x", BlockReason::PendingRestart,
       "Plugin 'p' requires a restart before use"},
      {"failed with error", true, A::Active, S::LoadFailed, "no symbol", BlockReason::Failed,
       "Plugin 'p' failed to load: no symbol"},
      {"failed without error", true, A::Active, S::LoadFailed, std::nullopt, BlockReason::Failed,
       "Plugin 'p' failed to load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto& p = f.add("p");
    p.enabled = c.enabled;
    p.activation = c.activation;
    p.health.status = c.status;
    p.health.last_error = c.last_error;
    const auto block = plugin_invocation_block(f.store, "p");
    ASSERT_EQ(block.has_value(), c.reason.has_value());
    if (block) {
      EXPECT_EQ(block->reason, *c.reason);
      EXPECT_EQ(block->message, c.message);
    }
  }
  Fixture f;
  // An id with no record is never blocked, and reason names are written in kebab-case.
  EXPECT_FALSE(plugin_invocation_block(f.store, "unmanaged"));
  EXPECT_EQ(to_string(BlockReason::PendingRestart), "pending-restart");
}

TEST(StoreOperations, MissingRecord) {
  Fixture f;
  // These five share one signature and all need an existing record to act on.
  for (auto op : {enable_plugin_in_store, disable_plugin_in_store, mark_plugin_pending_restart,
                  reset_plugin_health_for_activation, clear_plugin_quarantine_in_store})
    EXPECT_EQ(op(f.store, "ghost").error(), "Plugin 'ghost' not found");
  // Paths where a missing record is normal succeed without saving.
  EXPECT_TRUE(quarantine_plugin_in_store(f.store, "ghost", QuarantineReason::Timeout, "t"));
  EXPECT_TRUE(record_plugin_load_failure(f.store, "ghost", "e"));
  EXPECT_TRUE(record_plugin_load_success(f.store, "ghost"));
  EXPECT_TRUE(set_plugin_extension_health(f.store, "ghost", ExtensionLoaded{}));
  EXPECT_TRUE(remove_plugin_from_store(f.store, "ghost"));
  EXPECT_FALSE(fs::exists(f.store.registry_path));
  EXPECT_FALSE(is_plugin_enabled_in_store(f.store, "ghost"));
  EXPECT_TRUE(permissions_beyond_granted(f.store, "ghost", {"net"}).empty());
}

// The post-init successes of one start: each step in the journal, in order, and one write for all.
TEST(StoreOperations, LoadSuccessesAreRecordedTogether) {
  // Three ids give three post_init journal entries in call order, including "ghost", which has no
  // record, but only one save. Each existing record becomes Healthy with last_success_at at now,
  // so a's LoadFailed status is replaced.
  Fixture f;
  f.add("a").health.status = PluginHealthStatus::LoadFailed;
  f.add("b");
  int writes = 0;
  // Returning false lets every save finish; the hook only counts how many saves reach TmpWritten.
  f.store.options.stop_save_at = [&](core::SaveStep step) {
    if (step == core::SaveStep::TmpWritten) ++writes;
    return false;
  };
  ASSERT_TRUE(record_plugin_load_successes(f.store, {"a", "ghost", "b"}));
  EXPECT_EQ(writes, 1);
  const auto disk = f.on_disk();
  std::vector<std::pair<std::string, std::string>> steps;
  for (const auto& e : disk.boot_journal.entries) steps.emplace_back(e.plugin_id, e.step);
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "plugin:post_init"}, {"ghost", "plugin:post_init"}, {"b", "plugin:post_init"}}));
  for (const auto* id : {"a", "b"}) {
    EXPECT_EQ(disk.plugins.at(id).health.status, PluginHealthStatus::Healthy) << id;
    EXPECT_EQ(disk.plugins.at(id).health.last_success_at, f.now) << id;
  }
  EXPECT_FALSE(disk.plugins.contains("ghost"));
}

// Trace: a success at t, then quarantines at t+1s and t+2s, leave failure_count 2, the reason and
// error of the latest call, and quarantined_at at t+2s. A quarantined plugin also reads as not
// enabled.
TEST(StoreOperations, HealthLifecycle) {
  Fixture f;
  f.add("p");
  ASSERT_TRUE(record_plugin_load_success(f.store, "p"));
  const auto loaded_at = f.now;

  f.now += 1s;
  ASSERT_TRUE(quarantine_plugin_in_store(f.store, "p", QuarantineReason::RuntimePanic, "panic 1"));
  f.now += 1s;
  ASSERT_TRUE(quarantine_plugin_in_store(f.store, "p", QuarantineReason::Timeout, "slow"));
  auto h = f.on_disk().plugins.at("p").health;
  EXPECT_EQ(h.status, PluginHealthStatus::Quarantined);
  EXPECT_EQ(h.failure_count, 2u);
  EXPECT_EQ(h.quarantine_reason, QuarantineReason::Timeout);
  EXPECT_EQ(h.last_error, "slow");
  EXPECT_EQ(h.quarantined_at, f.now);
  EXPECT_FALSE(is_plugin_enabled_in_store(f.store, "p"));

  ASSERT_TRUE(disable_plugin_in_store(f.store, "p"));
  // Clearing resets every health field except last_success_at, and it re-enables the plugin even
  // though it was explicitly disabled just before.
  ASSERT_TRUE(clear_plugin_quarantine_in_store(f.store, "p"));
  h = f.on_disk().plugins.at("p").health;
  EXPECT_EQ(h.status, PluginHealthStatus::Healthy);
  EXPECT_EQ(h.failure_count, 0u);
  EXPECT_FALSE(h.quarantine_reason);
  EXPECT_FALSE(h.quarantined_at);
  EXPECT_FALSE(h.last_error);
  EXPECT_EQ(h.last_success_at, loaded_at);
  EXPECT_TRUE(f.on_disk().plugins.at("p").enabled) << "clearing enables too";

  ASSERT_TRUE(record_plugin_load_failure(f.store, "p", "missing symbol"));
  EXPECT_EQ(plugin_invocation_block(f.store, "p")->message, "Plugin 'p' failed to load: missing symbol");
  // An extension that loads leaves a LoadFailed status alone, but an extension failure after a
  // successful load turns the status into LoadFailed.
  ASSERT_TRUE(set_plugin_extension_health(f.store, "p", ExtensionLoaded{}));
  EXPECT_EQ(f.store.data.plugins.at("p").health.status, PluginHealthStatus::LoadFailed) << "loaded leaves status";
  ASSERT_TRUE(record_plugin_load_success(f.store, "p"));
  ASSERT_TRUE(set_plugin_extension_health(f.store, "p", ExtensionFailed{"ui crashed"}));
  h = f.on_disk().plugins.at("p").health;
  EXPECT_EQ(h.status, PluginHealthStatus::LoadFailed);
  EXPECT_EQ(h.extension, ExtensionHealth(ExtensionFailed{"ui crashed"}));

  ASSERT_TRUE(quarantine_plugin_in_store(f.store, "p", QuarantineReason::BootCrash, "x"));
  // Changed in memory only; the reset below saves. It sets the status to Healthy and activation to
  // Active but keeps the extension's failure.
  f.store.data.plugins.at("p").activation = PluginActivation::PendingRestart;
  ASSERT_TRUE(reset_plugin_health_for_activation(f.store, "p"));
  const auto& p = f.store.data.plugins.at("p");
  EXPECT_EQ(p.activation, PluginActivation::Active);
  EXPECT_EQ(p.health.status, PluginHealthStatus::Healthy);
  EXPECT_EQ(p.health.extension, ExtensionHealth(ExtensionFailed{"ui crashed"})) << "extension unchanged";
}

// The count saturates at UINT32_MAX rather than wrapping to zero.
TEST(StoreOperations, FailureCountSaturates) {
  Fixture f;
  f.add("p").health.failure_count = UINT32_MAX;
  ASSERT_TRUE(quarantine_plugin_in_store(f.store, "p", QuarantineReason::Timeout, "t"));
  EXPECT_EQ(f.store.data.plugins.at("p").health.failure_count, UINT32_MAX);
}

// Re-registering an existing id keeps its disabled flag but gives it fresh health, clearing the
// quarantine. It becomes PendingRestart and drops the staging path. The install date is written
// with milliseconds and "+00:00". permissions_beyond_granted returns the requested permissions not
// granted, duplicates and order kept: {"fs","net","fs"} against {"net"} gives {"fs","fs"}.
TEST(StoreOperations, RegisterKeepsOnlyEnabled) {
  Fixture f;
  auto& old = f.add("p");
  old.enabled = false;
  old.health.status = PluginHealthStatus::Quarantined;
  old.paths.staging = "/s";
  const auto live = f.store.plugins_dir / "p";
  // An empty .previous does not count, so paths.previous stays unset.
  fs::create_directories(live / ".previous");  // empty: not a previous payload

  PluginRegistration reg;
  reg.id = "p";
  reg.name = "P";
  reg.version = "2.0.0";
  reg.active = live;
  reg.platform = "linux";
  reg.arch = "x64";
  reg.dependencies = {"q"};
  reg.granted_permissions = {"net"};
  reg.plugin_api_version = 6;
  reg.source = PluginSource::Marketplace;
  reg.marketplace = MarketplaceRef{"v2", "p"};
  ASSERT_TRUE(register_plugin_in_store(f.store, reg));
  const auto p = f.on_disk().plugins.at("p");
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.activation, PluginActivation::PendingRestart);
  EXPECT_EQ(p.health, fresh_health());
  EXPECT_FALSE(p.paths.previous);
  EXPECT_FALSE(p.paths.staging);
  EXPECT_EQ(p.install_date, "2026-03-04T05:06:07.250+00:00");
  EXPECT_EQ(p.marketplace, MarketplaceRef({"v2", "p"}));
  EXPECT_EQ(permissions_beyond_granted(f.store, "p", {"fs", "net", "fs"}), (std::vector<std::string>{"fs", "fs"}));

  // With a file in .previous, the next registration records it. A new id starts enabled.
  write(live / ".previous" / "plugin.so", "old");
  reg.id = "fresh";
  ASSERT_TRUE(register_plugin_in_store(f.store, reg));
  EXPECT_TRUE(f.store.data.plugins.at("fresh").enabled);
  EXPECT_EQ(f.store.data.plugins.at("fresh").paths.previous, live / ".previous");
}

// Every one of the six records is removed, but files are deleted only for "inside". Paths outside
// the plugins directory, paths reached through a symlink or "..", the plugins directory itself,
// and a plain file are all left on disk. A bundled plugin is refused outright.
TEST(StoreOperations, RemoveDeletesOnlyInsideThePluginsDirectory) {
  Fixture f;
  const auto inside = f.store.plugins_dir / "inside";
  write(inside / "plugin.so", "x");
  f.add("inside");

  const auto outside = f.dir.path() / "elsewhere";
  write(outside / "plugin.so", "x");
  f.add("outside").paths.active = outside;

  // Lexically inside, but through a symlink that leads out.
  fs::create_directory_symlink(f.dir.path() / "elsewhere", f.store.plugins_dir / "link");
  write(outside / "inner" / "data", "x");
  f.add("under-link").paths.active = f.store.plugins_dir / "link" / "inner";
  f.add("dotdot").paths.active = f.store.plugins_dir / ".." / "elsewhere";
  f.add("root").paths.active = f.store.plugins_dir;
  write(f.store.plugins_dir / "stray-file", "not a payload");
  f.add("a-file").paths.active = f.store.plugins_dir / "stray-file";

  auto& bundled = f.add("bundled");
  bundled.source = PluginSource::Bundled;

  EXPECT_EQ(remove_plugin_from_store(f.store, "bundled").error(),
            "Plugin 'bundled' is bundled with this build and cannot be uninstalled");
  for (const char* id : {"inside", "outside", "under-link", "dotdot", "root", "a-file"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(remove_plugin_from_store(f.store, id));
    EXPECT_FALSE(f.on_disk().plugins.contains(id));
  }
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside / "plugin.so"));
  EXPECT_TRUE(fs::exists(f.store.plugins_dir / "stray-file"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "data"));
  EXPECT_TRUE(fs::is_directory(f.store.plugins_dir));
}

// When the plugin's directory is itself a symlink, only the link is removed. symlink_status is
// used because exists() would follow the link to the target, which still exists.
TEST(StoreOperations, RemoveThroughALinkDeletesTheLinkOnly) {
  Fixture f;
  const auto target = f.dir.path() / "target";
  write(target / "keep", "x");
  fs::create_directory_symlink(target, f.store.plugins_dir / "p");
  f.add("p");
  ASSERT_TRUE(remove_plugin_from_store(f.store, "p"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.store.plugins_dir / "p")));
  EXPECT_TRUE(fs::exists(target / "keep"));
}

// Disabled, quarantined and pending-restart records are left out, but a LoadFailed one is still
// loaded. b depends on pending (not in the list, so ignored) and, like vastrimo through the
// built-in table, waits on zelk-server. So failed goes first, then zelk-server, then b before
// vastrimo by byte order.
TEST(StoreOperations, LoadOrderLeavesOutWhatCannotLoad) {
  Fixture f;
  f.add("disabled").enabled = false;
  f.add("quarantined").health.status = PluginHealthStatus::Quarantined;
  f.add("pending").activation = PluginActivation::PendingRestart;
  f.add("failed").health.status = PluginHealthStatus::LoadFailed;
  f.add("zelk-server");
  f.add("vastrimo");
  f.add("b").dependencies = {"pending", "zelk-server"};
  EXPECT_EQ(plugins_in_load_order(f.store), (std::vector<std::string>{"failed", "zelk-server", "b", "vastrimo"}));
}

// Upserting with an existing tx_id replaces the record in place. A 33rd distinct id pushes out the
// oldest (tx-0). find_update_record returns only records that have an outcome.
TEST(StoreOperations, UpdateJournalKeepsThe32Newest) {
  Fixture f;
  const auto record = [&](int n, std::optional<UpdateOutcome> outcome = std::nullopt) {
    UpdateRecord r;
    r.tx_id = "tx-" + std::to_string(n);
    r.plugin_id = "p";
    r.to_version = std::to_string(n);
    r.outcome = outcome;
    r.started_at = r.updated_at = f.now;
    return r;
  };
  for (int n = 0; n < 32; ++n) ASSERT_TRUE(upsert_update_record(f.store, record(n)));
  ASSERT_TRUE(upsert_update_record(f.store, record(5, UpdateOutcome::Applied)));
  auto journal = f.on_disk().update_journal;
  ASSERT_EQ(journal.size(), 32u);
  EXPECT_EQ(journal[5].outcome, UpdateOutcome::Applied) << "replaced in place";

  ASSERT_TRUE(upsert_update_record(f.store, record(32)));
  journal = f.on_disk().update_journal;
  ASSERT_EQ(journal.size(), 32u);
  EXPECT_EQ(journal.front().tx_id, "tx-1");
  EXPECT_EQ(journal.back().tx_id, "tx-32");

  EXPECT_EQ(find_update_record(f.store, "tx-5")->outcome, UpdateOutcome::Applied);
  EXPECT_FALSE(find_update_record(f.store, "tx-6")) << "unfinished records are passed over";
}

// Only StagedForRestart records started before the cut-off and not yet attempted are marked, and
// their updated_at becomes now. f.now starts at t0, so "old" (t0-1h) is marked, "new" (t0+1h) is
// not, and "done" keeps its timestamp.
TEST(StoreOperations, StagedUpdatesBeforeTheCutOffAreMarked) {
  Fixture f;
  const auto staged = [&](std::string id, UtcTime started, bool attempted) {
    UpdateRecord r;
    r.tx_id = std::move(id);
    r.outcome = UpdateOutcome::StagedForRestart;
    r.started_at = r.updated_at = started;
    r.restart_attempted = attempted;
    return r;
  };
  f.store.data.update_journal = {staged("old", f.now - 1h, false), staged("new", f.now + 1h, false),
                                 staged("done", f.now - 1h, true)};
  f.now += 2h;
  ASSERT_TRUE(mark_staged_updates_restart_attempted(f.store, t0()));
  const auto journal = f.on_disk().update_journal;
  EXPECT_TRUE(journal[0].restart_attempted);
  EXPECT_EQ(journal[0].updated_at, f.now);
  EXPECT_FALSE(journal[1].restart_attempted);
  EXPECT_EQ(journal[2].updated_at, t0() - 1h);
}

// Promotion with nothing pending returns an empty list and skips the save. With a pending record
// it returns that id and saves. The new journal made after the clock advanced one second starts
// empty under a different id.
TEST(StoreOperations, PromotionAndBootJournal) {
  Fixture f;
  EXPECT_TRUE(promote_pending_restart_plugins(f.store)->empty());
  EXPECT_FALSE(fs::exists(f.store.registry_path)) << "nothing promoted, nothing saved";
  f.add("a").activation = PluginActivation::PendingRestart;
  f.add("b");
  EXPECT_EQ(promote_pending_restart_plugins(f.store).value(), std::vector<std::string>{"a"});
  EXPECT_EQ(f.on_disk().plugins.at("a").activation, PluginActivation::Active);

  ASSERT_TRUE(record_boot_journal_step(f.store, "a", "plugin:dlopen"));
  const auto journal = f.on_disk().boot_journal;
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0].at, f.now);
  f.now += 1s;
  start_new_boot_journal(f.store);
  EXPECT_TRUE(f.store.data.boot_journal.entries.empty());
  EXPECT_NE(f.store.data.boot_journal.boot_id, journal.boot_id);
}

// A subdirectory becomes a record only if it is not hidden and holds plugin.so, and a manifest
// that cannot be parsed skips it. Without a manifest, a Dev record is named after the directory,
// with dashes turned into spaces, version "dev". With a manifest, the record takes the manifest's
// id whatever the directory is called. It also keeps the stored enabled flag and granted
// permissions, and detects .previous. The result lists only the ids it added or changed.
TEST(StoreOperations, SyncFromDisk) {
  Fixture f;
  const auto& root = f.store.plugins_dir;
  write(root / ".hidden" / "plugin.so", "x");
  write(root / "no-library" / "readme", "x");
  write(root / "plain-file", "x");
  write(root / "my-dev-tool" / "plugin.so", "x");
  write(root / "broken" / "plugin.so", "x");
  write(root / "broken" / "manifest.json", "{");
  write(root / "pkg" / "plugin.so", "x");
  write(root / "pkg" / "manifest.json",
        R"({"id": "real-id", "name": "Real", "version": "3.1.0", "platform": "linux-x64",
            "binary": {"name": "plugin.so"}, "plugin_api_version": 6})");
  write(root / "pkg" / ".previous" / "plugin.so", "old");
  auto& old = f.add("real-id");
  old.enabled = false;
  old.granted_permissions = {"net"};
  old.paths.active = "/moved";

  auto ids = sync_plugins_from_disk(f.store);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"my-dev-tool", "real-id"})) << "the broken manifest is skipped";

  const auto on_disk = f.on_disk();
  const auto& dev = on_disk.plugins.at("my-dev-tool");
  EXPECT_EQ(dev.name, "my dev tool");
  EXPECT_EQ(dev.version, "dev");
  EXPECT_EQ(dev.source, PluginSource::Dev);
  EXPECT_EQ(dev.activation, PluginActivation::Active);
  EXPECT_EQ(dev.platform, "linux");
  const auto& real = on_disk.plugins.at("real-id");
  EXPECT_EQ(real.version, "3.1.0");
  EXPECT_FALSE(real.enabled);
  EXPECT_EQ(real.granted_permissions, std::vector<std::string>{"net"});
  EXPECT_EQ(real.plugin_api_version, 6u);
  EXPECT_EQ(real.paths.previous, root / "pkg" / ".previous");

  // Registered at the same path: unchanged whatever the manifest says now.
  write(root / "pkg" / "manifest.json",
        R"({"id": "real-id", "name": "Real", "version": "9.9.9", "platform": "linux-x64",
            "binary": {"name": "plugin.so"}})");
  // The record already points at this path, so it is left as it is and the newer manifest version
  // is ignored.
  EXPECT_TRUE(sync_plugins_from_disk(f.store)->empty());
  EXPECT_EQ(f.store.data.plugins.at("real-id").version, "3.1.0");
}

// The API version is filled from the manifest in the plugin's directory only for records without
// one: q keeps 5, and a record with no manifest stays unset.
TEST(StoreOperations, BackfillApiStamps) {
  Fixture f;
  const auto dir = f.store.plugins_dir / "p";
  write(dir / "manifest.json", R"({"version": "1", "plugin_api_version": 6})");
  f.add("p");
  f.add("q").plugin_api_version = 5;
  f.add("none");
  ASSERT_TRUE(backfill_plugin_abi_stamps(f.store));
  EXPECT_EQ(f.on_disk().plugins.at("p").plugin_api_version, 6u);
  EXPECT_EQ(f.on_disk().plugins.at("q").plugin_api_version, 5u);
  EXPECT_FALSE(f.on_disk().plugins.at("none").plugin_api_version);
}

}  // namespace
}  // namespace zelk::plugin_store
