// The plugin management commands through the real program and its stdio
// bridge, with fixture plugins installed in a temporary application directory.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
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
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used both as the plugin id and as the name of the built fixture; the fixture reports version
// 1.2.3 while install records 0.1.0, so the tests can tell the stored version from the running
// one.
constexpr const char* kGood = "fixture-good";

using test::fixture_library;
using test::read_text;
using test::write_text;

// One test's environment: a fresh temporary XDG tree plus the bridge process. Plugins installed
// before start() are what the host finds when it starts; folders added later must be registered
// with register_plugins_from_disk.
struct Zelk {
  testing::TempXdgDirs dirs = testing::TempXdgDirs::create().value();
  // Null until start(); reply, ok, err, echo and the state-change readers all dereference it, so
  // they may only be called after start().
  std::unique_ptr<testing::BridgeProcess> process;

  // The application directory under the temporary data home; both the store and the plugins/
  // folder live here.
  fs::path data_dir() const { return dirs.data_home() / "zelk"; }
  // plugins/<id>, the folder install() fills and the uninstall tests check for deletion.
  fs::path plugin_dir(const std::string& id) const { return data_dir() / "plugins" / id; }

  // Copies the fixture built in `fixture` into plugins/<id> and records it;
  // `change` adjusts the stored record before it is saved.
  void install(const std::string& id, const std::string& fixture,
               const std::function<void(ps::ManagedPlugin&)>& change = {}) {
    // The fixture's library is copied into the plugin's own folder before the record is written,
    // so the record always points at an existing copy.
    test::copy_plugin_library(fixture_library(fixture), plugin_dir(id));
    // Every record is stored as version 0.1.0; the `change` callback runs on the registration
    // before it is saved, which is how tests mark a plugin disabled, bundled, quarantined or moved
    // elsewhere.
    test::record_installed(data_dir(), test::registration_of(id, "0.1.0", plugin_dir(id)), change);
  }

  // Read from disk on each call, so it shows what the host has persisted, not what it holds in
  // memory.
  ps::PluginStoreData stored() const { return test::stored_data(data_dir()); }

  void start(std::vector<std::string> extra_env = {}) {
    // Extra entries are passed as NAME=value environment strings; start_until_ready fills
    // `process` once the host reports it is ready.
    test::start_until_ready(test::bridge_options(dirs, extra_env), process);
  }

