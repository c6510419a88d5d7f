/*
 * Tests the retry loader's range reads against a loopback HTTP server. The tests cover
 * Content-Range total parsing, which URLs use the range stream, the probe and prefetch at open,
 * the 503 back-off ladder, the block cache and its eviction, refusal of bodies at the wrong
 * offset, token headers, and RangeByteStream's seek and read interface. The RangeServer fixture
 * serves data with range support, or returns queued scripted responses one per request first, or
 * sends the whole file when ranges are ignored. Its sleeper records each back-off wait instead of
 * sleeping, so retries run at once and their delays can be checked. Tests that call read_at use a
 * hand-built state from state_of, which skips the probe and prefetch.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "zelk/core/logging.hpp"
#include "zelk/native_player_edge/range_byte_stream.hpp"
#include "zelk/native_player_edge/retry_loader.hpp"
#include "zelk/testing/http_server.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;
using testing::HttpFault;
using TestRequest = testing::HttpRequest;
using TestResponse = testing::HttpResponse;

// 2^20 bytes. The front and tail prefetch sizes checked below are 1 and 2 of these.
constexpr std::uint64_t MiB = 1048576;

// Records what the engine side logs (debug included) while it lives.
class Captured {
 public:
  // Turns the edge logger up to debug and attaches a capturing sink. The destructor detaches it
  // and resets levels to "info" for the whole process, so each test scopes one instance to the
  // part whose logs it checks.
  Captured() {
    (void)core::set_levels("info,Zelk::native_player::edge=debug");
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  ~Captured() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  // Flushes first so records still pending reach the sink. Then it returns the full text of every
  // captured message containing the substring, in capture order.
  std::vector<std::string> messages(std::string_view containing) {
    core::flush_logs();
    std::vector<std::string> out;
    for (const auto& record : sink_->records())
      if (record.message.find(containing) != std::string::npos) out.push_back(record.message);
    return out;
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// Fills deterministic bytes from the offset. The i / 251 term breaks the 256-byte cycle that i * 7
// alone would have. Shifting i by 256 changes the byte by 1 or 2, so a body read from a wrong
// offset can never match the expected substring.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return data;
}

// Copies the bytes into a string so they can be compared with pattern() substrings.
std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A media file on a loopback server: ranges served from `data`, unless a scripted answer is
// queued (taken one per request) or the server is told to ignore ranges.
struct RangeServer : ::testing::Test {
  // The route handler holds the fixture mutex. A queued scripted answer always wins. Otherwise
  // ignore_range sends the whole file as a plain 200 without Content-Range, and the default path
  // answers the Range header from data.
  void SetUp() override {
    auto started = testing::LoopbackHttpServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server->route("GET", "/media/clip.mp4", [this](const TestRequest& request) {
      std::lock_guard lock(mutex);
      if (!scripted.empty()) {
        TestResponse next = std::move(scripted.front());
        scripted.pop_front();
        return next;
      }
      if (ignore_range) return TestResponse::text(200, data, "video/mp4");
      return testing::serve_bytes(request, data, "video/mp4");
    });
    url = server->url() + "/media/clip.mp4";
    // Records each back-off delay in milliseconds without waiting, so tests can assert the exact
    // ladder.
    options.sleeper = [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mutex);
      waits.push_back(wait.count());
    };
  }
  void serve(std::string bytes) {
    std::lock_guard lock(mutex);
    data = std::move(bytes);
  }
  // Appends copies of the answers to the queue; each later request to the route takes one.
  void script(std::vector<TestResponse> answers) {
    std::lock_guard lock(mutex);
    scripted.insert(scripted.end(), answers.begin(), answers.end());
  }
  static TestResponse status(unsigned code) { return TestResponse::text(code, "not now"); }
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& request : server->requests()) out.push_back(request.header("Range").value_or("<none>"));
    return out;
  }
  // Opens through open_retry_stream, which probes and prefetches. A failure records a test failure
  // and returns null, so callers still ASSERT on the result.
  std::unique_ptr<RangeByteStream> open() {
    auto stream = open_retry_stream(trust, url, options);
    EXPECT_TRUE(stream);
    return stream ? std::move(*stream) : nullptr;
  }
  // The stream's state for direct read_at calls.
  RetryByteStream state_of(std::optional<std::uint64_t> length) {
    RetryByteStream state;
    state.total_length = length;
    state.url = url;
    state.agent = trust->agent_for_url(url).value();
    state.trust = trust;
    state.options = options;
    return state;
  }

  std::unique_ptr<testing::LoopbackHttpServer> server;
  std::shared_ptr<ServerTrustSlot> trust = std::make_shared<ServerTrustSlot>();
  RetryLoaderOptions options;
  std::string url;

  std::mutex mutex;  // guards the members below
  std::string data;
  std::deque<TestResponse> scripted;
  bool ignore_range = false;
  std::vector<long> waits;
};

// Only the text after the last '/' counts, or the whole value when there is none. Surrounding
// spaces or tabs and a leading '+' are accepted. '*', a minus sign, an empty total, a lone '+',
// inner spaces and non-ASCII bytes give no total. The largest uint64 is accepted, and one more
// overflows to nullopt.
TEST(RetryLoader, ContentRangeTotal) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"bytes 0-0/12345", 12345},
      {"bytes 0-0/ 12345 ", 12345},
      {"bytes 0-0/+12345", 12345},
      {"12345", 12345},
      {"bytes 0-0/\t7", 7},
      {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/-1", std::nullopt},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-0/18446744073709551615", 18446744073709551615ull},
      {"bytes 0-0/", std::nullopt},
      {"bytes 0-0/+", std::nullopt},
      {"bytes 0-0/12 34", std::nullopt},
      {"bytes 0-0/123\x80", std::nullopt},
      {"bytes \xC3\xA9 0-0/123", std::nullopt},
  };
  for (const auto& [value, total] : cases) EXPECT_EQ(content_range_total(value), total) << value;
}

// The decision comes from the path alone. A .mp4 or .m4v suffix in any case, or
// /api/stream/<id>/direct, selects the stream. A fragment is ignored, and a suffix followed by
// more text such as .txt does not count.
TEST(RetryLoader, WhichUrlsUseTheRangeStream) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://s/Videos/Movie.MP4?t=1", true},
      {"http://s/api/stream/42/direct", true},
      {"http://s/api/hls/42/direct", false},
      {"http://s/x/master.m3u8", false},
      {"http://s/x/master.M3U8?direct", false},
      {"http://s/x/video.mkv", false},
      {"http://s/x/a.mp4#t=10", true},
      {"http://s/x/a.m4v", true},
      {"http://s/x/a.mp4.txt", false},
      {"http://s/x/video.mkv?f=/direct", false},  // the query is not looked at
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_range_stream_url(url), expected) << url;
}

// Every open first probes with bytes=0-0. A front block of min(length, 1 MiB) is then fetched from
// 0. A 2 MiB tail at length - 2 MiB is added only from 3 MiB up. For example, at 3 MiB the tail
// starts at 3145728 - 2097152 = 1048576, exactly where the front ends; at 3 MiB - 1 there is no
// tail.
TEST_F(RangeServer, ProbeFindsTheLengthAndPrefetchesFrontAndTailBySize) {
  struct Case {
    std::uint64_t length;
    std::vector<std::string> ranges;  // after the probe
  };
  const Case cases[] = {
      {0, {}},
      {1000, {"bytes=0-999"}},
      {MiB, {"bytes=0-1048575"}},
      {2 * MiB, {"bytes=0-1048575"}},
      {3 * MiB - 1, {"bytes=0-1048575"}},
      {3 * MiB, {"bytes=0-1048575", "bytes=1048576-3145727"}},
  };
  for (const auto& c : cases) {
    Captured logs;
    server->clear_requests();
    serve(pattern(c.length));
    // A real server answers a range of an empty file with 416; only a 206 can say "0".
    if (c.length == 0) script({TestResponse::text(206, "").with_header("Content-Range", "bytes */0")});
    auto stream = open();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->length(), std::optional<std::uint64_t>(c.length));
    std::vector<std::string> expected = {"bytes=0-0"};
    expected.insert(expected.end(), c.ranges.begin(), c.ranges.end());
    EXPECT_EQ(ranges(), expected) << c.length;
    EXPECT_EQ(logs.messages("prefetched front").size(), c.ranges.size() >= 1 ? 1u : 0u) << c.length;
    EXPECT_EQ(logs.messages("prefetched tail").size(), c.ranges.size() == 2 ? 1u : 0u) << c.length;
    EXPECT_TRUE(logs.messages("skip prefetch").empty()) << c.length;
    // A known length of 0 makes every read return 0 bytes with no request after the probe.
    if (c.length == 0) {
      std::vector<std::byte> buffer(10);
      EXPECT_EQ(stream->read(buffer).value(), 0u);
      EXPECT_EQ(ranges().size(), 1u);
    }
    // The log line reports the tail size and start from the worked numbers above.
    if (c.length == 3 * MiB) {
      EXPECT_EQ(logs.messages("prefetched tail")[0],
                "[native-player] linux retry loader prefetched tail 2097152B at 1048576 url=" + url);
      // Both prefetches are served from the cache: no further request.
      server->clear_requests();
      std::vector<std::byte> all(3 * MiB);
      ASSERT_EQ(stream->read(all).value(), 3 * MiB);
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(all.data()), all.size()) == pattern(3 * MiB));
      EXPECT_TRUE(ranges().empty());
    }
  }
}

