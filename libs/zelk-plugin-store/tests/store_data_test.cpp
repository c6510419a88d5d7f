/*
 * Tests how the plugin store document is read and written. A full document must come back byte for
 * byte, and absent optional members take defaults. Some readings are lenient and others are
 * refused, and every refusal error gives its line. Date-times are written in UTC with the shortest
 * exact fraction, and a path that is not UTF-8 cannot be written. The tests also cover which
 * readiness a plugin gets when conditions overlap, and the compact camelCase records written for
 * the interface. Most cases are built from `minimal_document` by splicing or cutting text, so a
 * refusal is caused by just one member.
 */
#include "zelk/plugin_store/store_data.hpp"

#include <gtest/gtest.h>

namespace zelk::plugin_store {
namespace {

using namespace std::chrono_literals;

// Every member of every record, in written order.
constexpr std::string_view kFullDocument = R"({
  "safe_mode_active": true,
  "safe_mode_from_boot_crash": true,
  "boot_journal": {
    "boot_id": "1700000000000-42",
    "status": "complete",
    "host_phase": "webview_ready",
    "entries": [
      {
        "plugin_id": "alpha",
        "step": "plugin:dlopen",
        "at": "2026-01-02T03:04:05.500Z"
      }
    ]
  },
  "plugins": {
    "alpha": {
      "id": "alpha",
      "name": "Alpha",
      "version": "1.2.3",
      "platform": "linux",
      "arch": "x64",
      "enabled": false,
      "activation": "pending_restart",
      "source": "marketplace",
      "install_date": "2026-01-02T03:04:05.123+00:00",
      "paths": {
        "active": "/data/plugins/alpha",
        "previous": "/data/plugins/alpha/.previous",
        "staging": "/data/plugins/alpha/.staging"
      },
      "health": {
        "status": "quarantined",
        "extension": {
          "state": "failed",
          "message": "boom"
        },
        "failure_count": 3,
        "quarantine_reason": "runtime_panic",
        "last_error": "panicked",
        "last_success_at": "2026-01-01T00:00:00Z",
        "quarantined_at": "2026-01-02T00:00:00.000001Z"
      },
      "marketplace": {
        "version_id": "v-9",
        "slug": "alpha"
      },
      "dependencies": [
        "beta"
      ],
      "granted_permissions": [
        "net"
      ],
      "plugin_api_version": 6
    }
  },
  "update_journal": [
    {
      "txId": "tx-1",
      "pluginId": "alpha",
      "fromVersion": "1.0.0",
      "toVersion": "1.2.3",
      "phase": "committed",
      "outcome": "staged_for_restart",
      "recovery": "restart",
      "restartAttempted": true,
      "error": "later",
      "startedAt": "2026-01-02T03:04:05.000000001Z",
      "updatedAt": "2026-01-02T03:04:06Z"
    }
  ]
})";

// A plugin record with only its required members; `health` and `paths` are
// substituted by the cases.
std::string minimal_document(std::string_view plugin_members = "", std::string_view health = R"({"status": "healthy"})",
                             std::string_view top_members = "") {
  // The health object goes right after `"health": `, and `plugin_members` follows it directly, so
  // that argument must start with a comma. Then "}}" closes plugin "p" and `plugins`, and
  // `top_members` (also comma-led) comes before the final brace that closes the document.
  return std::string(R"({"safe_mode_active": false, "boot_journal": {"boot_id": "b", "status": "in_progress",
    "host_phase": "host_setup"}, "plugins": {"p": {"id": "p", "name": "P", "version": "1", "platform": "linux",
    "arch": "x64", "enabled": true, "activation": "active", "source": "dev", "install_date": "d",
    "paths": {"active": "/x"}, "health": )") +
         std::string(health) + std::string(plugin_members) + "}}" + std::string(top_members) + "}";
}

// Exact equality means the writer reproduces this layout: two-space indent, members in this order,
// and `install_date` kept as its own text with its offset.
TEST(StoreDocument, FullDocumentRoundTripsExactly) {
  auto data = read_store_document(kFullDocument);
  ASSERT_TRUE(data.has_value()) << data.error();
  const auto& p = data->plugins.at("alpha");
  EXPECT_EQ(p.activation, PluginActivation::PendingRestart);
  // An extension object with state "failed" and a message reads as `ExtensionFailed` carrying that
  // message.
  EXPECT_EQ(p.health.extension, ExtensionHealth(ExtensionFailed{"boom"}));
  EXPECT_EQ(p.health.quarantine_reason, QuarantineReason::RuntimePanic);
  EXPECT_EQ(data->update_journal.at(0).outcome, UpdateOutcome::StagedForRestart);
  auto written = write_store_document(*data);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, kFullDocument);
}

