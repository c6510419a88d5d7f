/*
 * Tests `make_engine_url_opener`. Without a trust slot, only the session's own file URL, matched
 * as written including its percent-encoding, opens. With a `ServerTrustSlot`, http URLs (in either
 * case) are read through a range stream that sends a `Range` header and, when set, the bearer
 * token. Every URL that is refused fails with `media::kUnsupportedScheme`. The last test checks
 * that a range stream probes the length once with `bytes=0-0` and then fetches only from where it
 * was seeked.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <vector>

#include "zelk/native_player_edge/url_opener.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

TEST(EngineUrlOpener, OpensOnlyTheSessionsOwnFileUrl) {
  auto made = testing::TempDir::create();
  ASSERT_TRUE(made.has_value());
  const auto& dir = *made;
  const auto file = dir.path() / "a clip.bin";
  std::ofstream(file) << "abc";
  // The source URL spells the space as %20, but the file on disk has a real space, so the opener
  // decodes the path before opening. The 8-byte read then returns the file's 3 bytes.
  const std::string source = "file://" + (dir.path() / "a%20clip.bin").string();
  auto opener = make_engine_url_opener(source);

  auto stream = opener(source);
  ASSERT_TRUE(stream.has_value());
  std::array<std::byte, 8> buffer{};
  auto count = (*stream)->read(buffer);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3u);

  // Even the same file named with an unencoded space is refused, as are a file URL with a host,
  // http without a trust slot, and a bare path.
  for (const std::string& other : {"file://" + file.string(), std::string("file://otherhost/etc/passwd"),
                                   std::string("http://127.0.0.1:1/x"), std::string("/etc/passwd")})
    EXPECT_EQ(opener(other).error(), media::kUnsupportedScheme) << other;
  // A file URL with a host is refused even when it is the session's own source.
  EXPECT_EQ(make_engine_url_opener("file://otherhost/x")("file://otherhost/x").error(), media::kUnsupportedScheme);
}

TEST(EngineUrlOpener, WithATrustHttpUrlsGoThroughTheRangeStreamWithTheToken) {
  auto server = testing::LoopbackHttpServer::start().value();
  server->route_prefix("GET", "/hls/", [](const testing::HttpRequest& request) {
    return testing::serve_bytes(request, "#EXTM3U\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
  });
  auto trust = std::make_shared<ServerTrustSlot>();
  trust->set_server_trust(server->url(), std::nullopt, std::string("tok-opener-0123456789abcdef"));
  auto opener = make_engine_url_opener("file:///nowhere/source.mp4", trust);

  // The second URL upper-cases the scheme. The 23-byte answer is the whole playlist: 8 bytes for
  // the first line plus 15 for the second.
  for (const std::string& url : {server->url() + "/hls/main.m3u8", "HTTP" + server->url().substr(4) + "/hls/s1.ts"}) {
    auto stream = opener(url);
    ASSERT_TRUE(stream.has_value()) << url;
    std::array<std::byte, 64> buffer{};
    EXPECT_EQ((*stream)->read(buffer).value(), 23u) << url;  // the whole playlist
  }
  const auto seen = server->requests();
  ASSERT_FALSE(seen.empty());
  // Every request, including the range stream's probes, carries a `Range` header and the token.
  for (const auto& request : seen) {
    EXPECT_TRUE(request.header("Range").has_value());
    EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer tok-opener-0123456789abcdef"));
  }
  for (const std::string& other : {std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd"),
                                   std::string("data:text/plain,x"), std::string("127.0.0.1/x")})
    EXPECT_EQ(opener(other).error(), media::kUnsupportedScheme) << other;
}

// A byte-range playlist opens the one media file once per segment: each open reads only what
// the engine asks for, never the file's front and tail again.
TEST(EngineUrlOpener, OpenedPiecesFetchOnlyWhatIsRead) {
  // The file is 4 MiB, and the seek goes to 2<<20 = 2097152. After the one length probe, every
  // fetch must start at that offset, so neither the front nor the tail is read.
  auto server = testing::LoopbackHttpServer::start().value();
  const std::string media(4 << 20, 'm');
  server->route_prefix("GET", "/media/", [&media](const testing::HttpRequest& request) {
    return testing::serve_bytes(request, media, "video/mp2t");
  });
  auto trust = std::make_shared<ServerTrustSlot>();
  // Trust with no token still routes http through the range stream.
  trust->set_server_trust(server->url(), std::nullopt, std::nullopt);
  auto opener = make_engine_url_opener("file:///nowhere/source.mp4", trust);
  auto stream = opener(server->url() + "/media/all.ts");
  ASSERT_TRUE(stream.has_value());
  ASSERT_FALSE((*stream)->seek(2 << 20).failed());
  std::array<std::byte, 188> packet{};
  EXPECT_EQ((*stream)->read(packet).value(), packet.size());
  std::vector<std::string> ranges;
  for (const auto& request : server->requests()) ranges.push_back(request.header("Range").value_or("none"));
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), "bytes=0-0") << "the length probe";
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_TRUE(ranges[i].starts_with("bytes=2097152-")) << ranges[i];
}

}  // namespace
}  // namespace zelk::native_player_edge