// A failed probe leaves the length unknown, so the prefetch is skipped. Reads then ask exactly
// what the caller wants, with no end to clip against.
TEST_F(RangeServer, UnknownLengthSkipsThePrefetchAndNeverClampsReads) {
  Captured logs;
  serve(pattern(5000));
  script({status(404)});  // the probe fails
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->length(), std::nullopt);
  EXPECT_EQ(stream->reported_length(), kUnknownLength);
  EXPECT_EQ(logs.messages("skip prefetch — unknown Content-Length").size(), 1u);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-0"});
  std::vector<std::byte> buffer(100);
  ASSERT_TRUE(stream->seek(4950).ok());
  // With no known length the stream never reports its end, even one byte before the real end.
  EXPECT_FALSE(stream->is_end_of_stream());
  buffer.resize(50);
  EXPECT_EQ(stream->read(buffer).value(), 50u);
  EXPECT_EQ(ranges().back(), "bytes=4950-4999");
  EXPECT_FALSE(stream->is_end_of_stream());
  // Past the real end the server's answer decides: here a 416, which fails the read.
  EXPECT_EQ(stream->read(buffer).error(), media::kFail);
  EXPECT_EQ(ranges().back(), "bytes=5000-5049");
  EXPECT_EQ(stream->position(), 5000u);
}