// Shows which missing members default: the boot-crash flag to false, the journal and dependencies
// to empty, the extension to not_bundled, and marketplace and API version to none.
TEST(StoreDocument, AbsentOptionalMembersTakeDefaultsAndAreWrittenInFull) {
  auto data = read_store_document(minimal_document());
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_FALSE(data->safe_mode_from_boot_crash);
  EXPECT_TRUE(data->update_journal.empty());
  const auto& p = data->plugins.at("p");
  EXPECT_EQ(p.health.extension, ExtensionHealth(ExtensionNotBundled{}));
  EXPECT_FALSE(p.marketplace);
  EXPECT_FALSE(p.plugin_api_version);
  EXPECT_TRUE(p.dependencies.empty());

  const auto text = write_store_document(*data).value();
  // Reading what was written gives the same record.
  EXPECT_EQ(read_store_document(text).value(), *data);
  // These defaults are still written out: explicit nulls, empty arrays and a not_bundled extension
  // object. The ten-space indent pins the extension's nesting depth.
  for (std::string_view member : {"\"safe_mode_from_boot_crash\": false", "\"update_journal\": []",
                                  "\"last_error\": null", "\"last_success_at\": null", "\"quarantined_at\": null",
                                  "\"dependencies\": []", "\"extension\": {\n          \"state\": \"not_bundled\""})
    EXPECT_NE(text.find(member), std::string::npos) << member;
  // These members are left out entirely when absent, rather than written as null.
  for (std::string_view member : {"quarantine_reason", "marketplace", "plugin_api_version", "previous", "staging"})
    EXPECT_EQ(text.find(member), std::string::npos) << member;
}

// Each lenient text must read, and what is written back must drop the unknown members, the old
// name and the null `quarantine_reason`.
TEST(StoreDocument, LenientReadings) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"null optionals read as none",
       minimal_document(R"(, "marketplace": null, "plugin_api_version": null)",
                        R"({"status": "healthy", "quarantine_reason": null, "last_error": null})")},
      {"unknown members at every level",
       minimal_document(R"(, "extra": [1, {"a": 2}])", R"({"status": "healthy", "what": 1})", R"(, "later": {})")},
      {"old failure-count name", minimal_document("", R"({"status": "healthy", "consecutive_boot_failures": 2})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = read_store_document(c.text);
    ASSERT_TRUE(data.has_value()) << data.error();
    const auto text = write_store_document(*data).value();
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("consecutive_boot_failures"), std::string::npos);
    EXPECT_EQ(text.find("quarantine_reason"), std::string::npos);
  }
  // The old member name `consecutive_boot_failures` fills `failure_count`, here with the value 2.
  EXPECT_EQ(read_store_document(cases[2].text)->plugins.at("p").health.failure_count, 2u);
}

// Duplicate keys inside `plugins` are accepted, and the later value replaces the earlier one.
TEST(StoreDocument, LaterRepeatedPluginMemberWins) {
  auto text = minimal_document();
  // A second "p" member, before the braces closing `plugins` and the document.
  text.insert(text.size() - 2,
              R"(, "p": {"id": "p", "name": "Second", "version": "2", "platform": "linux", "arch": "x64",
    "enabled": false, "activation": "active", "source": "dev", "install_date": "d", "paths": {"active": "/y"},
    "health": {"status": "healthy"}})");
  // The insert at size minus 2 lands after the first "p" object closes but before the closing
  // braces of `plugins` and of the document.
  auto data = read_store_document(text);
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->plugins.at("p").name, "Second");
}

