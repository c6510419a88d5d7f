// Base64, SHA-256, UUIDs, percent-encoding and the debug form of texts.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "zelk/core/base64.hpp"
#include "zelk/core/debug_list.hpp"
#include "zelk/core/percent_encoding.hpp"
#include "zelk/core/sha256.hpp"
#include "zelk/core/uuid.hpp"

namespace zelk::core {
namespace {

using namespace std::string_literals;

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const auto encoded = base64_encode(bytes);
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(base64_decode(encoded), bytes);
  EXPECT_EQ(base64_encode("\xfb\xff"s), "+/8=");
}

TEST(Base64, RefusesMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg=", "length 3 is not a multiple of 4"},
      {"Zm9v!A==", "invalid character '!' at offset 4"},
      {"Zm9v YmFy", "length 9"},
      {"Zm9v\xff" "A==", "invalid byte 0xff at offset 4"},
      {"Zg==Zg==", "unexpected padding at offset 2"},
      {"Z===", "unexpected padding at offset 1"},
      {"Zg=a", "data after padding at offset 3"},
      {"Zh==", "non-zero bits after the last byte"},
      {"Zm9=", "non-zero bits after the last byte"},
  };
  for (const auto& [text, error] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_NE(decoded.error().find(error), std::string::npos) << text << ": " << decoded.error();
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), sha256_hex("abc"));

  Sha256 pieces;
  pieces.update("ab");
  pieces.update("c");
  EXPECT_EQ(to_hex(pieces.finish()), sha256_hex("abc"));
  pieces.update("abc");
  EXPECT_EQ(to_hex(pieces.finish()), sha256_hex("abc")) << "finish starts afresh";
}

TEST(Sha256, FileIsHashedInBlocks) {
  const auto dir = std::filesystem::temp_directory_path();
  std::string tmpl = (dir / "zelk-sha-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  {
    const std::string million(1'000'000, 'a');
    ASSERT_EQ(::write(fd, million.data(), million.size()), static_cast<ssize_t>(million.size()));
    ::close(fd);
  }
  const auto digest = sha256_file_hex(tmpl);
  std::filesystem::remove(tmpl);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  const auto missing = sha256_file_hex(dir / "zelk-no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("zelk-no-such-file"), std::string::npos);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

TEST(Uuid, RandomVersionFourText) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PercentEncoding, EncodesOnlyWhatMustBeEncoded) {
  struct Case {
    std::string (*encode)(std::string_view);
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {encode_path_segment, "a b/c?d#e", "a%20b%2Fc%3Fd%23e"},
      {encode_path_segment, "AZaz09-._~", "AZaz09-._~"},
      {encode_path_segment, "é", "%C3%A9"},
      {encode_query_value, "a+b&c=d", "a%2Bb%26c%3Dd"},
      {encode_query_value, "100%", "100%25"},
      {encode_form_value, "a b*~-._", "a+b*%7E-._"},
      {encode_form_value, "x=1&y", "x%3D1%26y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(c.in), c.out) << c.in;
  const std::string all_bytes = "\x00\x7f\x80\xff"s;
  EXPECT_EQ(encode_query_value(all_bytes), "%00%7F%80%FF");
  EXPECT_EQ(percent_decode(encode_query_value(all_bytes)), all_bytes);
}

TEST(PercentEncoding, Decodes) {
  EXPECT_EQ(percent_decode("%41%2f+%c3%A9"), "A/+é");
  EXPECT_EQ(decode_form_value("a+b%2B"), "a b+");
  for (const auto* bad : {"%4", "%zz", "abc%", "%g0"}) {
    const auto decoded = percent_decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_NE(decoded.error().find("at offset"), std::string::npos);
  }
  EXPECT_NE(percent_decode("ab%4").error().find("offset 2"), std::string::npos);
}

TEST(DebugList, QuotesAndEscapesLikeDebugForm) {
  const std::pair<std::string, const char*> strings[] = {
      {"plain", R"("plain")"},
      {R"(he said "hi" \o/)", R"("he said \"hi\" \\o/")"},
      {"a\nb\tc\rd"s + '\0', R"("a\nb\tc\rd\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"é ✓ 🎬 it's", R"("é ✓ 🎬 it's")"},
      {"bad \xff\xc3 end", R"("bad \xff\xc3 end")"},
      {"\xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80", R"("\xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80")"},
  };
  for (const auto& [in, out] : strings) EXPECT_EQ(debug_string(in), out);

  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a", "b \"c\""}), R"(["a", "b \"c\""])");
  const std::string_view views[] = {"storage:read", "network"};
  EXPECT_EQ(debug_list(views), R"(["storage:read", "network"])");
}

}  // namespace
}  // namespace zelk::core