// Each 503 waits on a doubling ladder (200, 400, 800 ms) and tries again with the same range. Four
// requests reach the server in all, each carrying the player's User-Agent and X-Zelk-Client
// headers. The attempt count in the log runs out of 12.
TEST_F(RangeServer, RetriesEach503OnTheLadderThenSucceeds) {
  Captured logs;
  serve(pattern(100));
  script({status(503), status(503), status(503)});
  auto agent = trust->agent_for_url(url).value();
  auto response = range_get_with_retry(*trust, agent, url, "bytes=0-9", options);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 206u);
  EXPECT_EQ(waits, (std::vector<long>{200, 400, 800}));
  const auto retries = logs.messages("got 503 (SEGMENT_NOT_READY)");
  ASSERT_EQ(retries.size(), 3u);
  // Retry i logs attempt i + 1, because the first request is attempt 1.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(retries[i].find(fmt::format("(attempt {}/12) range=bytes=0-9 url={}", i + 1, url)), std::string::npos)
        << retries[i];
  EXPECT_EQ(logs.messages("succeeded after"),
            std::vector<std::string>{"[native-player] linux retry loader succeeded after 3 retries range=bytes=0-9 url=" +
                                     url});
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Range"), std::optional<std::string>("bytes=0-9"));
    EXPECT_EQ(request.header("User-Agent"), std::optional<std::string>("ZelkNativePlayer"));
    EXPECT_EQ(request.header("X-Zelk-Client"), std::optional<std::string>("native-player"));
  }
}

