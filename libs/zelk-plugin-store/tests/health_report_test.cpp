/*
 * Tests the per-plugin health report as JSON. Key order and names are fixed, with camelCase keys
 * and snake_case values. Absent optionals are written as null. The exception is loadedVersion,
 * which appears only when the plugin is loaded and a version is given. Times are written in RFC
 * 3339 with a "+00:00" offset; a fraction appears only when the time has one, and it is kept to
 * the microsecond.
 */
#include <gtest/gtest.h>

#include "zelk/plugin_store/health_report.hpp"

namespace zelk::plugin_store {
namespace {

// value() throws on a parse failure, so a malformed literal fails the test at once.
UtcTime at(const char* text) { return core::parse_rfc3339(text).value(); }

ManagedPlugin plugin(const std::string& id) {
  ManagedPlugin p;
  p.id = id;
  p.version = "1.0.0";
  return p;
}

// The version "9.9.9" is passed but left out because isLoaded is false. A default record reads
// healthy, active and ready, with extension not_bundled and no failures.
TEST(PluginHealthReport, InstalledNotLoadedHasNullsAndNoLoadedVersion) {
  EXPECT_EQ(build_plugin_health_report(plugin_health_report(plugin("a"), false, false, "9.9.9")),
            R"({"id":"a","status":"healthy","extension":{"state":"not_bundled"},"failureCount":0,)"
            R"("quarantineReason":null,"lastError":null,"lastSuccessAt":null,"quarantinedAt":null,)"
            R"("activation":"active","readiness":"ready","hasPrevious":false,"isLoaded":false})");
}

// The record is also disabled and pending restart, yet readiness reads "quarantined": quarantine
// outranks the other states. A whole-second time carries no fraction, while a time with a
// microsecond fraction keeps all six digits.
TEST(PluginHealthReport, QuarantinedDisabledReadsQuarantinedWithTimesInPlusZeroForm) {
  auto p = plugin("q");
  p.enabled = false;
  p.activation = PluginActivation::PendingRestart;
  p.health.status = PluginHealthStatus::Quarantined;
  p.health.extension = ExtensionFailed{"boom"};
  p.health.failure_count = 3;
  p.health.quarantine_reason = QuarantineReason::BootCrash;
  p.health.last_error = "Previous boot did not complete loading this plugin";
  p.health.quarantined_at = at("2026-01-02T03:04:05Z");
  p.health.last_success_at = at("2026-01-02T03:04:05.250001Z");
  EXPECT_EQ(build_plugin_health_report(plugin_health_report(p, true, true, "1.2.3")),
            R"({"id":"q","status":"quarantined","extension":{"state":"failed","message":"boom"},"failureCount":3,)"
            R"("quarantineReason":"boot_crash","lastError":"Previous boot did not complete loading this plugin",)"
            R"("lastSuccessAt":"2026-01-02T03:04:05.250001+00:00","quarantinedAt":"2026-01-02T03:04:05+00:00",)"
            R"("activation":"pending_restart","readiness":"quarantined","hasPrevious":true,"isLoaded":true,)"
            R"("loadedVersion":"1.2.3"})");
}

// to_json_value gives an object, so the test can check which keys are present instead of comparing
// whole strings.
TEST(PluginHealthReport, LoadedWithUnreadableMetadataKeepsIsLoadedOnly) {
  const auto json = to_json_value(plugin_health_report(plugin("a"), false, true, std::nullopt));
  EXPECT_TRUE(json.at("isLoaded").get<bool>());
  EXPECT_FALSE(json.contains("loadedVersion"));
}

// The list is written without spaces, and reparsing it shows the input order is kept.
TEST(PluginHealthReport, ListIsACompactArray) {
  EXPECT_EQ(build_plugin_health_reports({}), "[]");
  const auto two = nlohmann::ordered_json::parse(build_plugin_health_reports(
      {plugin_health_report(plugin("a"), false, false, {}), plugin_health_report(plugin("b"), false, false, {})}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["id"], "b");
}

}  // namespace
}  // namespace zelk::plugin_store
