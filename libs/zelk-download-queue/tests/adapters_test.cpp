// The torrent plugin's adapter: how a request becomes an item (key, name, custom data) and
// how its reply names the download.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/core/sha256.hpp"
#include "zelk/download_queue/adapters.hpp"

namespace zelk::download_queue {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A fixed wall clock at 1700000000 seconds after the epoch, so every built item's created, updated
// and due times can be checked against one number.
const WallClock kClock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };

// The fallback dedupe key is the plugin id, then "url", then the SHA-256 hex of the payload
// string. An empty payload still hashes, so every item without a usable payload shares
// url_key("").
std::string url_key(std::string_view payload) { return "vastrimo:url:" + core::sha256_hex(payload); }

// Builds create_from_url args whose opts.content_metadata holds the parsed text. parse throws on
// text that is not JSON, so every case string below must be valid JSON.
ordered_json with_metadata(const char* metadata_json, std::string url = "magnet:?xt=urn:btih:1") {
  return ordered_json{{"url", std::move(url)},
                      {"opts", {{"content_metadata", ordered_json::parse(metadata_json)}}}};
}

// Adapter lookup matches plugin and command exactly, case included. A known plugin with an unknown
// command, an unknown plugin with a known command, and either one spelled in another case are all
// refused with the same message, which names both.
TEST(QueueAdapters, UnknownPluginOrCommand) {
  for (const auto& [plugin, command] : {std::pair{"vastrimo", "delete"}, std::pair{"zelk-server", "create_from_url"},
                                        std::pair{"Vastrimo", "create_from_url"},
                                        std::pair{"vastrimo", "Create_From_Url"}}) {
    auto built = build_queue_item(plugin, command, ordered_json::object(), kClock);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), std::string("No download queue adapter registered for plugin '") + plugin +
                                 "' command '" + command + "'");
  }
  // Only one plugin has an adapter registered.
  EXPECT_THAT(adapter_plugin_ids(), ElementsAre("vastrimo"));
}