// The ladder doubles from 200 ms and stops growing at 1600 ms. Twelve 503s mean 11 waits totalling
// 200 + 400 + 800 + 8 × 1600 = 14200 ms. Any other status, including the unnamed 599, fails after
// one attempt with no wait. A dropped connection ends the retries without another attempt.
TEST_F(RangeServer, GivesUpAfterTwelve503sOnOtherStatusesAtOnceAndNeverRetriesTransportErrors) {
  auto agent = trust->agent_for_url(url).value();
  struct Case {
    std::vector<TestResponse> answers;
    std::optional<std::size_t> requests;  // none: libcurl may send a request again on a fresh connection
    std::vector<long> waits;
    std::string ending;
  };
  TestResponse dropped;
  dropped.fault = HttpFault::close_without_reply;
  std::vector<TestResponse> all_503(12, status(503));
  std::vector<long> ladder = {200, 400, 800, 1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600};
  const Case cases[] = {
      {all_503, 12, ladder, "giving up after 12 attempt(s) range=bytes=0-9 url=" + url + ": HTTP 503 Service Unavailable"},
      {{status(404)}, 1, {}, "giving up after 1 attempt(s) range=bytes=0-9 url=" + url + ": HTTP 404 Not Found"},
      {{status(599)}, 1, {}, "giving up after 1 attempt(s) range=bytes=0-9 url=" + url + ": HTTP 599 <unknown status code>"},
      {{status(503), status(503), dropped, dropped, status(503)}, std::nullopt, {200, 400},
       "giving up after 3 attempt(s) range=bytes=0-9 url=" + url + ": "},
  };
  for (const auto& c : cases) {
    Captured logs;
    server->clear_requests();
    {
      std::lock_guard lock(mutex);
      scripted.assign(c.answers.begin(), c.answers.end());
      waits.clear();
    }
    auto response = range_get_with_retry(*trust, agent, url, "bytes=0-9", options);
    ASSERT_FALSE(response) << c.ending;
    EXPECT_EQ(response.error(), media::kFail);
    // For the transport case the request count is not checked. A final 503 still left in the queue
    // shows the loader asked nothing after the drop.
    if (c.requests) {
      EXPECT_EQ(server->requests().size(), *c.requests) << c.ending;
    } else {
      std::lock_guard lock(mutex);
      EXPECT_EQ(scripted.size(), 1u) << "asked again after a transport error";
    }
    EXPECT_EQ(waits, c.waits) << c.ending;
    long total = 0;
    for (long w : waits) total += w;
    if (c.requests == 12u) {
      EXPECT_EQ(total, 14200);
    }
    const auto warned = logs.messages("giving up after");
    ASSERT_EQ(warned.size(), 1u) << c.ending;
    EXPECT_NE(warned[0].find(c.ending), std::string::npos) << warned[0];
  }
}

// A cache miss fetches exactly the range asked and keeps it as one block. A read inside a block
// needs no request. A read that starts inside a block takes the cached part and fetches only the
// rest, here 1500-1699. Reads at or past the known end, and zero-length reads, return empty with
// no request; a read crossing the end is clipped to 9990-9999. The cached total is 500 + 200 + 10
// = 710.
TEST_F(RangeServer, ReadsServeTheCacheAndFetchOnlyTheRest) {
  serve(pattern(10000));
  auto state = state_of(10000);
  const std::string file = pattern(10000);
  // A miss fetches the whole read and caches it.
  EXPECT_EQ(text_of(read_at(state, 1000, 500).value()), file.substr(1000, 500));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-1499"});
  // Inside the block: no request.
  EXPECT_EQ(text_of(read_at(state, 1200, 100).value()), file.substr(1200, 100));
  EXPECT_EQ(ranges().size(), 1u);
  // Starting inside the block and running past it: the cached part, then exactly the remainder.
  EXPECT_EQ(text_of(read_at(state, 1400, 300).value()), file.substr(1400, 300));
  EXPECT_EQ(ranges().back(), "bytes=1500-1699");
  // At or past the known end: nothing and no request; across it: cut at the end.
  const auto before = ranges().size();
  EXPECT_TRUE(read_at(state, 10000, 10).value().empty());
  EXPECT_TRUE(read_at(state, 20000, 10).value().empty());
  EXPECT_TRUE(read_at(state, 5, 0).value().empty());
  EXPECT_EQ(ranges().size(), before);
  EXPECT_EQ(text_of(read_at(state, 9990, 100).value()), file.substr(9990));
  EXPECT_EQ(ranges().back(), "bytes=9990-9999");
  EXPECT_EQ(state.cached_bytes, 500u + 200u + 10u);
}

