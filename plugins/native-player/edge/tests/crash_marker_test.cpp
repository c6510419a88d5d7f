#include <gtest/gtest.h>

#include "zelk/native_player_edge/crash_marker.hpp"

namespace zelk::native_player_edge {
namespace {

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
  EXPECT_EQ(url_kind_name(UrlKind::Progressive), "progressive");
  EXPECT_EQ(url_kind_log_name(UrlKind::Hls), "Hls");
}

}  // namespace
}  // namespace zelk::native_player_edge