  // The reply line of one request.
  ordered_json reply(std::string_view cmd, ordered_json args = ordered_json::object()) {
    // Each request waits at most 30 seconds for its reply line.
    auto answer = process->request(cmd, std::move(args), 30s);
    // A failed request is recorded as a test failure and yields a null JSON value, so the contains
    // checks in ok() and err() fail as well instead of crashing.
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(ordered_json());
  }
  ordered_json ok(std::string_view cmd, ordered_json args = ordered_json::object()) {
    auto answer = reply(cmd, std::move(args));
    // The command name and the whole reply are printed, so an unexpected "err" reply shows its
    // text.
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    // Null when the reply has no "ok" key, so comparisons fail rather than throw.
    return answer.value("ok", ordered_json());
  }
  std::string err(std::string_view cmd, ordered_json args = ordered_json::object()) {
    auto answer = reply(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
    // An empty string when the reply has no "err" key.
    return answer.value("err", std::string());
  }

  // Payloads of "plugin:state_changed" so far.
  std::vector<ordered_json> state_changes() const { return test::event_payloads(*process, "plugin:state_changed"); }
  ordered_json last_state_change() const {
    auto all = state_changes();
    // A null value when no event arrived yet, so a dump comparison fails cleanly instead of
    // indexing an empty vector.
    return all.empty() ? ordered_json() : all.back();
  }

  ordered_json echo(const std::string& id) {
    // The whole reply is returned, not just "ok", so callers can check whether the plugin answered
    // or the host refused.
    return reply("invoke_plugin_command", {{"pluginId", id}, {"command", "echo"}, {"args", {{"x", 1}}}});
  }
};

// Keeps the order given, so comparisons with list_plugins also check the order the host lists
// plugins in.
ordered_json ids(std::initializer_list<const char*> list) {
  ordered_json out = ordered_json::array();
  for (const auto* id : list) out.push_back(id);
  return out;
}

// Walks one plugin through list, metadata, unload, load, reload and quarantine clearing, counting
// the plugin:state_changed events after each step.
TEST(PluginManagementBridge, UnloadLoadReloadAndWhatTheRegistryReports) {
  Zelk zelk;
  zelk.install(kGood, kGood);
  zelk.start();

  EXPECT_EQ(zelk.ok("list_plugins"), ids({kGood}));
  const auto metadata = zelk.ok("get_plugin_metadata", {{"pluginId", kGood}});
  // Compared as dumped text, so key order counts, not just content.
  EXPECT_EQ(metadata.dump(),
            R"({"id":"fixture-good","name":"Fixture Good","version":"1.2.3","description":"well-behaved fixture",)"
            R"("author":"zelk","capabilities":{"providesDownloads":false,"providesStreaming":false,)"
            R"("providesSearch":false,"providesCasting":false},"platforms":[]})")
      << "keys as the metadata writer orders them";
  // Ids are looked up as given, not checked against the id rule.
  EXPECT_EQ(zelk.err("get_plugin_metadata", {{"pluginId", "Fixture-Good"}}), "Plugin not found: Fixture-Good");
  // The same object as get_plugin_metadata, wrapped in a one-element array.
  EXPECT_EQ(zelk.ok("list_plugins_with_metadata"), ordered_json::array({metadata}));

  const auto installed = zelk.ok("list_installed_plugins");
  ASSERT_EQ(installed.size(), 1u) << installed.dump();
  // The record written by install() at 0.1.0, while the loaded library reports 1.2.3.
  EXPECT_EQ(installed[0]["version"], "0.1.0") << "the stored version";
  EXPECT_EQ(installed[0]["loadedVersion"], "1.2.3") << "the running version";
  EXPECT_EQ(installed[0]["readiness"], "ready");

  EXPECT_EQ(zelk.ok("unload_plugin", {{"pluginId", kGood}}), nullptr);
  EXPECT_EQ(zelk.last_state_change().dump(), R"({"event":"unloaded","plugin_id":"fixture-good"})");
  EXPECT_EQ(zelk.ok("list_plugins"), ordered_json::array());
  // The running version disappears from the installed list once the plugin is unloaded, while the
  // entry itself stays.
  EXPECT_FALSE(zelk.ok("list_installed_plugins")[0].contains("loadedVersion"));
  EXPECT_TRUE(zelk.echo(kGood).contains("err"));
  // Reload needs a plugin that is currently loaded.
  EXPECT_EQ(zelk.err("reload_plugin", {{"pluginId", kGood}}),
            "Plugin 'fixture-good' is not loaded or is a static plugin");
  // Not loaded any more, but still installed: unloading again changes nothing and says so.
  EXPECT_EQ(zelk.ok("unload_plugin", {{"pluginId", kGood}}), nullptr);
  // Two events: the second unload also sent "unloaded" even though nothing was loaded.
  EXPECT_EQ(zelk.state_changes().size(), 2u);

  EXPECT_EQ(zelk.ok("load_plugin", {{"pluginId", kGood}}), nullptr);
  EXPECT_EQ(zelk.last_state_change().dump(), R"({"event":"loaded","plugin_id":"fixture-good"})");
  EXPECT_EQ(zelk.ok("list_plugins"), ids({kGood}));
  EXPECT_TRUE(zelk.echo(kGood).contains("ok")) << zelk.echo(kGood).dump();
  // Loading a loaded plugin reloads it.
  EXPECT_EQ(zelk.ok("load_plugin", {{"pluginId", kGood}}), nullptr);
  // Four events: unloaded twice, loaded, then one more for the load of an already loaded plugin.
  EXPECT_EQ(zelk.state_changes().size(), 4u);

  const auto manifest = zelk.ok("reload_plugin", {{"pluginId", kGood}});
  EXPECT_EQ(manifest["id"], kGood);
  EXPECT_EQ(manifest["version"], "1.2.3");
  EXPECT_TRUE(zelk.echo(kGood).contains("ok"));
  // Still four after the reload: a reload sends no plugin:state_changed event.
  EXPECT_EQ(zelk.state_changes().size(), 4u) << "a reload is announced by plugin:reloaded only";
  // A zero wait, so the plugin:reloaded event must already have arrived with the reply.
  EXPECT_TRUE(zelk.process->wait_event("plugin:reloaded", 0ms));

  // An id that passes the id rule but has no store entry.
  EXPECT_EQ(zelk.err("load_plugin", {{"pluginId", "nope"}}), "Plugin 'nope' not installed");
  EXPECT_EQ(zelk.err("reload_plugin", {{"pluginId", "Bad/Id"}}), "Invalid plugin id: 'Bad/Id'");
  // A 65-character id is refused by the id rule before any lookup.
  EXPECT_EQ(zelk.err("load_plugin", {{"pluginId", std::string(65, 'a')}}),
            "Invalid plugin id: '" + std::string(65, 'a') + "'");

  // Clearing the quarantine of a running plugin reloads it in place.
  EXPECT_EQ(zelk.ok("clear_plugin_quarantine", {{"pluginId", kGood}}), nullptr);
  EXPECT_EQ(zelk.last_state_change().dump(),
            R"({"event":"quarantine_cleared","plugin_id":"fixture-good","reloaded":true})");
  // Worded differently from load_plugin's "not installed" for an unknown id.
  EXPECT_EQ(zelk.err("clear_plugin_quarantine", {{"pluginId", "nope"}}), "Plugin 'nope' not found");
}

// Sets up a plugin folder with a broken translation and two symlinks into a sibling folder outside
// plugins/, then checks that manifests are reported and that code and translation reads stay
// inside the plugin folder.
TEST(PluginManagementBridge, ExtensionManifestsAndConfinedFileReads) {
  Zelk zelk;
  zelk.install(kGood, kGood);
  // A sibling of the application directory, outside plugins/, whose file must never be returned.
  const auto outside = zelk.dirs.data_home() / "outside";
  write_text(outside / "secret.json", "secret");
  write_text(zelk.plugin_dir(kGood) / "i18n" / "en" / "common.json", "{not json either");
  // The locale folder "de" is a link leading out of the plugin folder.
  fs::create_directory_symlink(outside, zelk.plugin_dir(kGood) / "i18n" / "de");
  // A file inside the plugin folder that is a link to the outside secret.
  fs::create_symlink(outside / "secret.json", zelk.plugin_dir(kGood) / "leak.mjs");
  zelk.start();

  const auto without = zelk.ok("get_plugin_extension_manifests");
  ASSERT_EQ(without.size(), 1u) << without.dump();
  // Eleven keys, all present; the native-library record comes last.
  auto manifest = without[0];
  // The manifest is checked in two parts: the last entry on its own, then the other ten as text.
  ASSERT_EQ(manifest.size(), 11u) << manifest.dump();
  // Taken by position, so the check holds whatever the last key is named.
  const auto native = std::prev(manifest.end());
  EXPECT_EQ(native.value().dump(), R"({"enabled":true,"lib_path":null})");
  const std::string native_key = native.key();
  manifest.erase(native_key);
  EXPECT_EQ(manifest.dump(),
            R"({"id":"fixture-good","name":"Fixture Good","version":"1.2.3","description":"well-behaved fixture",)"
            R"("author":"zelk","capabilities":{"providesDownloads":false,"providesStreaming":false,)"
            R"("providesSearch":false,"providesCasting":false},"i18n":null,"extensions":null,)"
            R"("remoteCommandProxy":null,"typescript":null})");

  // Written while the host runs; the next manifest request reports it, so the manifest is built on
  // each request.
  write_text(zelk.plugin_dir(kGood) / "typescript" / "dist" / "index.mjs", "export default 1;\n");
  const auto with = zelk.ok("get_plugin_extension_manifests");
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0]["typescript"].dump(), R"({"entry":"typescript/dist/index.mjs","bundled":false})");
  EXPECT_EQ(zelk.ok("read_plugin_extension_code", {{"pluginId", kGood}, {"entry", "typescript/dist/index.mjs"}}),
            "export default 1;\n");

  // Parent traversal, traversal through a real folder, an absolute path and a symlink leading
  // outside are each refused with the same prefix.
  for (const char* entry : {"../x", "typescript/../../outside/secret.json", "/etc/hostname", "leak.mjs"}) {
    EXPECT_THAT(zelk.err("read_plugin_extension_code", {{"pluginId", kGood}, {"entry", entry}}),
                StartsWith("Failed to read plugin extension: "))
        << entry;
  }
  // The plugin id is checked by the id rule before the entry path is looked at.
  EXPECT_EQ(zelk.err("read_plugin_extension_code", {{"pluginId", "../x"}, {"entry", "a"}}),
            "Invalid plugin id: '../x'");
  // Cut short at the NUL, the path would name the module itself.
  EXPECT_EQ(zelk.err("read_plugin_extension_code",
                     {{"pluginId", kGood}, {"entry", std::string("typescript/dist/index.mjs\0.png", 30)}}),
            "Failed to read plugin extension: path contains a NUL byte");

  // Builds the request for one translation; every field is const char*, so it cannot carry an
  // embedded NUL.
  const auto translation = [&](const char* path, const char* locale, const char* name) {
    return ordered_json{{"pluginId", kGood}, {"translationsPath", path}, {"locale", locale}, {"namespace", name}};
  };
  // Handed over as stored, valid JSON or not.
  EXPECT_EQ(zelk.ok("read_plugin_translation", translation("i18n", "en", "common")), "{not json either");
  struct Refused {
    const char* path;
    const char* locale;
    const char* name;
    const char* text;
  };
  // A missing locale, traversal in the locale, a ".." translations path, the root as translations
  // path, and a locale folder that is a link leading outside; the message names plugin, locale and
  // namespace but never the translations path.
  for (const auto& c : {Refused{"i18n", "fr", "common", "Translation not found: fixture-good/fr/common"},
                        Refused{"i18n", "../en", "common", "Translation not found: fixture-good/../en/common"},
                        Refused{"..", "i18n/en", "common", "Translation not found: fixture-good/i18n/en/common"},
                        Refused{"/", "en", "common", "Translation not found: fixture-good/en/common"},
                        Refused{"i18n", "de", "secret", "Translation not found: fixture-good/de/secret"}}) {
    EXPECT_EQ(zelk.err("read_plugin_translation", translation(c.path, c.locale, c.name)), c.text)
        << c.path << " " << c.locale;
  }
  // "common.json\0" + ".json" cut short at the NUL would read i18n/en/common.json.
  const std::string cut("common.json\0", 12);
  auto with_nul = translation("i18n", "en", "");
  // Set after construction because the helper's const char* parameter would end the string at the
  // NUL.
  with_nul["namespace"] = cut;
  // The error text carries the whole 12-byte namespace, NUL included.
  EXPECT_EQ(zelk.err("read_plugin_translation", with_nul), "Translation not found: fixture-good/en/" + cut);

  // With no download running, cancelling answers false.
  EXPECT_EQ(zelk.ok("cancel_plugin_download"), false);
}

