// Strike counting, the texts written with a quarantine, the strike road
// without counters, and the incident record.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "zelk/plugin_runtime/incidents.hpp"
#include "zelk/plugin_runtime/strikes.hpp"
#include "zelk/plugin_runtime/timings.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"

namespace zelk::plugin_runtime {
namespace {

// Checks strike counting per plugin and per kind, the quarantine texts, the strike coroutines run
// without counters, the incident payload and how it is delivered, and the timing defaults read
// from the environment. Panics and timeouts are counted separately for each plugin id. Each
// StrikeCount pairs the new count with a flag that is true from the third strike of one kind on.
// Incidents reach the interface sinks only through an app handle, and the strike coroutines given
// null counters finish without sending anything.
TEST(SessionStrikes, KindsCountApartAndTheThirdOfOneQuarantines) {
  SessionStrikes strikes;
  EXPECT_EQ(record_plugin_panic(strikes, "p"), (StrikeCount{1, false}));
  EXPECT_EQ(record_plugin_timeout(strikes, "p"), (StrikeCount{1, false}));
  EXPECT_EQ(record_plugin_panic(strikes, "p"), (StrikeCount{2, false}));
  EXPECT_EQ(record_plugin_timeout(strikes, "p"), (StrikeCount{2, false}));
  EXPECT_EQ(record_plugin_panic(strikes, "other"), (StrikeCount{1, false}));
  // The third panic sets the flag even though timeouts for the same plugin are still at 2; panics
  // of "other" do not count toward p.
  EXPECT_EQ(record_plugin_panic(strikes, "p"), (StrikeCount{3, true}));
  // Strikes past the third keep counting, and the flag stays true.
  EXPECT_EQ(record_plugin_panic(strikes, "p"), (StrikeCount{4, true}));

  // Clearing resets both kinds for p alone; the panic count of "other" stays at 1.
  clear_session_strikes(strikes, "p");
  EXPECT_EQ(strikes.panic_count("p"), 0u);
  EXPECT_EQ(strikes.timeout_count("p"), 0u);
  EXPECT_EQ(strikes.panic_count("other"), 1u);
  EXPECT_EQ(record_plugin_panic(strikes, "p"), (StrikeCount{1, false}));
}

TEST(SessionStrikes, QuarantineTexts) {
  EXPECT_EQ(panic_quarantine_text(3, "boom"), "Panicked 3 times in this session (last: boom)");
  // The limit is given and printed in milliseconds.
  EXPECT_EQ(timeout_quarantine_text("scan", 3, 30000), "Command 'scan' timed out 3 times in this session (30000ms limit)");
}

TEST(SessionStrikes, WithoutCountersOnlyAWarning) {
  boost::asio::io_context io;
  shell::App app(io.get_executor());
  auto sink = std::make_shared<shell::RecordingInterfaceSink>();
  app.handle().add_interface_sink(sink);
  int finished = 0;
  // Each completion must arrive without an exception; the counter shows that both coroutines
  // finished.
  auto done = [&finished](std::exception_ptr error) {
    EXPECT_FALSE(error);
    ++finished;
  };
  // With both counter arguments null, neither strike is counted and no event reaches the sink.
  boost::asio::co_spawn(io, record_panic_strike(nullptr, nullptr, app.handle(), "p", "boom"), done);
  boost::asio::co_spawn(io, record_timeout_strike(nullptr, nullptr, app.handle(), "p", "scan", 30000), done);
  io.run();
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(sink->events().empty());
}

TEST(PluginIncident, PayloadMembersAndTimeForm) {
  using namespace std::chrono;
  // A time made of whole seconds is printed without fractional digits and with a +00:00 offset.
  const core::UtcTime whole = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(plugin_incident_payload("PLUGIN_ROLLBACK", "p", "User rollback to .previous/", whole).dump(),
            R"J({"kind":"PLUGIN_ROLLBACK","pluginId":"p","detail":"User rollback to .previous/","at":"2026-01-02T03:04:05+00:00"})J");
  // Adding 250 ms adds three fractional digits to the printed time.
  EXPECT_EQ(plugin_incident_payload("K", "p", "d", whole + 250ms)["at"], "2026-01-02T03:04:05.250+00:00");
}

TEST(PluginIncident, SentToTheInterfaceOnlyWithAnApp) {
  boost::asio::io_context io;
  shell::App app(io.get_executor());
  auto sink = std::make_shared<shell::RecordingInterfaceSink>();
  app.handle().add_interface_sink(sink);
  // Without an app handle the incident reaches no sink.
  emit_plugin_incident(nullptr, kIncidentQuarantine, "p", "Plugin quarantined during boot recovery");
  EXPECT_TRUE(sink->events().empty());
  const auto handle = app.handle();
  emit_plugin_incident(&handle, kIncidentQuarantine, "p", "Plugin quarantined during boot recovery");
  const auto sent = sink->events_named("plugin:incident");
  ASSERT_EQ(sent.size(), 1u);
  // kIncidentQuarantine is sent as the kind "PLUGIN_QUARANTINE".
  EXPECT_EQ(sent[0].payload["kind"], "PLUGIN_QUARANTINE");
  EXPECT_EQ(sent[0].payload["pluginId"], "p");
}

}  // namespace
}  // namespace zelk::plugin_runtime

namespace zelk::plugin_runtime {
namespace {

TEST(Timings, DefaultsAndEnvironmentOverrides) {
  // The getter returns nothing for every name, so each field keeps its default.
  const Timings defaults = timings_from_environment([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(defaults.invoke_limit, std::chrono::milliseconds(30'000));
  EXPECT_EQ(defaults.drain_limit, std::chrono::milliseconds(10'000));
  EXPECT_EQ(defaults.drain_poll, std::chrono::milliseconds(10));
  EXPECT_EQ(defaults.surface_wait, std::chrono::milliseconds(15'000));

  const Timings shortened = timings_from_environment([](std::string_view name) -> std::optional<std::string> {
    if (name == "ZELK_PLUGIN_INVOKE_LIMIT_MS") return "50";
    if (name == "ZELK_PLUGIN_DRAIN_LIMIT_MS") return "0";     // not above 0: default
    if (name == "ZELK_PLUGIN_DRAIN_POLL_MS") return "5ms";    // not a number: default
    // Values that parse as numbers above 0 replace the defaults, as the invoke and surface limits
    // show.
    if (name == "ZELK_PLUGIN_SURFACE_WAIT_MS") return "200";
    return std::nullopt;
  });
  EXPECT_EQ(shortened.invoke_limit, std::chrono::milliseconds(50));
  EXPECT_EQ(shortened.drain_limit, std::chrono::milliseconds(10'000));
  EXPECT_EQ(shortened.drain_poll, std::chrono::milliseconds(10));
  EXPECT_EQ(shortened.surface_wait, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace zelk::plugin_runtime
