/*
 * Tests logging: target names gain the "Zelk::" root, each target has one shared logger, and
 * levels come from a directive string matched by the longest module prefix. Sinks can be added or
 * removed while loggers already exist. Key=value fields append to messages, and secrets and URL
 * parameters are redacted. Capture installs a sink for one test and resets levels on entry and
 * exit, so level changes stay inside that test.
 */
#include "zelk/core/logging.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

// Adds a capture sink for the scope of one test and restores default levels.
class Capture {
 public:
  Capture() {
    // Resets levels before the sink goes in, so directives left by another test cannot filter this
    // test's records. A rejected reset fails the test.
    EXPECT_TRUE(set_levels(""));
    add_sink(sink_);
  }
  ~Capture() {
    // The sink comes out before the reset, so nothing logged after this point reaches a finished
    // test's records.
    remove_sink(sink_);
    EXPECT_TRUE(set_levels(""));
  }
  std::vector<CapturedRecord> records() { return sink_->records(); }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// The root is added unless the name already begins with "Zelk::". "Zelkish" lacks the separator,
// so it gets the prefix.
TEST(Logging, TargetAddsTheProductRootOnce) {
  EXPECT_EQ(target("app_builder"), "Zelk::app_builder");
  EXPECT_EQ(target("plugins::registry::load"), "Zelk::plugins::registry::load");
  EXPECT_EQ(target("Zelk::initialize"), "Zelk::initialize");
  EXPECT_EQ(target("Zelkish"), "Zelk::Zelkish");
}

TEST(Logging, SinkAddedLaterReachesEarlierLoggersInTheLineFormat) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The logger is created before Capture adds its sink, to show that sinks reach loggers that
  // already exist.
  const auto log = logger("Zelk::initialize");
  Capture capture;
  log->info("Running startup cleanup");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "Zelk::initialize");
  EXPECT_EQ(records[0].level, LogLevel::info);
  EXPECT_EQ(records[0].message, "Running startup cleanup");
  // Only the shape of the date and time is checked. The target, the capitalised level and the
  // message follow in brackets.
  EXPECT_TRUE(std::regex_match(records[0].line, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])"
                                                           R"(\[Zelk::initialize\]\[INFO\] Running startup cleanup)")))
      << records[0].line;
  EXPECT_EQ(logger("Zelk::initialize"), log) << "one logger per target";
}

