#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "zelk/native_player_edge/url_opener.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

TEST(EngineUrlOpener, OpensOnlyTheSessionsOwnFileUrl) {
  auto made = testing::TempDir::create();
  ASSERT_TRUE(made.has_value());
  const auto& dir = *made;
  const auto file = dir.path() / "a clip.bin";
  std::ofstream(file) << "abc";
  const std::string source = "file://" + (dir.path() / "a%20clip.bin").string();
  auto opener = make_engine_url_opener(source);

  auto stream = opener(source);
  ASSERT_TRUE(stream.has_value());
  std::array<std::byte, 8> buffer{};
  auto count = (*stream)->read(buffer);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3u);

  for (const std::string& other : {"file://" + file.string(), std::string("file://otherhost/etc/passwd"),
                                   std::string("http://127.0.0.1:1/x"), std::string("/etc/passwd")})
    EXPECT_EQ(opener(other).error(), media::kUnsupportedScheme) << other;
  EXPECT_EQ(make_engine_url_opener("file://otherhost/x")("file://otherhost/x").error(), media::kUnsupportedScheme);
}

}  // namespace
}  // namespace zelk::native_player_edge
