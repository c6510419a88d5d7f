/*
 * Tests the calls that talk to the media server (seek, heartbeat, keyframes, session.json) against
 * a loopback HTTP server that records every request. The fixture starts one server, registers its
 * URL with a bearer token in a `ServerTrustSlot`, and lets each test route a canned response to a
 * path. Each test then calls the function under test and checks either the parsed result or the
 * exact error text. It can also inspect the last recorded request for its method, body and
 * headers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "zelk/native_player/server_edge.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::native_player {
namespace {

namespace pb = playback;
using testing::HttpResponse;
using testing::LoopbackHttpServer;
using Request = testing::HttpRequest;

// Starts a loopback server; a failed start is reported as a test failure carrying the server's
// error text.
std::unique_ptr<LoopbackHttpServer> start_server() {
  auto server = LoopbackHttpServer::start();
  EXPECT_TRUE(server) << server.error();
  return std::move(*server);
}

// A media server on loopback that the trust names, with a bearer token.
class ServerEdgeTest : public ::testing::Test {
 protected:
  // Every test's calls go through this trust entry, so each request to the fixture server should
  // carry "Bearer tok-123".
  void SetUp() override { trust_.set_server_trust(server_->url(), std::nullopt, "tok-123"); }

  // Answers `path` with `response` for any method.
  void answer(const std::string& path, HttpResponse response) {
    // The lambda captures `response` by value, so every matching request gets the same answer
    // whatever its method.
    server_->route("*", path, [response](const Request&) { return response; });
  }
  std::string url(std::string_view path) const { return server_->url() + std::string(path); }
  // Precondition: at least one request has reached the fixture server, since `back()` on an empty
  // list is undefined.
  Request last_request() const { return server_->requests().back(); }

  // Built during construction, before `SetUp`, so `SetUp` can already read its URL.
  std::unique_ptr<LoopbackHttpServer> server_ = start_server();
  ServerTrustSlot trust_;
};

// Only an exact, lowercase, final "/seek" segment is swapped for "/heartbeat". A trailing slash,
// another case, or a bare "seek" with no slash gives no URL.
TEST(ServerEdgeUrls, HeartbeatAndSessionJsonDerivations) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  for (const auto& [in, out] : {
           Case{"http://h/api/sessions/s1/seek", "http://h/api/sessions/s1/heartbeat"},
           Case{"/seek", "/heartbeat"},
           Case{"http://h/api/sessions/s1/seek/", std::nullopt},
           Case{"http://h/api/sessions/s1/Seek", std::nullopt},
           Case{"seek", std::nullopt},
       })
    EXPECT_EQ(heartbeat_url(in), out) << in;
  // The same rule for keyframes: only a final "/keyframes" segment becomes "/session.json".
  for (const auto& [in, out] : {
           Case{"http://h/api/hls/m1/keyframes", "http://h/api/hls/m1/session.json"},
           Case{"http://h/api/hls/m1/keyframes/", std::nullopt},
           Case{"http://h/api/hls/m1/Keyframes", std::nullopt},
       })
    EXPECT_EQ(session_json_url(in), out) << in;
}

// `text()` puts the code in brackets after the message and appends the reason after a space only
// when one is present.
TEST(SeekNotifyErrorText, WithAndWithoutReason) {
  EXPECT_EQ((SeekNotifyError{"STALE_EPOCH", "seek stale epoch (409)", std::nullopt, 409}).text(),
            "seek stale epoch (409) [STALE_EPOCH]");
  EXPECT_EQ((SeekNotifyError{"SEEK_NOT_CONFIRMED", "seek POST failed: x", "unreachable", 0}).text(),
            "seek POST failed: x [SEEK_NOT_CONFIRMED unreachable]");
}

TEST_F(ServerEdgeTest, SeekNotifySendsItsBodyWithTheToken) {
  // The response fields map in order onto `SeekResponse{epoch, quantizedTMs, segmentIndex, splice,
  // keyframeGeneration}`.
  answer("/api/sessions/s1/seek", HttpResponse::text(200, R"({"epoch":7,"quantizedTMs":60000,"segmentIndex":10,)"
                                                          R"("splice":true,"keyframeGeneration":2})"));
  auto response =
      post_seek(trust_, url("/api/sessions/s1/seek"), 7, pb::SeekIntent::commit, pb::SourceMs{61000}, pb::SeekingMode::hybrid);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(*response, (SeekResponse{7, 60000, 10, true, 2}));

  const Request sent = last_request();
  EXPECT_EQ(sent.method, "POST");
  // The request body keeps the key order epoch, intent, tMs, mode, with the enums written as
  // lowercase names.
  EXPECT_EQ(sent.body, R"({"epoch":7,"intent":"commit","tMs":61000,"mode":"hybrid"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-123");
}

TEST_F(ServerEdgeTest, SeekNotifyFailuresByStatus) {
  const auto unreachable = [](std::string message) {
    return SeekNotifyError{"SEEK_NOT_CONFIRMED", std::move(message), "unreachable", 0};
  };
  struct Case {
    HttpResponse response;
    SeekNotifyError error;  // a message ending in "…" is compared as a prefix
  };
  const std::string dup_splice = R"({"epoch":1,"quantizedTMs":2,"segmentIndex":3,"splice":true,"splice":false,)"
                                 R"("keyframeGeneration":4})";
  // A 200 whose JSON breaks the schema (an unknown, missing or duplicate field, or an array
  // instead of an object) is still reported as SEEK_NOT_CONFIRMED "unreachable" with status 0.
  // Non-200 answers keep their status. A 409 becomes STALE_EPOCH whatever its body, and other
  // statuses give "seek HTTP <status>: <body>". A 503 body whose error code and message are
  // strings supplies the code, reason and message. A 500 body with a non-string error falls back
  // to the raw-body form.
  for (const auto& [response, error] : {
           Case{HttpResponse::text(200, R"({"epoch":1,"quantizedTMs":2,"segmentIndex":3,"splice":true,)"
                                        R"("keyframeGeneration":4,"extra":0})"),
                unreachable("seek json: unknown field `extra`…")},
           Case{HttpResponse::text(200, R"({"epoch":1,"quantizedTMs":2,"segmentIndex":3,"keyframeGeneration":4})"),
                unreachable("seek json: missing field `splice`…")},
           Case{HttpResponse::text(200, dup_splice), unreachable("seek json: duplicate field `splice`…")},
           Case{HttpResponse::text(200, "[1,2,3,true,4]"), unreachable("seek json: invalid type…")},
           Case{HttpResponse::text(409, R"({"error":"IGNORED"})"),
                SeekNotifyError{"STALE_EPOCH", "seek stale epoch (409)", std::nullopt, 409}},
           Case{HttpResponse::text(201, "accepted later"),
                SeekNotifyError{"SEEK_NOT_CONFIRMED", "seek HTTP 201: accepted later", std::nullopt, 201}},
           Case{HttpResponse::text(503, R"({"error":"SEEK_BUSY","reason":"transcoder","message":"busy now"})"),
                SeekNotifyError{"SEEK_BUSY", "busy now", "transcoder", 503}},
           Case{HttpResponse::text(500, R"({"error":5,"reason":null})"),
                SeekNotifyError{"SEEK_NOT_CONFIRMED", R"(seek HTTP 500: {"error":5,"reason":null})", std::nullopt, 500}},
           Case{HttpResponse::text(200, "\xff\xfe"), unreachable("seek body: …")},
           Case{[] {
                  // Sends a 4096-byte body but closes the connection part-way, so reading the body
                  // fails and the "seek body: " prefix is expected.
                  HttpResponse cut = HttpResponse::text(200, std::string(4096, 'x'));
                  cut.fault = testing::HttpFault::close_mid_body;
                  return cut;
                }(),
                unreachable("seek body: …")},
       }) {
    answer("/seek", response);
    auto got = post_seek(trust_, url("/seek"), 1, pb::SeekIntent::scrub, pb::SourceMs{5}, pb::SeekingMode::fast);
    ASSERT_FALSE(got) << response.body;
    const std::string& want = error.message;
    // The ellipsis is three bytes in a UTF-8 source. For example, "seek body: …" is 14 bytes, and
    // `substr(0, 11)` leaves "seek body: " as the prefix to match.
    if (want.ends_with("…")) {
      EXPECT_TRUE(got.error().message.starts_with(want.substr(0, want.size() - 3))) << got.error().message;
      EXPECT_EQ(got.error().code, error.code);
      EXPECT_EQ(got.error().reason, error.reason);
      EXPECT_EQ(got.error().http_status, error.http_status);
    } else {
      EXPECT_EQ(got.error(), error) << got.error().text();
    }
  }
}

TEST_F(ServerEdgeTest, SeekNotifyToNoServerOrAnotherScheme) {
  // The server lives only inside this lambda, so the returned URL names a port it no longer
  // listens on.
  const std::string closed_port = [] {
    auto gone = start_server();
    return gone->url();
  }();
  // Three targets fail before any answer arrives: the closed port, an ftp URL and a bare relative
  // "seek". All give the same error shape with status 0.
  for (const std::string& target : {closed_port + "/seek", std::string("ftp://127.0.0.1/seek"), std::string("seek")}) {
    auto got = post_seek(trust_, target, 1, pb::SeekIntent::commit, pb::SourceMs{0}, pb::SeekingMode::accurate);
    ASSERT_FALSE(got) << target;
    EXPECT_TRUE(got.error().message.starts_with("seek POST failed: ")) << got.error().message;
    EXPECT_EQ(got.error().code, "SEEK_NOT_CONFIRMED");
    EXPECT_EQ(got.error().reason, "unreachable");
    EXPECT_EQ(got.error().http_status, 0);
  }
}

// Heartbeat and session.json errors are `NativePlayerError` host errors, whose `display()`
// prefixes "playback host: ".
TEST_F(ServerEdgeTest, HeartbeatAndSessionJsonWithoutAnAnswer) {
  const std::string closed_port = [] {
    auto gone = start_server();
    return gone->url();
  }();
  for (const std::string& target : {closed_port + "/hb", std::string("ftp://127.0.0.1/hb")}) {
    auto sent = post_heartbeat(trust_, target, "playing", 1.0, "native-1", 1);
    ASSERT_FALSE(sent) << target;
    EXPECT_TRUE(sent.error().display().starts_with("playback host: heartbeat POST failed: ")) << sent.error().display();
  }
  auto unreachable = get_session_iframe_url(trust_, closed_port + "/session.json");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().display().starts_with("playback host: session.json GET failed: "))
      << unreachable.error().display();
  // A body that cannot be read as text is reported under the "session.json body: " prefix rather
  // than as a JSON error.
  answer("/bad/session.json", HttpResponse::text(200, "{\"iFramePlaylistUrl\":\"\xc3\"}"));
  auto unreadable = get_session_iframe_url(trust_, url("/bad/session.json"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().display().starts_with("playback host: session.json body: "))
      << unreadable.error().display();
}

// `seek_error_payload` turns status 0 into no status at all, passes the reason through unchanged,
// and marks both cases shown as recoverable.
TEST(SeekErrorPayload, StatusOnlyWhenAnAnswerCame) {
  const auto unreachable = seek_error_payload({"SEEK_NOT_CONFIRMED", "seek POST failed: x", "unreachable", 0});
  EXPECT_EQ(unreachable.code, "SEEK_NOT_CONFIRMED");
  EXPECT_EQ(unreachable.message, "seek POST failed: x");
  EXPECT_TRUE(unreachable.recoverable);
  EXPECT_EQ(unreachable.http_status, std::nullopt);
  EXPECT_EQ(unreachable.reason, "unreachable");

  const auto refused = seek_error_payload({"SEEK_BUSY", "busy", std::nullopt, 503});
  EXPECT_EQ(refused.http_status, 503);
  EXPECT_EQ(refused.reason, std::nullopt);
  EXPECT_TRUE(refused.recoverable);
}

// A 200 succeeds whatever its body, and 409 and 410 give "heartbeat session error (<status>)".
// Every other status, including 204, gives "heartbeat HTTP <status>: <body>". The request checks
// below run for failures as well as successes.
TEST_F(ServerEdgeTest, HeartbeatStatusesAndBody) {
  struct Case {
    HttpResponse response;
    std::optional<std::string> error;
  };
  for (const auto& [response, error] : {
           Case{HttpResponse::text(200, "ignored"), std::nullopt},
           Case{HttpResponse::text(409, "x"), "heartbeat session error (409)"},
           Case{HttpResponse::text(410, "x"), "heartbeat session error (410)"},
           Case{HttpResponse::text(204, ""), "heartbeat HTTP 204: "},
           Case{HttpResponse::text(500, "oops"), "heartbeat HTTP 500: oops"},
       }) {
    answer("/api/sessions/s1/heartbeat", response);
    auto sent = post_heartbeat(trust_, url("/api/sessions/s1/heartbeat"), "playing", 61.5, "native-1", 3);
    if (error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), NativePlayerError::host(*error));
    } else {
      EXPECT_TRUE(sent) << sent.error().display();
    }
    EXPECT_EQ(last_request().body, R"({"playbackState":"playing","playheadSeconds":61.5,"clientInstanceId":"native-1","epoch":3})");
    EXPECT_EQ(last_request().header("Content-Type"), "application/json");
    EXPECT_EQ(last_request().header("Authorization"), "Bearer tok-123");
  }

  // No epoch: the key is left out; a playhead that is not finite is null.
  (void)post_heartbeat(trust_, url("/api/sessions/s1/heartbeat"), "paused",
                       std::numeric_limits<double>::quiet_NaN(), "native-2", std::nullopt);
  // With a NaN playhead the body writes null, and with no epoch the "epoch" key is left out
  // entirely.
  EXPECT_EQ(last_request().body, R"({"playbackState":"paused","playheadSeconds":null,"clientInstanceId":"native-2"})");
  // The playhead is serialized as a double, so an integer 8 is dumped as 8.0.
  EXPECT_EQ(heartbeat_body("playing", 8, "c", 1).dump(), R"({"playbackState":"playing","playheadSeconds":8.0,"clientInstanceId":"c","epoch":1})");
}

// `run_heartbeat` returns nothing; a failure surfaces only as one warning record.
TEST_F(ServerEdgeTest, RunHeartbeatOnlyLogsItsFailure) {
  answer("/hb", HttpResponse::text(500, "oops"));
  auto sink = std::make_shared<core::CaptureSink>();
  core::add_sink(sink, core::SinkFormat::Own);
  run_heartbeat(trust_, url("/hb"), "paused", 1.0, "native-1", 2);
  // Logs are flushed before the sink is removed, so the warning reaches the capture sink.
  core::flush_logs();
  core::remove_sink(sink);
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::LogLevel::warn);
  EXPECT_EQ(records[0].message, "[playback-host] heartbeat failed: playback host: heartbeat HTTP 500: oops");
}

// Keyframe times come back sorted with duplicates removed: [4000,0,2000,2000] becomes
// [0,2000,4000]. An unknown field ("other") is accepted here, unlike in the seek response.
TEST_F(ServerEdgeTest, KeyframesAreSortedAndRead) {
  answer("/api/hls/m1/keyframes",
         HttpResponse::text(200, R"({"timesMs":[4000,0,2000,2000],"complete":true,"generation":5,)"
                                 R"("contentStartMs":100,"other":[1]})"));
  auto index = get_keyframes(trust_, url("/api/hls/m1/keyframes"));
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(index->times, (std::vector<pb::SourceMs>{pb::SourceMs{0}, pb::SourceMs{2000}, pb::SourceMs{4000}}));
  EXPECT_TRUE(index->complete);
  EXPECT_EQ(index->generation, 5u);
  EXPECT_EQ(last_request().method, "GET");
  EXPECT_EQ(last_request().header("Authorization"), "Bearer tok-123");

  struct Case {
    HttpResponse response;
    std::string prefix;
  };
  // Failure cases: a non-200 status with its body, a missing `contentStartMs`, a duplicate key,
  // and an unreadable body.
  for (const auto& [response, prefix] : {
           Case{HttpResponse::text(404, "no map"), "playback host: keyframes HTTP 404: no map"},
           Case{HttpResponse::text(200, R"({"timesMs":[],"complete":true,"generation":1})"),
                "playback host: keyframes json: missing field `contentStartMs`"},
           Case{HttpResponse::text(200, R"({"timesMs":[],"timesMs":[],"complete":true,"generation":1,"contentStartMs":0})"),
                "playback host: keyframes json: duplicate field `timesMs`"},
           Case{HttpResponse::text(200, "\xc3"), "playback host: keyframes body: "},
       }) {
    answer("/k/keyframes", response);
    auto failed = get_keyframes(trust_, url("/k/keyframes"));
    ASSERT_FALSE(failed) << prefix;
    EXPECT_TRUE(failed.error().display().starts_with(prefix)) << failed.error().display();
  }
  auto unreachable = get_keyframes(trust_, "ftp://127.0.0.1/keyframes");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().display().starts_with("playback host: keyframes GET failed: "));
}

// `iFramePlaylistUrl` wins over `iframePlaylistUrl` when both are present. An empty, null or
// absent value yields no playlist, and that is not an error. A relative value resolves against the
// session.json URL. For example, "../m2/i.m3u8" from "/api/hls/m1/session.json" gives
// "/api/hls/m2/i.m3u8". A non-http(s) scheme or an http URL with no host also yields no playlist.
TEST_F(ServerEdgeTest, SessionJsonNamesThePlaylist) {
  const std::string base = server_->url();
  struct Case {
    std::string body;
    std::optional<std::string> playlist;
  };
  for (const auto& [body, playlist] : std::vector<Case>{
           {R"({"iFramePlaylistUrl":"http://cdn.test/a.m3u8","iframePlaylistUrl":"http://cdn.test/b.m3u8"})",
            "http://cdn.test/a.m3u8"},
           {R"({"iframePlaylistUrl":"https://cdn.test/b.m3u8?x=1"})", "https://cdn.test/b.m3u8?x=1"},
           {R"({"iframePlaylistUrl":""})", std::nullopt},
           {R"({"iFramePlaylistUrl":null,"iframePlaylistUrl":""})", std::nullopt},
           {R"({"other":1})", std::nullopt},
           {R"({"iFramePlaylistUrl":"/api/hls/m1/iframes.m3u8"})", base + "/api/hls/m1/iframes.m3u8"},
           // Relative values resolve against the session JSON's own URL, never glued onto the host.
           {R"({"iFramePlaylistUrl":"iframes.m3u8?t=0"})", base + "/api/hls/m1/iframes.m3u8?t=0"},
           {R"({"iFramePlaylistUrl":"@evil.test/x.m3u8"})", base + "/api/hls/m1/@evil.test/x.m3u8"},
           {R"({"iFramePlaylistUrl":"../m2/i.m3u8"})", base + "/api/hls/m2/i.m3u8"},
           // Only http and https are followed.
           {R"j({"iFramePlaylistUrl":"javascript:alert(1)"})j", std::nullopt},
           {R"({"iFramePlaylistUrl":"file:///etc/passwd"})", std::nullopt},
           {R"({"iFramePlaylistUrl":"http://"})", std::nullopt},
       }) {
    answer("/api/hls/m1/session.json", HttpResponse::text(200, body));
    auto got = get_session_iframe_url(trust_, url("/api/hls/m1/session.json"));
    ASSERT_TRUE(got) << body << ": " << got.error().display();
    EXPECT_EQ(*got, playlist) << body;
  }

  // Unlike an unusable address, these are errors: a non-200 status, a non-string value, and a
  // duplicated key.
  struct Failure {
    HttpResponse response;
    std::string prefix;
  };
  for (const auto& [response, prefix] : {
           Failure{HttpResponse::text(500, "down"), "playback host: session.json HTTP 500: down"},
           Failure{HttpResponse::text(200, R"({"iFramePlaylistUrl":1})"), "playback host: session.json iframe parse: invalid type"},
           Failure{HttpResponse::text(200, R"({"iFramePlaylistUrl":"a","iFramePlaylistUrl":"b"})"),
                   "playback host: session.json iframe parse: duplicate field `iFramePlaylistUrl`"},
       }) {
    answer("/s/session.json", response);
    auto failed = get_session_iframe_url(trust_, url("/s/session.json"));
    ASSERT_FALSE(failed) << prefix;
    EXPECT_TRUE(failed.error().display().starts_with(prefix)) << failed.error().display();
  }
}

// The other loopback server differs from the trusted one only by port, and the same path on it
// gets no Authorization header. The token therefore depends on the whole origin, not just the
// host.
TEST_F(ServerEdgeTest, TokenGoesOnlyToTheTrustedOrigin) {
  auto other = start_server();
  other->route("*", "/api/hls/m1/keyframes", [](const Request&) {
    return HttpResponse::text(200, R"({"timesMs":[],"complete":false,"generation":0,"contentStartMs":0})");
  });
  answer("/api/hls/m1/keyframes",
         HttpResponse::text(200, R"({"timesMs":[],"complete":false,"generation":0,"contentStartMs":0})"));

  ASSERT_TRUE(get_keyframes(trust_, other->url() + "/api/hls/m1/keyframes"));
  ASSERT_TRUE(get_keyframes(trust_, url("/api/hls/m1/keyframes")));
  EXPECT_EQ(other->requests().back().header("Authorization"), std::nullopt);
  EXPECT_EQ(last_request().header("Authorization"), "Bearer tok-123");
}

}  // namespace
}  // namespace zelk::native_player
