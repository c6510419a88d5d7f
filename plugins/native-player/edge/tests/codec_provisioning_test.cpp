/*
 * Tests open_codec_store_page, which maps a codec name to a Store product deep link and hands it
 * to an injected launcher whose integer result follows the ShellExecuteW convention. The last test
 * calls it without a launcher and checks the platform's debug-only message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.hpp"
#include "zelk/native_player_edge/codec_provisioning.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::native_player_edge {
namespace {

TEST(CodecStorePage, KnownCodecsOpenTheirProductPage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hevc", "9n4wgh0z6vhq"}, {"av1", "9mvzqvxjbq9v"}, {"vp9", "9n4d0msmp0pt"}};
  for (const auto& [codec, id] : cases) {
    std::vector<std::string> opened;
    // The launcher records each link it is given; 42 is above 32, so the open counts as a success.
    const auto result = open_codec_store_page(codec, [&](std::string_view link) {
      opened.emplace_back(link);
      return std::uintptr_t{42};
    });
    EXPECT_TRUE(result.has_value()) << codec;
    EXPECT_EQ(opened, std::vector<std::string>{"ms-windows-store://pdp/?productid=" + id}) << codec;
  }
}

TEST(CodecStorePage, OtherNamesFailQuotingTheNameAndOpenNothing) {
  // Matching is exact: upper or mixed case, a trailing space, an unsupported codec and the empty
  // name are all refused before any launch.
  for (const char* codec : {"HEVC", "Vp9", "h264", "", "av1 "}) {
    bool opened = false;
    const auto result = open_codec_store_page(codec, [&](std::string_view) {
      opened = true;
      return std::uintptr_t{42};
    });
    ASSERT_FALSE(result.has_value()) << codec;
    EXPECT_EQ(result.error().display(),
              std::string("linux native player: no Store product ID known for codec '") + codec + "'");
    EXPECT_FALSE(opened) << codec;
  }
}

TEST(CodecStorePage, AFailingShellIsLoggedAndTheCallStillSucceeds) {
  testing::LogCapture logs;
  logs.attach(edge_log());
  // A result of 2 is at or below 32, so a warning naming the codec and product ID is logged, yet
  // the call still returns success.
  const auto result = open_codec_store_page("av1", [](std::string_view) { return std::uintptr_t{2}; });
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(logs.contains("[native-player] ShellExecuteW for Store deep link (codec=av1, productId=9mvzqvxjbq9v) "
                            "returned 0x2 (<=32 indicates failure)"));
  // 33 is the first success value.
  logs.clear();
  EXPECT_TRUE(open_codec_store_page("av1", [](std::string_view) { return std::uintptr_t{33}; }).has_value());
  EXPECT_EQ(logs.count(spdlog::level::warn), 0u);
}

TEST(CodecStorePage, ThisPlatformSkipsTheStoreAtDebugLevel) {
  testing::LogCapture logs(testing::LogCapture::Scope::all_loggers, spdlog::level::debug);
  logs.attach(edge_log());
  // Called with no launcher, the hevc link is only reported at debug level and nothing warns.
  EXPECT_TRUE(open_codec_store_page("hevc").has_value());
  EXPECT_TRUE(logs.contains("[native-player] linux has no store to open ms-windows-store://pdp/?productid=9n4wgh0z6vhq"));
  EXPECT_EQ(logs.count(spdlog::level::warn), 0u);
}

}  // namespace
}  // namespace zelk::native_player_edge