TEST(QueueAdapters, BuiltItemIsPendingAndDueNow) {
  const ordered_json args = {{"url", "magnet:?a"}, {"extra", 1}};
  const auto item = build_queue_item("vastrimo", "create_from_url", args, kClock).value();
  // Ids are random version-4 UUIDs in lower-case hex: the third group starts with 4, and the
  // fourth starts with 8, 9, a or b.
  EXPECT_THAT(item.id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(item.plugin_id, "vastrimo");
  EXPECT_EQ(item.command, "create_from_url");
  EXPECT_EQ(item.args, args);
  EXPECT_EQ(item.status, QueueStatus::Pending);
  EXPECT_EQ(item.attempts, 0u);
  // A fresh item gets eight attempts and is due at once: next_attempt_at, created_at and
  // updated_at all equal the clock's 1700000000.
  EXPECT_EQ(item.max_attempts, 8u);
  EXPECT_EQ(item.next_attempt_at, 1700000000);
  EXPECT_EQ(item.created_at, 1700000000);
  EXPECT_EQ(item.updated_at, 1700000000);
  EXPECT_FALSE(item.last_error);
  EXPECT_FALSE(item.submitted_download_id);
  // Without content metadata, the key falls back to the hash of the URL, and the name is the URL
  // itself.
  EXPECT_EQ(item.dedupe_key, url_key("magnet:?a"));
  EXPECT_EQ(item.display_name, "magnet:?a");
  EXPECT_FALSE(item.custom_data);
  // Two builds from the same args at the same instant still get distinct ids, even though their
  // dedupe keys match.
  EXPECT_NE(build_queue_item("vastrimo", "create_from_url", args, kClock)->id, item.id);
}

TEST(QueueAdapters, RequestsWithoutPayloadOrMetadata) {
  struct Case {
    const char* command;
    ordered_json args;
    std::string key;
    std::string name;
  };
  // Missing args, null args and a non-string url all hash the empty payload and get an empty name.
  // The base64 command hashes its contents field, ignores url, and always names the item "Torrent
  // file".
  const Case cases[] = {
      {"create_from_url", ordered_json::object(), url_key(""), ""},
      {"create_from_url", nullptr, url_key(""), ""},
      {"create_from_url", ordered_json{{"url", 7}}, url_key(""), ""},
      {"create_from_base64_file", ordered_json{{"contents", "ZGF0YQ=="}}, url_key("ZGF0YQ=="), "Torrent file"},
      {"create_from_base64_file", ordered_json{{"url", "ignored"}}, url_key(""), "Torrent file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto item = build_queue_item("vastrimo", c.command, c.args, kClock).value();
    EXPECT_EQ(item.dedupe_key, c.key);
    EXPECT_EQ(item.display_name, c.name);
    EXPECT_FALSE(item.custom_data);
    EXPECT_EQ(item.args, c.args);
  }
}

TEST(QueueAdapters, ContentMetadataRules) {
  const std::string url = "magnet:?xt=urn:btih:1";
  struct Case {
    const char* metadata;
    std::string key;
    std::string name;
  };
  // tmdbId must be a JSON integer that fits a signed 64-bit value. A string, 42.0, 2^63 or null
  // falls back to the URL key, while a negative id is kept. contentType is matched
  // case-sensitively. A title that is missing or not a string falls back to the URL, and the
  // season suffix still applies to it. A season alone gives S12; season and episode give S01E05,
  // with zero padding to two digits that widens for 112.
  const Case cases[] = {
      {R"({"contentType":"movie","tmdbId":42,"title":"Film"})", "vastrimo:movie:42", "Film"},
      {R"({"contentType":"movie","tmdbId":-7})", "vastrimo:movie:-7", url},
      {R"({"contentType":"tv","tmdbId":100,"seasonNumber":1,"episodeNumber":5,"title":"Show"})", "vastrimo:tv:100:1:5",
       "Show S01E05"},
      {R"({"contentType":"tv","tmdbId":100,"seasonNumber":12,"title":"Show"})", "vastrimo:tv:100:S12", "Show S12"},
      {R"({"contentType":"tv","tmdbId":100,"seasonNumber":3,"episodeNumber":112,"title":"Show"})",
       "vastrimo:tv:100:3:112", "Show S03E112"},
      // An episode without a season: neither key nor name takes it.
      {R"({"contentType":"tv","tmdbId":100,"episodeNumber":5,"title":"Show"})", "vastrimo:tv:100", "Show"},
      {R"({"contentType":"movie","tmdbId":"42","title":"Film"})", url_key(url), "Film"},
      {R"({"contentType":"movie","tmdbId":42.0,"title":"Film"})", url_key(url), "Film"},
      {R"({"contentType":"movie","tmdbId":9223372036854775808})", url_key(url), url},
      {R"({"contentType":"Movie","tmdbId":42})", url_key(url), url},
      {R"({"contentType":"tv","tmdbId":null,"seasonNumber":1})", url_key(url), url + " S01"},
      {R"({"tmdbId":42,"title":7})", url_key(url), url},
      {"null", url_key(url), url},
      {R"("film")", url_key(url), url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    const auto item = build_queue_item("vastrimo", "create_from_url", with_metadata(c.metadata, url), kClock).value();
    EXPECT_EQ(item.dedupe_key, c.key);
    EXPECT_EQ(item.display_name, c.name);
    // custom_data is set whenever content_metadata is present, even when it is null or a bare
    // string, and it wraps the value unchanged under "content".
    ASSERT_TRUE(item.custom_data);
    EXPECT_EQ(item.custom_data->dump(), ordered_json({{"content", ordered_json::parse(c.metadata)}}).dump());
  }
  // Same film under two URLs: one key.
  const auto a = build_queue_item("vastrimo", "create_from_url",
                                  with_metadata(R"({"contentType":"movie","tmdbId":42})", "magnet:a"), kClock);
  const auto b = build_queue_item("vastrimo", "create_from_url",
                                  with_metadata(R"({"contentType":"movie","tmdbId":42})", "magnet:b"), kClock);
  // The metadata key depends on tmdbId and not on the URL, so the same film from two magnet links
  // dedupes.
  EXPECT_EQ(a->dedupe_key, b->dedupe_key);
  // `opts` that is not an object carries no metadata.
  const auto plain = build_queue_item("vastrimo", "create_from_url", {{"url", "u"}, {"opts", "x"}}, kClock).value();
  EXPECT_FALSE(plain.custom_data);
}

// The download id is the plugin id followed by details.info_hash, and the lookup by plugin id is
// case-sensitive.
TEST(QueueAdapters, SubmissionId) {
  const auto* extractor = find_submission_id_extractor("vastrimo");
  ASSERT_NE(extractor, nullptr);
  EXPECT_EQ(find_submission_id_extractor("Vastrimo"), nullptr);
  EXPECT_EQ((*extractor)(ordered_json::parse(R"({"details":{"info_hash":"abc"}})")), "vastrimo:abc");
  // Every other reply shape yields no id: empty details, a non-string hash, details that is not an
  // object, a hash at the top level, null, or an array. The worker then uses the queue item's id
  // instead.
  for (const char* reply : {R"({"details":{}})", R"({"details":{"info_hash":5}})", R"({"details":"abc"})",
                            R"({"info_hash":"abc"})", "null", R"(["abc"])"}) {
    EXPECT_EQ((*extractor)(ordered_json::parse(reply)), std::nullopt) << reply;
  }
}

}  // namespace
}  // namespace zelk::download_queue