// Each text must fail, and its error must hold the expected fragment and a " at line " location.
// Some of these cases show rules worth noting. Null is refused for `boot_journal` and for
// `dependencies`. The old and new failure-count names together count as a duplicate
// `failure_count`. 4294967296 is one past the largest u32.
TEST(StoreDocument, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string fault;  // a part of the error text
  };
  const Case cases[] = {
      {"no safe_mode_active", R"({"boot_journal": {"boot_id": "b", "status": "complete", "host_phase": "complete"},
        "plugins": {}})",
       "missing field `safe_mode_active`"},
      {"no boot_journal", R"({"safe_mode_active": false, "plugins": {}})", "missing field `boot_journal`"},
      {"null boot_journal", R"({"safe_mode_active": false, "boot_journal": null, "plugins": {}})",
       "invalid type: null"},
      {"no plugins", R"({"safe_mode_active": false, "boot_journal": {"boot_id": "b", "status": "complete",
        "host_phase": "complete"}})",
       "missing field `plugins`"},
      {"both failure-count names",
       minimal_document("", R"({"status": "healthy", "failure_count": 1, "consecutive_boot_failures": 2})"),
       "duplicate field `failure_count`"},
      {"failed extension without message",
       minimal_document("", R"({"status": "healthy", "extension": {"state": "failed"}})"), "missing field `message`"},
      {"extension as a bare string", minimal_document("", R"({"status": "healthy", "extension": "loaded"})"),
       "invalid type"},
      {"extension without state", minimal_document("", R"({"status": "healthy", "extension": {"message": "x"}})"),
       "missing field `state`"},
      {"unknown source",
       [] {
         auto t = minimal_document();
         // The 5 characters replaced are the quoted `"dev"`, so only the source value changes.
         t.replace(t.find("\"dev\""), 5, "\"beta\"");
         return t;
       }(),
       "unknown variant `beta`, expected one of `marketplace`, `manual`, `dev`, `bundled`"},
      {"null dependencies", minimal_document(R"(, "dependencies": null)"), "invalid type: null"},
      {"u32 out of range", minimal_document(R"(, "plugin_api_version": 4294967296)"), "invalid value"},
      {"negative u32", minimal_document("", R"({"status": "healthy", "failure_count": -1})"), "invalid value"},
      {"date-time not RFC 3339", minimal_document("", R"({"status": "healthy", "last_success_at": "yesterday"})"),
       "line"},
      {"repeated top-level member", minimal_document("", R"({"status": "healthy"})", R"(, "safe_mode_active": true)"),
       "duplicate field `safe_mode_active`"},
      {"trailing characters", minimal_document() + " x", "trailing characters"},
      {"no activation",
       [] {
         auto t = minimal_document();
         // 24 characters is the exact length of `"activation": "active", ` including the trailing
         // space.
         t.erase(t.find(R"("activation": "active", )"), 24);
         return t;
       }(),
       "missing field `activation`"},
      {"no install_date",
       [] {
         auto t = minimal_document();
         // 20 characters is the exact length of `"install_date": "d",`.
         t.erase(t.find(R"("install_date": "d",)"), 20);
         return t;
       }(),
       "missing field `install_date`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = read_store_document(c.text);
    ASSERT_FALSE(data.has_value());
    EXPECT_NE(data.error().find(c.fault), std::string::npos) << data.error();
    // Every refusal carries a location, whatever its fault.
    EXPECT_NE(data.error().find(" at line "), std::string::npos) << data.error();
  }
}

// The fraction is written in groups of three digits, with only as many groups as the value needs.
// Whole seconds get none, 500ms gives ".500", 1us gives ".000001" and 1ns gives ".000000001".
TEST(StoreDocument, DateTimesAreWrittenInUtcWithTheShortestExactFraction) {
  const auto noon = core::parse_rfc3339("2026-05-06T12:00:00Z").value();
  struct Case {
    UtcTime at;
    const char* written;
  };
  const Case cases[] = {
      {noon, "2026-05-06T12:00:00Z"},
      {noon + 500ms, "2026-05-06T12:00:00.500Z"},
      {noon + 1us, "2026-05-06T12:00:00.000001Z"},
      {noon + 1ns, "2026-05-06T12:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    // A default-built document with a single boot-journal entry is enough to reach the date-time
    // writer.
    PluginStoreData data;
    data.boot_journal.entries.push_back({"p", "plugin:loaded", c.at});
    const auto text = write_store_document(data).value();
    EXPECT_NE(text.find(std::string("\"at\": \"") + c.written + "\""), std::string::npos) << text;
  }
  // Another offset reads as the same instant and is written back in UTC.
  auto data = read_store_document(
      minimal_document("", R"({"status": "healthy", "last_success_at": "2026-05-06T14:00:00+02:00"})"));
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->plugins.at("p").health.last_success_at, noon);
  EXPECT_NE(write_store_document(*data)->find(R"("last_success_at": "2026-05-06T12:00:00Z")"), std::string::npos);
}