// Enables and disables a working plugin, then enables one whose load fails, and checks both the
// events and what the store records.
TEST(PluginManagementBridge, EnableAndDisable) {
  Zelk zelk;
  zelk.install(kGood, kGood);
  // Stored disabled so it is not loaded at start; the later enable is the first load attempt.
  zelk.install("fixture-init-fails", "fixture-init-fails", [](ps::ManagedPlugin& p) { p.enabled = false; });
  zelk.start();

  EXPECT_EQ(zelk.ok("disable_plugin", {{"pluginId", kGood}}), nullptr);
  EXPECT_EQ(zelk.last_state_change().dump(), R"({"event":"disabled","plugin_id":"fixture-good"})");
  EXPECT_EQ(zelk.ok("list_plugins"), ordered_json::array());
  // Disabling is persisted, not only applied to the running registry.
  EXPECT_FALSE(zelk.stored().plugins.at(kGood).enabled);

  EXPECT_EQ(zelk.ok("enable_plugin", {{"pluginId", kGood}}), nullptr);
  EXPECT_EQ(zelk.last_state_change().dump(), R"({"event":"enabled","plugin_id":"fixture-good"})");
  EXPECT_EQ(zelk.ok("list_plugins"), ids({kGood}));
  EXPECT_TRUE(zelk.echo(kGood).contains("ok"));
  const auto good = zelk.stored().plugins.at(kGood);
  EXPECT_TRUE(good.enabled);
  EXPECT_EQ(good.activation, ps::PluginActivation::Active);
  // A successful load stamps the time of its last success in the stored health.
  EXPECT_TRUE(good.health.last_success_at.has_value());

  // Taken here so later checks can show that failures add no events.
  const auto changes = zelk.state_changes().size();
  const auto failed = zelk.err("enable_plugin", {{"pluginId", "fixture-init-fails"}});
  const std::string prefix = "Plugin 'fixture-init-fails' was enabled in the store but failed to load: ";
  // ASSERT, because the substr below needs the prefix to be there.
  ASSERT_THAT(failed, StartsWith(prefix));
  const auto load_error = failed.substr(prefix.size());
  EXPECT_THAT(load_error, HasSubstr("fixture-init-fails"));
  EXPECT_EQ(zelk.state_changes().size(), changes) << "a failed enable sends no state change";
  const auto record = zelk.stored().plugins.at("fixture-init-fails");
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.activation, ps::PluginActivation::PendingRestart);
  EXPECT_EQ(record.health.status, ps::PluginHealthStatus::LoadFailed);
  // The stored error is the exact text that follows the prefix in the reply.
  EXPECT_EQ(record.health.last_error, load_error);
  // The failed enable leaves the plugin waiting for the next start rather than disabled.
  EXPECT_EQ(zelk.ok("get_plugin_health", {{"pluginId", "fixture-init-fails"}})["readiness"], "pending_restart");

  EXPECT_EQ(zelk.err("enable_plugin", {{"pluginId", "unknown"}}), "Plugin 'unknown' not found");
  // Unloading an unknown plugin succeeds, so the store step is what refuses it.
  EXPECT_EQ(zelk.err("disable_plugin", {{"pluginId", "unknown"}}), "Plugin 'unknown' not found");
  // Empty, 65 characters, a dot, a slash, an upper-case letter and a leading dash; each is refused
  // by all five commands with the same text.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b"),
                                std::string("Abc"), std::string("-a")}) {
    for (const char* cmd : {"enable_plugin", "disable_plugin", "unload_plugin", "uninstall_plugin",
                            "clear_plugin_quarantine"}) {
      EXPECT_EQ(zelk.err(cmd, {{"pluginId", bad}}), "Invalid plugin id: '" + bad + "'") << cmd;
    }
  }
  // None of the thirty refused calls above sent an event.
  EXPECT_EQ(zelk.state_changes().size(), changes);
}