TEST(Logging, LineFormatNamesLevelsInCapitals) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The milliseconds in the input do not appear in the lines, which show whole seconds only.
  // TZ=UTC0 makes local time equal the instant's UTC time.
  const auto at = *parse_rfc3339("2026-12-15T04:10:50.123Z");
  struct Case {
    LogLevel level;
    const char* line;
  };
  const Case cases[] = {
      {LogLevel::err, "[2026-12-15][04:10:50][Zelk::x][ERROR] m"},
      {LogLevel::warn, "[2026-12-15][04:10:50][Zelk::x][WARN] m"},
      {LogLevel::info, "[2026-12-15][04:10:50][Zelk::x][INFO] m"},
      {LogLevel::debug, "[2026-12-15][04:10:50][Zelk::x][DEBUG] m"},
      {LogLevel::trace, "[2026-12-15][04:10:50][Zelk::x][TRACE] m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(at, "Zelk::x", c.level, "m"), c.line);
}

TEST(Logging, LongestModulePrefixChoosesTheLevel) {
  Capture capture;
  const auto early = logger("Zelk::plugins::registry::load");
  // A bare level sets the default, and target=level sets a prefix. Level names are
  // case-insensitive, as "WARN" shows. The early logger's target falls under
  // Zelk::plugins::registry, so it takes warn.
  ASSERT_TRUE(set_levels("info, Zelk::plugins=debug, Zelk::plugins::registry=WARN, reqwest::blocking=warn"));
  struct Case {
    const char* target;
    LogLevel level;
    bool kept;
  };
  const Case cases[] = {
      {"Zelk::app_builder", LogLevel::debug, false},
      {"Zelk::app_builder", LogLevel::info, true},
      {"Zelk::plugins", LogLevel::debug, true},
      {"Zelk::plugins::commands::invoke", LogLevel::debug, true},
      {"Zelk::pluginsx", LogLevel::debug, false},
      {"Zelk::plugins::registry::load", LogLevel::info, false},
      {"Zelk::plugins::registry::load", LogLevel::warn, true},
      {"reqwest::blocking::client", LogLevel::info, false},
      {"reqwest::blocking::client", LogLevel::warn, true},
  };
  // Each record's message is its own target, which makes any stray record easy to spot.
  for (const auto& c : cases) logger(c.target)->log(c.level, "{}", c.target);
  const auto records = capture.records();
  std::size_t next = 0;
  // Kept records must arrive in case order. Walking only the kept cases checks both order and
  // filtering.
  for (const auto& c : cases) {
    if (!c.kept) continue;
    ASSERT_LT(next, records.size());
    EXPECT_EQ(records[next].target, c.target);
    EXPECT_EQ(records[next].level, c.level);
    ++next;
  }
  EXPECT_EQ(next, records.size()) << "a record was kept that should have been dropped";
  EXPECT_EQ(early->level(), LogLevel::warn) << "levels reach loggers made before the change";
}

TEST(Logging, BadDirectiveChangesNothing) {
  Capture capture;
  ASSERT_TRUE(set_levels("warn"));
  // The bad level makes the whole directive fail, including its valid "info" part.
  const auto bad = set_levels("info,Zelk::a=loud");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown log level 'loud'"), std::string::npos) << bad.error();
  // A directive with an empty target is also rejected.
  EXPECT_FALSE(set_levels("=debug"));
  // Still warn from the earlier call, so a failed set_levels leaves the previous levels in place.
  EXPECT_EQ(level_for("Zelk::anything"), LogLevel::warn);
}

TEST(Logging, FieldsFollowTheMessage) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {fields({{"plugin_id", "sample"}, {"removed", 3}}), " plugin_id=sample removed=3"},
      {fields({{"error", "disk full"}}), R"( error="disk full")"},
      {fields({{"error", ""}}), R"( error="")"},
      {fields({{"ok", true}, {"ratio", 0.5}}), " ok=true ratio=0.5"},
      {fields({{"payload", R"({"a":1})"}}), R"( payload="{\"a\":1}")"},
      {fields({{"path", std::string("C:\\x")}}), R"( path="C:\\x")"},
      {fields({{"line", "a\nb"}}), R"( line="a\nb")"},
      {fields({}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);

  Capture capture;
  const auto log = logger(target("events::bus"));
  log_with(log, LogLevel::info, "🗑️ Cleared EventBus handlers for unloaded plugin", {{"plugin_id", "p"}, {"removed", 2}});
  // Debug is below the level that Capture's reset leaves, so this record is filtered out before
  // its fields matter.
  log_with(log, LogLevel::debug, "dropped", {{"k", "v"}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "🗑️ Cleared EventBus handlers for unloaded plugin plugin_id=p removed=2");
}

TEST(Logging, RemovedSinkReceivesNothing) {
  // Added directly rather than through Capture, so the test can remove it halfway.
  const auto sink = std::make_shared<CaptureSink>();
  add_sink(sink);
  const auto log = logger("Zelk::shutdown");
  log->info("one");
  remove_sink(sink);
  log->info("two");
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "one");
}

TEST(Logging, SecretsAreRedacted) {
  // Short values, even empty ones, hide everything. A 40-byte value shows its length and its first
  // and last characters.
  EXPECT_EQ(redact(""), "<redacted>");
  EXPECT_EQ(redact("1234"), "<redacted>");
  EXPECT_EQ(redact("abcdefghijklmnopqrstuvwxyz0123456789ABCD"), "<redacted 40 bytes a...D>");

  struct Case {
    const char* url;
    const char* redacted;
  };
  // Query and fragment keys match case-insensitively, and percent-encoded keys match after
  // decoding, but keys are written back as given. Only the value is replaced, encoded text
  // included. The user:password part is redacted too.
  const Case cases[] = {
      {"https://host:8096/Items?api_key=s3cret&limit=5", "https://host:8096/Items?api_key=<redacted>&limit=5"},
      {"https://u:p@host/a?Token=x&PIN=1234#access_token=y&state=z",
       "https://<redacted>@host/a?Token=<redacted>&PIN=<redacted>#access_token=<redacted>&state=z"},
      {"http://127.0.0.1/x?password=a%20b&user=me&api%5Fkey=k", "http://127.0.0.1/x?password=<redacted>&user=me&api%5Fkey=<redacted>"},
      {"https://host/path/token=not-a-query", "https://host/path/token=not-a-query"},
      {"https://host/?tokens=a&token", "https://host/?tokens=a&token"},
      {"/relative?refresh_token=r", "/relative?refresh_token=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.redacted) << c.url;
}

}  // namespace
}  // namespace zelk::core