// Bytes 0xff and 0xfe cannot form UTF-8. Writing the store fails with this exact message, and
// writing the interface record list fails as well.
TEST(StoreDocument, PathThatIsNotUtf8CannotBeWritten) {
  PluginStoreData data;
  ManagedPlugin p;
  p.id = "p";
  p.paths.active = std::filesystem::path(std::string("/data/\xff\xfe"));
  data.plugins.emplace("p", p);
  EXPECT_EQ(write_store_document(data).error(), "path contains invalid UTF-8 characters");
  auto info = installed_plugin_info(p, std::nullopt);
  EXPECT_FALSE(write_installed_plugins({info}).has_value());
}

// The cases fix this precedence. Quarantined beats disabled, disabled beats pending restart, and
// pending restart beats a load failure, which gives failed. Only an enabled, active and healthy
// plugin is ready.
TEST(Readiness, FirstMatchWins) {
  struct Case {
    bool enabled;
    PluginActivation activation;
    PluginHealthStatus status;
    PluginReadiness expected;
  };
  using A = PluginActivation;
  using S = PluginHealthStatus;
  using R = PluginReadiness;
  const Case cases[] = {
      {true, A::Active, S::Healthy, R::Ready},
      {true, A::Active, S::LoadFailed, R::Failed},
      {false, A::Active, S::Quarantined, R::Quarantined},
      {true, A::PendingRestart, S::LoadFailed, R::PendingRestart},
      {false, A::PendingRestart, S::LoadFailed, R::Disabled},
      {true, A::PendingRestart, S::Quarantined, R::Quarantined},
  };
  for (const auto& c : cases) {
    ManagedPlugin p;
    p.enabled = c.enabled;
    p.activation = c.activation;
    p.health.status = c.status;
    // `to_string` puts the readiness name in the failure output, in place of an enum number.
    EXPECT_EQ(plugin_readiness(p), c.expected) << to_string(c.expected);
  }
}

// Interface records are compact JSON with camelCase keys, and optional fields that are absent are
// omitted instead of written as null.
TEST(InterfaceRecords, CompactCamelCaseWithOmissions) {
  ManagedPlugin p;
  p.id = "alpha";
  p.name = "Alpha";
  p.version = "2.0.0";
  p.enabled = true;
  p.install_date = "2026-01-02T03:04:05+00:00";
  p.paths.active = "/data/plugins/alpha";
  p.platform = "linux";
  p.arch = "x64";
  p.health.status = PluginHealthStatus::LoadFailed;
  p.source = PluginSource::Dev;
  EXPECT_EQ(
      write_installed_plugins({installed_plugin_info(p, std::nullopt)}).value(),
      R"([{"id":"alpha","name":"Alpha","version":"2.0.0","enabled":true,"installDate":"2026-01-02T03:04:05+00:00",)"
      R"("pluginPath":"/data/plugins/alpha","platform":"linux","arch":"x64","healthStatus":"load_failed",)"
      R"("activation":"active","readiness":"failed","source":"dev"}])");
  p.plugin_api_version = 6;
  // The API version and the loaded version go between readiness and source.
  const auto with_loaded = write_installed_plugins({installed_plugin_info(p, "1.9.0")}).value();
  EXPECT_NE(with_loaded.find(R"("readiness":"failed","pluginApiVersion":6,"loadedVersion":"1.9.0","source":"dev")"),
            std::string::npos);

  UpdateRecord r;
  r.tx_id = "t";
  r.plugin_id = "alpha";
  r.to_version = "2.0.0";
  r.started_at = core::parse_rfc3339("2026-01-02T03:04:05Z").value();
  r.updated_at = r.started_at;
  // `phase` defaults to "started" and `restartAttempted` to false, and both are written.
  // `fromVersion`, `outcome`, `recovery` and `error` are omitted when unset.
  EXPECT_EQ(write_update_journal({r}),
            R"([{"txId":"t","pluginId":"alpha","toVersion":"2.0.0","phase":"started","restartAttempted":false,)"
            R"("startedAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z"}])");
}

}  // namespace
}  // namespace zelk::plugin_store