TEST_F(RangeServer, EmptyBodyEndsTheReadShort) {
  serve(pattern(10000));
  auto state = state_of(std::nullopt);
  // The cache already holds bytes 0-99, so a read of 200 from 0 needs only 100-199 from the
  // server.
  state.blocks[0] = std::vector<std::byte>(100, std::byte{1});
  state.cached_bytes = 100;
  TestResponse empty = TestResponse::text(206, "", "video/mp4").with_header("Content-Range", "bytes 100-199/10000");
  script({empty});
  // The empty 206 ends the read at the cached 100 bytes rather than failing it, and no empty block
  // is added.
  auto got = read_at(state, 0, 200);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u);
  EXPECT_EQ(state.blocks.size(), 1u);
}

// Open caches 1 MiB at 0 and 2 MiB at 10 MiB. A 4 MiB read from 1 MiB brings the cache to 7 MiB,
// still within budget. A further 2 MiB brings it to 9 MiB, which is over budget, so the block with
// the lowest start (0) is dropped first.
TEST_F(RangeServer, CacheEvictsLowestStartFirstOncePastTheBudget) {
  Captured logs;
  const std::string file = pattern(12 * MiB);
  serve(file);
  auto stream = open();  // front 1 MiB at 0, tail 2 MiB at 10 MiB
  ASSERT_TRUE(stream);
  std::vector<std::byte> buffer(4 * MiB);
  ASSERT_TRUE(stream->seek(MiB).ok());
  ASSERT_EQ(stream->read(buffer).value(), 4 * MiB);  // 7 MiB cached
  EXPECT_TRUE(logs.messages("cache evict").empty());
  buffer.resize(2 * MiB);
  ASSERT_EQ(stream->read(buffer).value(), 2 * MiB);  // 9 MiB: the front block goes
  EXPECT_EQ(logs.messages("cache evict"),
            std::vector<std::string>{"[native-player] linux retry loader cache evict start=0 len=1048576"});
  // The block at 1 MiB stays; the front is fetched again.
  server->clear_requests();
  // The block starting at 1 MiB is still cached, so reading there sends no request.
  ASSERT_TRUE(stream->seek(MiB).ok());
  buffer.resize(100);
  ASSERT_EQ(stream->read(buffer).value(), 100u);
  EXPECT_TRUE(ranges().empty());
  ASSERT_TRUE(stream->seek(0).ok());
  // The 100-byte refetch at 0 becomes the lowest block while the cache is still over budget, so it
  // is evicted right after being read.
  ASSERT_EQ(stream->read(buffer).value(), 100u);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-99"});
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 100) == file.substr(0, 100));
  // The new block is the lowest and goes again at once.
  EXPECT_EQ(logs.messages("cache evict").back(), "[native-player] linux retry loader cache evict start=0 len=100");
}

// With ranges ignored, every answer is the whole file starting at byte 0. That body is accepted
// only when byte 0 was the byte asked for, and the length stays unknown because no Content-Range
// arrives.
TEST_F(RangeServer, BodyThatDoesNotStartAtTheAskedByteIsRefused) {
  Captured logs;
  const std::string file = pattern(5000);
  serve(file);
  {
    std::lock_guard lock(mutex);
    ignore_range = true;
  }
  // A whole-file 200: the probe learns nothing, a read from 0 takes the first bytes only.
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->length(), std::nullopt);
  std::vector<std::byte> buffer(100);
  ASSERT_EQ(stream->read(buffer).value(), 100u);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 100) == file.substr(0, 100));
  // From elsewhere the same 200 would put byte 0 at offset 2000.
  ASSERT_TRUE(stream->seek(2000).ok());
  // The read from 2000 fails without moving the position, and the mismatch is logged once.
  EXPECT_EQ(stream->read(buffer).error(), media::kFail);
  EXPECT_EQ(stream->position(), 2000u);
  EXPECT_EQ(logs.messages("does not hold the bytes asked").size(), 1u);

  // A 206 for another range, or one without a Content-Range.
  auto state = state_of(5000);
  // Three refusals in turn: a 206 whose Content-Range starts at 0 instead of 30, a 206 with no
  // Content-Range, and a 204. Each fails the read, and none leaves a cached block.
  script({TestResponse::text(206, file.substr(0, 10)).with_header("Content-Range", "bytes 0-9/5000"),
          TestResponse::text(206, file.substr(30, 10)), TestResponse::text(204, "")});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_at(state, 30, 10).error(), media::kFail) << i;
  EXPECT_TRUE(state.blocks.empty());
}