// Uninstalls a bundled plugin, a normal one, a folder with no record, a symlink, a record pointing
// outside plugins/ and an unknown id, then registers a folder that appears later.
TEST(PluginManagementBridge, UninstallDeletesInsidePluginsOnlyAndRefusesBundledPlugins) {
  Zelk zelk;
  // Marked bundled in the store, which is what makes uninstall refuse it.
  zelk.install(kGood, kGood, [](ps::ManagedPlugin& p) { p.source = ps::PluginSource::Bundled; });
  // Installed under its own id from a differently named fixture.
  zelk.install("fixture-reload", "fixture-reload-a");
  // A leftover folder without a store entry, and a link that leads out of plugins/.
  write_text(zelk.plugin_dir("leftover") / "data.txt", "x");
  const auto outside = zelk.dirs.data_home() / "outside";
  write_text(outside / "keep.txt", "keep");
  // plugins/linked is a link to the outside folder.
  fs::create_directory_symlink(outside, zelk.plugin_dir("linked"));
  // A record whose folder lies outside plugins/: the entry goes, the folder stays.
  zelk.install("stray", kGood, [&](ps::ManagedPlugin& p) {
    // Disabled so the host does not try to load it at start.
    p.enabled = false;
    p.paths.active = outside;
  });
  // Its folder under plugins/ is removed, so only the record and the outside path remain.
  fs::remove_all(zelk.plugin_dir("stray"));
  zelk.start();

  // Refused before anything is unloaded or deleted, as the next four checks show.
  EXPECT_EQ(zelk.err("uninstall_plugin", {{"pluginId", kGood}}),
            "Plugin 'fixture-good' is bundled with this build and cannot be uninstalled");
  EXPECT_TRUE(zelk.echo(kGood).contains("ok")) << "a refused uninstall leaves the plugin running";
  EXPECT_TRUE(fs::exists(zelk.plugin_dir(kGood) / "plugin.so"));
  EXPECT_TRUE(zelk.stored().plugins.contains(kGood));
  EXPECT_TRUE(zelk.state_changes().empty());

  // Listed in install order; "stray" is disabled and so absent.
  EXPECT_EQ(zelk.ok("list_plugins"), ids({kGood, "fixture-reload"}));
  EXPECT_EQ(zelk.ok("uninstall_plugin", {{"pluginId", "fixture-reload"}}), nullptr);
  EXPECT_EQ(zelk.last_state_change().dump(), R"({"event":"uninstalled","plugin_id":"fixture-reload"})");
  EXPECT_FALSE(fs::exists(zelk.plugin_dir("fixture-reload")));
  EXPECT_FALSE(zelk.stored().plugins.contains("fixture-reload"));
  EXPECT_EQ(zelk.ok("list_plugins"), ids({kGood}));

  // A folder with no store entry is still deleted.
  EXPECT_EQ(zelk.ok("uninstall_plugin", {{"pluginId", "leftover"}}), nullptr);
  EXPECT_FALSE(fs::exists(zelk.plugin_dir("leftover")));
  EXPECT_EQ(zelk.ok("uninstall_plugin", {{"pluginId", "linked"}}), nullptr);
  EXPECT_FALSE(fs::is_symlink(zelk.plugin_dir("linked")));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep") << "the link went, not what it points at";
  // Only the record goes; the outside folder it points at is checked to be intact below.
  EXPECT_EQ(zelk.ok("uninstall_plugin", {{"pluginId", "stray"}}), nullptr);
  EXPECT_FALSE(zelk.stored().plugins.contains("stray"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  // An id with neither record nor folder still answers null and sends an event.
  EXPECT_EQ(zelk.ok("uninstall_plugin", {{"pluginId", "nowhere"}}), nullptr);
  EXPECT_EQ(zelk.last_state_change().dump(), R"({"event":"uninstalled","plugin_id":"nowhere"})");
  // Five events: fixture-reload, leftover, linked, stray and nowhere, one per successful
  // uninstall.
  EXPECT_EQ(zelk.state_changes().size(), 5u);

  // A folder that appears while the host runs is registered on request, then loads.
  fs::create_directories(zelk.plugin_dir("fixture-recover"));
  fs::copy_file(fixture_library("fixture-recover-v1"), zelk.plugin_dir("fixture-recover") / "plugin.so");
  // Answers the ids it newly registered; the second call finds nothing new.
  EXPECT_EQ(zelk.ok("register_plugins_from_disk"), ids({"fixture-recover"}));
  EXPECT_EQ(zelk.ok("register_plugins_from_disk"), ordered_json::array());
  EXPECT_EQ(zelk.ok("load_plugin", {{"pluginId", "fixture-recover"}}), nullptr);
  EXPECT_EQ(zelk.ok("list_plugins"), ids({kGood, "fixture-recover"}));
  const auto record = zelk.stored().plugins.at("fixture-recover");
  // A plugin registered from disk is recorded with the Dev source.
  EXPECT_EQ(record.source, ps::PluginSource::Dev);
  EXPECT_EQ(record.health.status, ps::PluginHealthStatus::Healthy);
  EXPECT_TRUE(record.health.last_success_at.has_value()) << "the load is recorded";
}

// Starts with a disabled, quarantined plugin and clears its quarantine; the reload attempt fails
// because nothing is loaded, yet the store is reset for the next start.
TEST(PluginManagementBridge, ClearingAQuarantineWhoseReloadFailsLeavesThePluginForTheNextStart) {
  Zelk zelk;
  zelk.install(kGood, kGood, [](ps::ManagedPlugin& p) {
    p.enabled = false;
    p.health.status = ps::PluginHealthStatus::Quarantined;
    p.health.quarantine_reason = ps::QuarantineReason::RuntimePanic;
    p.health.failure_count = 3;
    p.health.last_error = "boom";
    // A quarantine time is set so the test can check that clearing removes it.
    p.health.quarantined_at = core::utc_now();
  });
  zelk.start();
  EXPECT_EQ(zelk.ok("list_plugins"), ordered_json::array()) << "a quarantined plugin is not loaded at start";

  EXPECT_EQ(zelk.ok("clear_plugin_quarantine", {{"pluginId", kGood}}), nullptr);
  // The clear itself succeeds; the failed reload is reported inside the event with the reload
  // command's own error text.
  EXPECT_EQ(zelk.last_state_change().dump(),
            R"({"event":"quarantine_cleared","plugin_id":"fixture-good","reloaded":false,)"
            R"("reload_error":"Plugin 'fixture-good' is not loaded or is a static plugin"})");
  const auto record = zelk.stored().plugins.at(kGood);
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.activation, ps::PluginActivation::PendingRestart);
  EXPECT_EQ(record.health.status, ps::PluginHealthStatus::Healthy);
  // The failure count of 3 set at install is reset to 0.
  EXPECT_EQ(record.health.failure_count, 0u);
  EXPECT_FALSE(record.health.quarantine_reason.has_value());
  EXPECT_FALSE(record.health.last_error.has_value());
  EXPECT_FALSE(record.health.quarantined_at.has_value());
  // Both get_plugin_health and list_installed_plugins report this readiness.
  EXPECT_EQ(zelk.ok("list_installed_plugins")[0]["readiness"], "pending_restart");
}


// Holds a plugin command running past the unload drain limit, so the library is parked, then
// checks disable, enable, quarantine clearing and uninstall against the parked plugin.
TEST(PluginManagementBridge, APluginParkedByADrainTimeOutIsLeftForTheNextStart) {
  Zelk zelk;
  zelk.install(kGood, kGood);
  // Lowers the drain limit to 200 ms, which the slow command outlasts.
  zelk.start({"ZELK_PLUGIN_DRAIN_LIMIT_MS=200"});

  // A command still running when the unload drains parks the library.
  std::thread slow([&] {
    (void)zelk.process->request("invoke_plugin_command",
                                {{"pluginId", kGood}, {"command", "slow"}, {"args", 3000}}, 30s);
  });
  // The disable must start while the slow command is already running inside the plugin.
  ASSERT_TRUE(test::wait_for_log(*zelk.process, "slow command started"));
  // The first disable fails because the drain timed out and the library was parked.
  EXPECT_EQ(zelk.err("disable_plugin", {{"pluginId", kGood}}),
            "Plugin 'fixture-good' library was parked after unload drain timeout; restart the app to remount it");
  // The unload failed before the store write, so the plugin still reads as enabled and no event
  // was sent.
  EXPECT_TRUE(zelk.stored().plugins.at(kGood).enabled) << "the store is written only after the unload";
  EXPECT_TRUE(zelk.state_changes().empty());

  // Unloading a parked plugin does nothing, so the second attempt goes through.
  EXPECT_EQ(zelk.ok("disable_plugin", {{"pluginId", kGood}}), nullptr);
  // The second disable passes the unload and persists the disabled flag.
  EXPECT_FALSE(zelk.stored().plugins.at(kGood).enabled);

  // Worded "an unload drain timeout", unlike the disable error above; both texts are checked as
  // they are.
  const std::string parked =
      "Plugin 'fixture-good' library was parked after an unload drain timeout; restart the app to remount it";
  EXPECT_EQ(zelk.err("enable_plugin", {{"pluginId", kGood}}),
            "Plugin 'fixture-good' was enabled in the store but failed to load: " + parked);
  // The failed enable leaves the plugin enabled but waiting for the next start.
  EXPECT_EQ(zelk.stored().plugins.at(kGood).activation, ps::PluginActivation::PendingRestart);

  EXPECT_EQ(zelk.ok("clear_plugin_quarantine", {{"pluginId", kGood}}), nullptr);
  auto cleared = ordered_json{{"event", "quarantine_cleared"}, {"plugin_id", kGood}, {"reloaded", false},
                              {"reload_error", parked}};
  // Compared as JSON values, not as text, so key order is not checked here.
  EXPECT_EQ(zelk.last_state_change(), cleared);

  EXPECT_EQ(zelk.ok("uninstall_plugin", {{"pluginId", kGood}}), nullptr);
  // The folder of a parked plugin can still be deleted.
  EXPECT_FALSE(fs::exists(zelk.plugin_dir(kGood)));
  EXPECT_FALSE(zelk.stored().plugins.contains(kGood));
  EXPECT_EQ(zelk.last_state_change().dump(), R"({"event":"uninstalled","plugin_id":"fixture-good"})");
  // Joined before `zelk` leaves scope: the thread uses it by reference, and destroying a joinable
  // std::thread calls std::terminate.
  slow.join();
}

}  // namespace
}  // namespace zelk::host
