/*
 * Tests the crash marker: arming writes the pid to an active-session file plus a breadcrumb
 * describing the session, disarming removes the marker, and the start-up check treats a marker
 * left by another pid as a crash. On a dirty start it removes the marker, writes the breadcrumb
 * under a time-stamped forensic name, counts the crash against the adapter through the decode
 * policy and logs a warning. The breadcrumb's JSON form and the URL classification it records are
 * tested here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "captured_log.hpp"
#include "zelk/native_player_edge/crash_marker.hpp"
#include "zelk/native_player_edge/decode_policy.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

// HLS markers such as an m3u8 playlist or an HLS path segment are found in any case before the
// scheme is considered, so an m3u8 file URL is Hls; text not starting with a known scheme, even
// after one space, is Unknown.
TEST(ClassifyUrlKind, HlsMarkersWinOverTheScheme) {
  struct Case {
    const char* url;
    UrlKind kind;
  };
  for (const auto& [url, kind] : {
           Case{"https://media.example/videos/1/master.m3u8?api_key=x", UrlKind::Hls},
           Case{"HTTP://H/Videos/1/MAIN.M3U8", UrlKind::Hls},
           Case{"https://h/API/HLS/1/segment.ts", UrlKind::Hls},
           Case{"file:///tmp/list.m3u8", UrlKind::Hls},
           Case{"FILE:///tmp/a.mp4", UrlKind::File},
           Case{"https://h/videos/1/stream.mp4", UrlKind::Progressive},
           Case{"Http://h/x", UrlKind::Progressive},
           Case{"httpx://h/x", UrlKind::Unknown},
           Case{" https://h/x", UrlKind::Unknown},
           Case{"", UrlKind::Unknown},
       })
    EXPECT_EQ(classify_url_kind(url), kind) << url;
  // The stored name is lower case while the log name is capitalised, as the log lines below show
  // with url_kind=Hls.
  EXPECT_EQ(url_kind_name(UrlKind::Progressive), "progressive");
  EXPECT_EQ(url_kind_log_name(UrlKind::Hls), "Hls");
}


using Clock = std::chrono::system_clock;
using Lines = std::vector<std::pair<core::LogLevel, std::string>>;

// Reads the whole file as raw bytes for exact comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A sorted set, so directory listings compare regardless of iteration order.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Check options for a run with the given pid whose clock always reads the given whole Unix second.
DirtyMarkerCheck run_as(pid_t pid, std::int64_t unix_seconds) {
  return {.own_pid = pid, .now = [unix_seconds] { return Clock::time_point(std::chrono::seconds(unix_seconds)); }};
}

// The description holds quotes so escaping is exercised in the breadcrumb, the policy file and the
// log line.
const SessionBreadcrumb kCrumb{.pid = 4242,
                               .url_kind = UrlKind::Hls,
                               .started_at_unix_ms = 1700000000123,
                               .adapter_description = "Virtual GPU \"7\"",
                               .decode_tier = "hardware"};

TEST(SessionBreadcrumb, PrettyTextAndStrictReading) {
  // Writes two-space indented JSON with fields in a fixed order and escaped quotes, and reading
  // that text back gives an equal breadcrumb.
  const std::string text = write_breadcrumb(kCrumb);
  EXPECT_EQ(text,
            "{\n  \"pid\": 4242,\n  \"urlKind\": \"hls\",\n  \"startedAtUnixMs\": 1700000000123,\n"
            "  \"adapterDescription\": \"Virtual GPU \\\"7\\\"\",\n  \"decodeTier\": \"hardware\"\n}");
  ASSERT_EQ(read_breadcrumb(text), kCrumb);

  // With no adapter description the key is left out entirely rather than written as null.
  auto bare = kCrumb;
  bare.adapter_description.reset();
  EXPECT_EQ(write_breadcrumb(bare).find("adapterDescription"), std::string::npos);

  struct Case {
    const char* text;
    std::optional<SessionBreadcrumb> read;  // none: refused
  };
  // Accepted: unknown keys are skipped, a positional array is read in field order, trailing
  // whitespace is allowed, and a missing adapter or decode tier reads as none or empty. Refused:
  // duplicate keys, a url kind that is unknown or wrongly cased, a missing start time, a negative
  // pid, trailing text and empty input.
  const Case cases[] = {
      {R"({"pid":1,"urlKind":"file","startedAtUnixMs":2})", SessionBreadcrumb{1, UrlKind::File, 2, {}, ""}},
      {R"({"extra":[1],"pid":1,"urlKind":"file","startedAtUnixMs":2,"decodeTier":"software"})",
       SessionBreadcrumb{1, UrlKind::File, 2, {}, "software"}},
      {R"([3,"progressive",4,"GPU","hardware"])", SessionBreadcrumb{3, UrlKind::Progressive, 4, "GPU", "hardware"}},
      {R"([3,"unknown",4])", SessionBreadcrumb{3, UrlKind::Unknown, 4, {}, ""}},
      {"{\"pid\":1,\"urlKind\":\"file\",\"startedAtUnixMs\":2}  \n", SessionBreadcrumb{1, UrlKind::File, 2, {}, ""}},
      {R"({"pid":1,"pid":1,"urlKind":"file","startedAtUnixMs":2})", std::nullopt},
      {R"({"pid":1,"urlKind":"dash","startedAtUnixMs":2})", std::nullopt},
      {R"({"pid":1,"urlKind":"Hls","startedAtUnixMs":2})", std::nullopt},
      {R"({"pid":1,"urlKind":"file"})", std::nullopt},
      {R"({"pid":-1,"urlKind":"file","startedAtUnixMs":2})", std::nullopt},
      {R"({"pid":1,"urlKind":"file","startedAtUnixMs":2} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_breadcrumb(c.text);
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

TEST(CrashMarker, TwoRunsThatDieDuringPlaybackDemoteTheAdapter) {
  auto temp = testing::TempDir::create();
  ASSERT_TRUE(temp) << temp.error();
  const auto dir = temp->path() / "zelk";  // not there yet: arming creates it
  test::CapturedLog log;

  // Run 1 (pid 4242) arms its session; its own queries pass over its own marker.
  arm_crash_marker(dir, kCrumb);
  // The marker holds only the pid as text; the breadcrumb goes into the last-crash file.
  EXPECT_EQ(read_file(dir / kActiveSessionFile), "4242");
  EXPECT_EQ(read_file(dir / kLastCrashFile), write_breadcrumb(kCrumb));
  // The same pid finds its own marker, reports no crash and leaves the file where it is.
  EXPECT_FALSE(check_dirty_session_marker(dir, run_as(4242, 1)));
  EXPECT_TRUE(std::filesystem::exists(dir / kActiveSessionFile));
  EXPECT_TRUE(log.lines().empty());
  // ... and dies armed.

  // Run 2 (pid 5151): the marker is consumed once, the adapter counted once.
  EXPECT_TRUE(check_dirty_session_marker(dir, run_as(5151, 1700000100)));
  EXPECT_FALSE(check_dirty_session_marker(dir, run_as(5151, 1700000101)));
  // What stays: the breadcrumb, the policy file created by counting the crash, and a forensic copy
  // stamped with the check's clock, 1700000100.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{std::string(kLastCrashFile), std::string(kDecodePolicyFile),
                                                  "native-player-linux.crash-1700000100.json"}));
  EXPECT_EQ(read_file(dir / "native-player-linux.crash-1700000100.json"), write_breadcrumb(kCrumb));
  EXPECT_EQ(load_decode_policy(dir), (PolicyFile{{{"Virtual GPU \"7\"", 1}}, {}}));
  // The warning shows the adapter in Some(...) form with escaped quotes; next_adapter_tier is read
  // after counting, and a single crash still leaves hardware.
  EXPECT_EQ(log.lines(), (Lines{{core::LogLevel::warn,
                                 "[native-player] linux found dirty session marker from a prior run — forcing MSE "
                                 "for this session (url_kind=Hls, adapter=Some(\"Virtual GPU \\\"7\\\"\"), "
                                 "decode_tier=hardware, next_adapter_tier=hardware)"}}));
  log.clear();

  // Run 2 plays on the same adapter, still in the hardware tier, and dies too.
  auto second = kCrumb;
  second.pid = 5151;
  second.url_kind = UrlKind::Progressive;
  // The tier is looked up before arming, and at a count of 1 it is still hardware.
  second.decode_tier = std::string(decode_tier_for_adapter(dir, second.adapter_description));
  EXPECT_EQ(second.decode_tier, "hardware");
  arm_crash_marker(dir, second);

  // Run 3: the second crash moves the adapter to software, which the next load records.
  EXPECT_TRUE(check_dirty_session_marker(dir, run_as(6161, 1700000200)));
  EXPECT_EQ(load_decode_policy(dir), (PolicyFile{{{"Virtual GPU \"7\"", 2}}, {"Virtual GPU \"7\""}}));
  EXPECT_EQ(decode_tier_for_adapter(dir, second.adapter_description), "software");
  EXPECT_EQ(log.lines(),
            (Lines{{core::LogLevel::warn,
                    "[native-player] linux adapter 'Virtual GPU \"7\"' hit 2 dirty crashes — marking software-prefer "
                    "tier (MF software path not yet wired; see decode_policy docs)"},
                   {core::LogLevel::warn,
                    "[native-player] linux found dirty session marker from a prior run — forcing MSE for this "
                    "session (url_kind=Progressive, adapter=Some(\"Virtual GPU \\\"7\\\"\"), decode_tier=hardware, "
                    "next_adapter_tier=software)"}}));

  // A clean session of run 3 leaves the breadcrumb but no marker.
  arm_crash_marker(dir, second);
  // Disarming removes only the marker, and the breadcrumb stays for the next start.
  disarm_crash_marker(dir);
  EXPECT_FALSE(std::filesystem::exists(dir / kActiveSessionFile));
  EXPECT_TRUE(std::filesystem::exists(dir / kLastCrashFile));
  EXPECT_FALSE(check_dirty_session_marker(dir, run_as(7171, 1700000300)));
}

TEST(CrashMarker, StartUpCheckEdgeCases) {
  // The warning without details, used when the breadcrumb is missing or cannot be read.
  const std::string plain =
      "[native-player] linux found dirty session marker from a prior run — forcing MSE for this session";
  struct Case {
    const char* what;
    std::optional<std::string> marker;      // none: no marker file
    std::optional<std::string> breadcrumb;  // none: no breadcrumb file
    bool dirty;
    Lines lines;
    std::optional<std::string> forensic;  // the copy's text; none: no copy
  };
  // Each case runs with pid 777 at second 12. A forensic copy is the breadcrumb rewritten in
  // pretty form, with an absent decodeTier written as empty, not the bytes as found; an empty
  // adapter description shows as Some("") and creates no policy file.
  const Case cases[] = {
      {"no marker, breadcrumb present", std::nullopt, write_breadcrumb(kCrumb), false, {}, std::nullopt},
      {"marker without breadcrumb", "1", std::nullopt, true, {{core::LogLevel::warn, plain}}, std::nullopt},
      {"unknown url kind", "1", R"({"pid":1,"urlKind":"rtsp","startedAtUnixMs":2})", true,
       {{core::LogLevel::warn, plain}}, std::nullopt},
      {"no start time", "1", R"({"pid":1,"urlKind":"hls"})", true, {{core::LogLevel::warn, plain}}, std::nullopt},
      {"empty marker: content is not looked at", "", R"({"pid":1,"urlKind":"file","startedAtUnixMs":2})", true,
       {{core::LogLevel::warn, plain + " (url_kind=File, adapter=None, decode_tier=, next_adapter_tier=hardware)"}},
       "{\n  \"pid\": 1,\n  \"urlKind\": \"file\",\n  \"startedAtUnixMs\": 2,\n  \"decodeTier\": \"\"\n}"},
      {"another pid", "99 \n", R"({"pid":99,"urlKind":"file","startedAtUnixMs":2,"adapterDescription":""})", true,
       {{core::LogLevel::warn, plain + " (url_kind=File, adapter=Some(\"\"), decode_tier=, next_adapter_tier=hardware)"}},
       "{\n  \"pid\": 99,\n  \"urlKind\": \"file\",\n  \"startedAtUnixMs\": 2,\n  \"adapterDescription\": \"\",\n"
       "  \"decodeTier\": \"\"\n}"},
      {"own pid", "777", write_breadcrumb(kCrumb), false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case, so files from one case cannot affect the next.
    auto temp = testing::TempDir::create();
    ASSERT_TRUE(temp) << temp.error();
    const auto& dir = temp->path();
    if (c.marker) write_file(dir / kActiveSessionFile, *c.marker);
    if (c.breadcrumb) write_file(dir / kLastCrashFile, *c.breadcrumb);
    // The expected listing is derived from this snapshot: the marker goes on a dirty start, and a
    // forensic copy is added when the case expects one.
    const auto before = names_in(dir);
    test::CapturedLog log;
    EXPECT_EQ(check_dirty_session_marker(dir, run_as(777, 12)), c.dirty);
    EXPECT_EQ(log.lines(), c.lines);
    auto expected_names = before;
    if (c.dirty) expected_names.erase(std::string(kActiveSessionFile));
    if (c.forensic) expected_names.insert("native-player-linux.crash-12.json");
    EXPECT_EQ(names_in(dir), expected_names) << "no policy file without an adapter";
    if (c.forensic) {
      EXPECT_EQ(read_file(dir / "native-player-linux.crash-12.json"), *c.forensic);
    }
  }
}

TEST(CrashMarker, DisarmIsQuietAndArmFailuresAreLogged) {
  auto temp = testing::TempDir::create();
  ASSERT_TRUE(temp) << temp.error();
  test::CapturedLog log;
  // Disarming with no marker, and disarming twice, are both silent.
  disarm_crash_marker(temp->path());
  arm_crash_marker(temp->path(), kCrumb);
  disarm_crash_marker(temp->path());
  disarm_crash_marker(temp->path());
  EXPECT_TRUE(log.lines().empty());

  // A file where the data directory should be.
  write_file(temp->path() / "taken", "x");
  // A regular file named like the data directory makes arming fail with a single warning.
  arm_crash_marker(temp->path() / "taken", kCrumb);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, core::LogLevel::warn);
  EXPECT_TRUE(log.lines()[0].second.starts_with("[native-player] linux failed to arm crash marker: "))
      << log.lines()[0].second;

  // A directory in the marker's place cannot be removed.
  log.clear();
  // A non-empty directory in the marker's place cannot be removed, either by disarm or by the
  // start-up check.
  std::filesystem::create_directories(temp->path() / "d" / kActiveSessionFile / "inner");
  disarm_crash_marker(temp->path() / "d");
  EXPECT_TRUE(check_dirty_session_marker(temp->path() / "d", run_as(1, 1)));
  const auto lines = log.lines();
  // Three lines: the disarm failure, the failure to clear during the check, and the check's dirty
  // warning.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].second.starts_with("[native-player] linux failed to disarm crash marker: ")) << lines[0].second;
  EXPECT_TRUE(lines[1].second.starts_with("[native-player] linux failed to clear stale crash marker: "))
      << lines[1].second;
  EXPECT_TRUE(std::filesystem::exists(temp->path() / "d" / kActiveSessionFile)) << "seen again at the next start";
}

TEST(CrashMarker, StampsInFileNamesAreWholeUnixSeconds) {
  // File stamps are truncated to whole seconds (1700000000999 ms gives 1700000000), and times
  // before the epoch clamp to 0, as unix_millis does too.
  EXPECT_EQ(forensic_breadcrumb_name(Clock::time_point(std::chrono::milliseconds(1700000000999))),
            "native-player-linux.crash-1700000000.json");
  EXPECT_EQ(forensic_breadcrumb_name(Clock::time_point(std::chrono::seconds(-5))), "native-player-linux.crash-0.json");
  EXPECT_EQ(unix_millis(Clock::time_point(std::chrono::milliseconds(-1))), 0u);
}

}  // namespace
}  // namespace zelk::native_player_edge