TEST_F(RangeServer, DroppedBodyFailsTheReadAndKeepsThePosition) {
  Captured logs;
  serve(pattern(5000));
  TestResponse half = TestResponse::text(206, pattern(5000).substr(0, 1000), "video/mp4")
                          .with_header("Content-Range", "bytes 0-999/5000");
  // The server closes the connection partway through the body, so the read fails. No partial block
  // is cached, and the warning names the range and URL.
  half.fault = HttpFault::close_mid_body;
  script({half});
  auto state = state_of(5000);
  EXPECT_EQ(read_at(state, 0, 1000).error(), media::kFail);
  EXPECT_TRUE(state.blocks.empty());
  const auto warned = logs.messages("body read failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("range=bytes=0-999 url=" + url + ": "), std::string::npos) << warned[0];
}

// Once the origin has a token, each request to it carries it as a Bearer Authorization header,
// including the retry after the 503. The probe is sent twice because of that 503, then the
// 300-byte front prefetch follows. The read at 400 is past the known end and sends nothing. The
// read at 0 comes from the cache, so the queued 404 is never used. The token text must appear in
// no captured log line.
TEST_F(RangeServer, TrustedOriginGetsTheTokenOnEveryRangeRequestAndNoLogLineHasIt) {
  Captured logs;
  trust->set_server_trust(server->url(), std::nullopt, std::string("tok-range-0123456789abcdef"));
  serve(pattern(300));
  script({status(503)});
  auto stream = open();
  ASSERT_TRUE(stream);
  std::vector<std::byte> buffer(10);
  ASSERT_TRUE(stream->seek(400).ok());
  EXPECT_EQ(stream->read(buffer).value(), 0u);
  script({status(404)});
  ASSERT_TRUE(stream->seek(0).ok());
  (void)stream->read(buffer);  // served from the cache
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);  // the 503, the probe again, the front prefetch
  for (const auto& request : seen)
    EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer tok-range-0123456789abcdef"));
  EXPECT_TRUE(logs.messages("tok-range").empty());
  EXPECT_FALSE(logs.messages("retry loader").empty());
}

TEST(RetryLoader, UnreachableServerStillOpensWithUnknownLength) {
  Captured logs;
  auto trust = std::make_shared<ServerTrustSlot>();
  // An unreachable server still opens, with an unknown length.
  auto unreachable = open_retry_stream(trust, "http://127.0.0.1:1/media/a.mp4");
  ASSERT_TRUE(unreachable);
  EXPECT_EQ((*unreachable)->length(), std::nullopt);
  EXPECT_EQ(logs.messages("giving up after 1 attempt(s)").size(), 1u);
}

// ----- the stream object -----

