/*
 * Tests two diagnostics helpers: redact_url_for_log and CompositorDiagnostics. redact_url_for_log
 * removes key query pairs and rewrites any absolute URL it can parse into normalised form.
 * CompositorDiagnostics builds a JSON compositor report from two injected callables: the engine
 * snapshot source and the web view compositing status. The on-demand report returns both sources
 * in a fixed key order. The automatic dump runs only when its switch is on, leaves the status out,
 * logs at info or debug, and redacts preview URLs. Test doubles count their calls through a shared
 * Calls object, so each test can prove which sources were asked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/native_player_edge/diagnostics.hpp"

namespace zelk::native_player_edge {
namespace {

using nlohmann::ordered_json;

// Only the exact names "ApiKey" and "api_key" are dropped, compared after form decoding, so
// "APIKEY" and "apikey" survive while "api%5Fkey" decodes to "api_key" and goes. Kept pairs are
// re-encoded: "%20" comes back as "+", a bare "flag" gains "=", and an invalid "%ZZ" has its
// percent escaped to "%25ZZ". A query that is empty, or empty after removal, loses its "?" but
// keeps any fragment.
TEST(RedactUrlForLog, DropsKeyPairsAndNormalisesTheUrl) {
  struct Case {
    const char* url;
    const char* logged;
  };
  // Inputs that do not parse as absolute URLs come back as given, apart from key pair removal
  // after "?". Examples are a port of 99999, a space in the host, a non-ASCII host or no scheme.
  for (const auto& [url, logged] : {
           // Key pairs, names compared after form decoding and with case.
           Case{"https://media.example/videos/1/stream.mp4?ApiKey=secret", "https://media.example/videos/1/stream.mp4"},
           Case{"https://h/v?ApiKey=1&a=2&api_key=3", "https://h/v?a=2"},
           Case{"https://h/v?APIKEY=1&apikey=2", "https://h/v?APIKEY=1&apikey=2"},
           Case{"https://h/v?api%5Fkey=1&b=x%20y", "https://h/v?b=x+y"},
           Case{"https://h/v?api_key=1&api_key=2&&", "https://h/v"},
           Case{"http://h/?ApiKey=k#t", "http://h/#t"},
           Case{"https://h/x?q=a%2Bb&name=%C3%A9&flag&ApiKey=z", "https://h/x?q=a%2Bb&name=%C3%A9&flag="},
           Case{"https://h/x?bad=%ZZ&api_key=z", "https://h/x?bad=%25ZZ"},
           Case{"https://h/x?", "https://h/x"},
           // The serialisation is the normalised form.
           Case{"HTTPS://Media.EXAMPLE:443/a/./b/../c?x=1#frag", "https://media.example/a/c?x=1#frag"},
           Case{"http://h", "http://h/"},
           Case{"  http://h/a b\t/c\n  ", "http://h/a%20b/c"},
           Case{"http:\\\\h\\a\\..\\b", "http://h/b"},
           Case{"http://0x7f.1:8096/x?api_key=k", "http://127.0.0.1:8096/x"},
           Case{"http://[0:0::1]:8096/x", "http://[::1]:8096/x"},
           Case{"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
           Case{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
           Case{"https://user:pa@ss@h/x", "https://user:pa%40ss@h/x"},
           Case{"file:///C:/media/a b.mkv?api_key=1", "file:///C:/media/a%20b.mkv"},
           Case{"file://localhost/tmp/x.mp4", "file:///tmp/x.mp4"},
           Case{"FILE:/tmp/x", "file:///tmp/x"},
           Case{"zelk-app:/a/../b?api_key=1&c='", "zelk-app:/b?c=%27"},
           Case{"mailto:someone@example.com?ApiKey=1", "mailto:someone@example.com"},
           // Not an absolute URL: unchanged, but a key pair after "?" still never reaches the log.
           Case{"not a url", "not a url"},
           Case{"media.example/v?x=1", "media.example/v?x=1"},
           Case{"media.example/v?api_key=1&x=2#f", "media.example/v?x=2#f"},
           Case{"http://h:99999/x?ApiKey=1", "http://h:99999/x"},
           Case{"http://exa mple/x?ApiKey=1", "http://exa mple/x"},
           Case{"https://médiá.example/x?api_key=1&a=1", "https://médiá.example/x?a=1"},
           Case{"", ""},
       })
    EXPECT_EQ(redact_url_for_log(url), logged) << url;
}

// Call counters shared through a shared_ptr, so the lambdas copied into CompositorSources and the
// test both see the same counts after the copy.
struct Calls {
  int snapshots = 0;
  int statuses = 0;
};

// Both sources always succeed. The engine object lists readyState before hwnd, so the exact report
// string also checks that key order survives.
CompositorSources live_session(const std::shared_ptr<Calls>& calls) {
  return {
      .debug_snapshot =
          [calls]() -> std::expected<CompositorSnapshot, NativePlayerError> {
        ++calls->snapshots;
        return CompositorSnapshot{ordered_json{{"readyState", 4}, {"hwnd", "0x1a"}}, ordered_json{{"slots", 2}}};
      },
      .compositing_status =
          [calls] {
            ++calls->statuses;
            return ordered_json{{"liveBackgroundTransparent", true}};
          },
  };
}

// The expected string shows the order trigger, engine, preview, webviewTransparency, with each
// source's JSON embedded as returned.
TEST(CompositorReport, OnDemandKeepsItsKeyOrderAndPassesTheSnapshotErrorOn) {
  auto calls = std::make_shared<Calls>();
  const CompositorDiagnostics live(live_session(calls));
  auto report = live.debug_compositor("user");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report,
            R"({"trigger":"user","engine":{"readyState":4,"hwnd":"0x1a"},"preview":{"slots":2},)"
            R"("webviewTransparency":{"liveBackgroundTransparent":true}})");

  // No session: the snapshot's error, and the status is never asked for.
  auto no_session = std::make_shared<Calls>();
  CompositorSources sources{
      .debug_snapshot = [no_session]() -> std::expected<CompositorSnapshot, NativePlayerError> {
        ++no_session->snapshots;
        return std::unexpected(NativePlayerError::engine("no active session"));
      },
      .compositing_status = [no_session] {
        ++no_session->statuses;
        return ordered_json();
      }};
  const CompositorDiagnostics idle(std::move(sources));
  auto refused = idle.debug_compositor("user");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NativePlayerError::engine("no active session"));
  // A status count of zero shows that a failing snapshot stops the report before
  // compositing_status is called.
  EXPECT_EQ(no_session->statuses, 0);

  // Nothing wired yet reads as no session.
  const CompositorDiagnostics unwired({});
  auto unwired_report = unwired.debug_compositor("user");
  ASSERT_FALSE(unwired_report);
  // Empty sources give the same engine "no active session" error as a failing snapshot. Its
  // display text carries the "linux native player: " prefix.
  EXPECT_EQ(unwired_report.error().display(), "linux native player: no active session");
}

TEST(CompositorReport, AutomaticDumpOnlyBehindTheSwitch) {
  test::CapturedLog captured;
  auto calls = std::make_shared<Calls>();
  CompositorDiagnostics live(live_session(calls));
  const CompositorDiagnostics unwired({});

  // With the switch off, neither object logs anything, and the live object's snapshot counter
  // stays at zero.
  live.auto_compositor_dump("mf-error");
  unwired.auto_compositor_dump("mf-error");
  EXPECT_TRUE(captured.lines().empty());
  EXPECT_EQ(calls->snapshots, 0) << "nothing is computed with the switch off";

  // Once on, the live object logs its report at info without a webviewTransparency key. The
  // unwired object logs a debug "skipped" line holding the error's display text.
  live.set_auto_compositor_dumps(true);
  EXPECT_TRUE(live.auto_compositor_dumps());
  live.auto_compositor_dump("mf-error");
  CompositorDiagnostics idle({});
  idle.set_auto_compositor_dumps(true);
  idle.auto_compositor_dump("mf-error");
  EXPECT_EQ(calls->statuses, 0) << "the automatic report leaves the web view out";

  EXPECT_EQ(captured.lines(), (std::vector<std::pair<core::LogLevel, std::string>>{
                       {core::LogLevel::info,
                        R"([native-player] auto compositor dump (mf-error): {"trigger":"mf-error",)"
                        R"("engine":{"readyState":4,"hwnd":"0x1a"},"preview":{"slots":2}})"},
                       {core::LogLevel::debug,
                        "[native-player] auto compositor dump (mf-error) skipped: linux native player: no active "
                        "session"},
                   }));
}

// The preview holds one slot with a key-bearing URL and one with a null url. Only the string is
// rewritten; the null passes through.
TEST(CompositorReport, TheAutomaticDumpRedactsPreviewUrls) {
  test::CapturedLog captured;
  const ordered_json preview = {{"slots", ordered_json::array({{{"url", "https://h/v.m3u8?api_key=k&a=1"}, {"isReady", true}},
                                                                {{"url", nullptr}}})}};
  CompositorDiagnostics live({.debug_snapshot = [preview]() -> std::expected<CompositorSnapshot, NativePlayerError> {
    return CompositorSnapshot{ordered_json::object(), preview};
  }, .compositing_status = {}});
  // The interface's own report keeps the URL as it is.
  auto report = live.debug_compositor("user");
  ASSERT_TRUE(report);
  // The on-demand report still contains "api_key=k": only the logged automatic dump is redacted.
  EXPECT_NE(report->find("api_key=k"), std::string::npos);

  live.set_auto_compositor_dumps(true);
  live.auto_compositor_dump("mf-error");
  const auto lines = captured.lines();
  // Exactly one line is expected, at info, since the snapshot succeeds.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, R"([native-player] auto compositor dump (mf-error): {"trigger":"mf-error","engine":{},)"
                             R"("preview":{"slots":[{"url":"https://h/v.m3u8?a=1","isReady":true},{"url":null}]}})");
}

}  // namespace
}  // namespace zelk::native_player_edge