TEST_F(RangeServer, StreamPositionLengthAndSeekByOrigin) {
  // read, flush and close succeed, while write and set_length are not supported.
  serve(pattern(1000));
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->capabilities(), 13u);
  EXPECT_EQ(stream->reported_length(), 1000u);
  EXPECT_EQ(stream->write({}), media::kNotImplemented);
  EXPECT_EQ(stream->set_length(5), media::kNotImplemented);
  EXPECT_EQ(stream->flush(), media::kOk);
  EXPECT_EQ(stream->close(), media::kOk);

  ASSERT_TRUE(stream->seek(40).ok());
  // seek_from clamps at 0: Current with -100 from 40 gives 0. Origin 2 counts from the end, 1000 -
  // 10 = 990. Origin 7, which is not Begin or Current, also counts from the end here, 1000 + 5 =
  // 1005. INT64_MIN from Current clamps to 0 without overflowing.
  EXPECT_EQ(stream->seek_from(SeekOrigin::Current, -100), 0u);
  EXPECT_EQ(stream->seek_from(static_cast<SeekOrigin>(2), -10), 990u);
  EXPECT_EQ(stream->seek_from(static_cast<SeekOrigin>(7), 5), 1005u);
  EXPECT_EQ(stream->seek_from(SeekOrigin::Begin, 25), 25u);
  EXPECT_EQ(stream->seek_from(SeekOrigin::Current, std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_EQ(stream->position(), 0u);

  // Past the end is accepted; reads there give 0 bytes.
  ASSERT_TRUE(stream->seek(5000).ok());
  EXPECT_TRUE(stream->is_end_of_stream());
  std::vector<std::byte> buffer(10);
  EXPECT_EQ(stream->read(buffer).value(), 0u);
  EXPECT_EQ(stream->end_read(), 0u);

  // A stream of unknown length: all ones, never at its end, seeks from the end start at 0.
  RangeByteStream unknown(state_of(std::nullopt));
  EXPECT_EQ(unknown.reported_length(), kUnknownLength);
  for (std::uint64_t at : {0ull, 999ull, 1ull << 40}) {
    ASSERT_TRUE(unknown.seek(at).ok());
    EXPECT_FALSE(unknown.is_end_of_stream());
  }
  // With no known end, a seek counted from the end has no base and lands at 0.
  EXPECT_EQ(unknown.seek_from(static_cast<SeekOrigin>(2), -10), 0u);
}

TEST_F(RangeServer, BeginReadCompletesBeforeReturningAndEndReadGivesItsCount) {
  const std::string file = pattern(1000);
  serve(file);
  auto stream = open();
  ASSERT_TRUE(stream);
  std::vector<std::byte> buffer(300);
  ASSERT_TRUE(stream->seek(800).ok());
  std::optional<std::uint32_t> seen_in_callback;
  // begin_read does the whole read before calling the callback. From 800 only 200 of the 300 asked
  // bytes exist, so end_read gives 200 and the position becomes 1000.
  EXPECT_EQ(stream->begin_read(buffer, [&] {
    seen_in_callback = stream->end_read();  // the lock is free again
    return media::kOk;
  }), media::kOk);
  EXPECT_EQ(seen_in_callback, std::optional<std::uint32_t>(200));
  EXPECT_EQ(stream->position(), 1000u);

  // The callback's return value becomes begin_read's result.
  EXPECT_EQ(stream->begin_read(buffer, [] { return media::kAbort; }), media::kAbort);

  // A failing read calls nothing and moves nothing.
  script({status(500)});
  RangeByteStream fresh(state_of(1000));
  ASSERT_TRUE(fresh.seek(50).ok());
  bool called = false;
  EXPECT_EQ(fresh.begin_read(buffer, [&] {
    called = true;
    return media::kOk;
  }), media::kFail);
  EXPECT_FALSE(called);
  EXPECT_EQ(fresh.position(), 50u);
  EXPECT_EQ(fresh.end_read(), 0u);

  // A zero-byte read asks nothing.
  server->clear_requests();
  std::vector<std::byte> none;
  EXPECT_EQ(fresh.read(none).value(), 0u);
  EXPECT_TRUE(ranges().empty());
}

// Two threads read from the same stream at once. Each read claims its own range, so together they
// cover 0-1999 exactly once and leave the position at 2000. The test accepts either thread getting
// the first range.
TEST_F(RangeServer, ConcurrentReadsNeverStartAtOnePosition) {
  const std::string file = pattern(4000);
  serve(file);
  RangeByteStream stream(state_of(4000));
  std::vector<std::byte> a(1000), b(1000);
  std::thread first([&] { ASSERT_EQ(stream.read(a).value(), 1000u); });
  std::thread second([&] { ASSERT_EQ(stream.read(b).value(), 1000u); });
  first.join();
  second.join();
  EXPECT_EQ(stream.position(), 2000u);
  const std::string got_a = text_of(a), got_b = text_of(b);
  const bool in_order = got_a == file.substr(0, 1000) && got_b == file.substr(1000, 1000);
  const bool swapped = got_b == file.substr(0, 1000) && got_a == file.substr(1000, 1000);
  EXPECT_TRUE(in_order || swapped);
}

}  // namespace
}  // namespace zelk::native_player_edge
