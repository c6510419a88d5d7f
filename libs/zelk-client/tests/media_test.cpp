/*
 * Tests reading and writing the 44-member media record and its audio tracks as JSON. A record is
 * read from a parsed JSON tree, either as an object keyed by camelCase names or as a positional
 * array. It is written back as an ordered object that holds every member. Errors are plain strings
 * naming the first type, value, length or missing-key problem, and a list fails as a whole on its
 * first bad record.
 */
#include "zelk/client/media.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::client {
namespace {

using core::json::write_compact;

// The eight keys a record cannot be read without; every other member has a default.
const std::string kRequired =
    R"("id":"m1","libraryId":"lib","title":"T","fileName":"a.mkv","fileSize":1,"addedAt":2,"fileModified":3,"streamUrl":"/s")";

// The required keys plus `extra` (which begins with a comma when not empty).
std::string media_with(std::string_view extra) { return "{" + kRequired + std::string(extra) + "}"; }

// The text is parsed to a JSON tree first, so syntax errors and record errors both come back as a
// single string.
std::expected<Media, std::string> read_media(std::string_view text) {
  auto tree = core::json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return parse_media(*tree);
}

// What a record of the required keys alone is written as.
const char* const kRequiredWritten =
    R"({"id":"m1","libraryId":"lib","contentId":null,"title":"T","fileName":"a.mkv","filePath":null,"fileSize":1,)"
    R"("addedAt":2,"fileModified":3,"tmdbId":null,"originalTitle":null,"overview":null,"posterPath":null,)"
    R"("backdropPath":null,"voteAverage":null,"year":null,"mediaType":null,"streamUrl":"/s","duration":null,)"
    R"("playbackProgress":null,"lastPlayedAt":null,"enrichedAt":null,"matchConfidence":null,"serverId":null,)"
    R"("audioTracks":[],"videoCodec":null,"resolution":null,"videoWidth":null,"videoHeight":null,"isHdr":false,)"
    R"("hasDolbyVision":false,"bitDepth":null,"container":null,"isAnalyzed":false,"fileIncomplete":false,)"
    R"("targetKey":null,"seasonNumber":null,"episodeNumber":null,"episodeTitle":null,"seriesTitle":null,)"
    R"("positionSeconds":null,"isCompleted":null,"artistCredit":null,"albumTitle":null})";

// The same record's 44 values in the array form.
const std::vector<std::string> kPositional = {
    R"("m1")", R"("lib")", "null", R"("T")", R"("a.mkv")", "null", "1",       "2",     "3",     "null", "null",
    "null",    "null",     "null", "null",   "null",       "null", R"("/s")", "null",  "null",  "null", "null",
    "null",    "null",     "[]",   "null",   "null",       "null", "null",    "false", "false", "null", "null",
    "false",   "false",    "null", "null",   "null",       "null", "null",    "null",  "null",  "null", "null"};

// Writes the first n positional values as a JSON array and pads with null past the 44th, so an n
// of 45 gives one extra element.
std::string first_values(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + (i < kPositional.size() ? kPositional[i] : "null");
  return out + "]";
}

TEST(MediaRecord, RequiredKeysAloneAreWrittenWithAll44) {
  // The record is written with all 44 keys in a fixed order: absent options as null, flags as
  // false, and audio tracks as an empty array.
  auto media = read_media(media_with(""));
  ASSERT_TRUE(media.has_value()) << media.error();
  const auto written = write_media(*media);
  EXPECT_EQ(written.size(), 44u);
  EXPECT_EQ(write_compact(written), kRequiredWritten);
}

TEST(MediaRecord, EveryMemberSurvivesARoundTrip) {
  auto media = read_media(media_with(
      R"(,"contentId":"c","filePath":"/m/a.mkv","tmdbId":-4,"originalTitle":"O","overview":"…","posterPath":"/p",)"
      R"("backdropPath":"/b","voteAverage":7.25,"year":2001,"mediaType":"movie","duration":5400,"playbackProgress":0.5,)"
      R"("lastPlayedAt":"2024-01-01T00:00:00Z","enrichedAt":"e","matchConfidence":1,"serverId":"s",)"
      R"("audioTracks":[{"index":0,"language":"en","codec":"aac","channels":6,"channelLayout":"5.1","bitrate":384000,)"
      R"("sampleRate":48000,"name":"Main"},{"index":1}],"videoCodec":"hevc","resolution":"4K","videoWidth":3840,)"
      R"("videoHeight":2160,"isHdr":true,"hasDolbyVision":true,"bitDepth":10,"container":"mkv","isAnalyzed":true,)"
      R"("fileIncomplete":true,"targetKey":"k","seasonNumber":1,"episodeNumber":2,"episodeTitle":"E","seriesTitle":"S",)"
      R"("positionSeconds":60,"isCompleted":1,"artistCredit":"A","albumTitle":"L")"));
  ASSERT_TRUE(media.has_value()) << media.error();
  // The second track gives only index, so it has to equal a default track with just that index
  // set.
  ASSERT_EQ(media->audio_tracks.size(), 2u);
  EXPECT_EQ(media->audio_tracks[0].sample_rate, 48000);
  AudioTrack bare;
  bare.index = 1;
  EXPECT_EQ(media->audio_tracks[1], bare);
  EXPECT_EQ(media->media_type, MediaType::MOVIE);
  EXPECT_EQ(media->is_completed, 1);

  const std::string written = write_compact(write_media(*media));
  auto again = read_media(written);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *media);
  // matchConfidence was read from the integer 1 into a double and is written as 1.0; reading it
  // back still compares equal.
  EXPECT_NE(written.find(R"("matchConfidence":1.0,)"), std::string::npos) << "an f64 is written as a float";
  EXPECT_NE(written.find(R"("audioTracks":[{"index":0,"language":"en",)"), std::string::npos);
  EXPECT_NE(written.find(R"({"index":1,"language":null,"codec":null,"channels":null,"channelLayout":null,)"
                         R"("bitrate":null,"sampleRate":null,"name":null}])"),
            std::string::npos);
}

TEST(MediaRecord, MediaTypeTakesAnyText) {
  struct Case {
    const char* json;
    const char* written;
  };
  // Matching trims leading and trailing Unicode white space and ignores case, and series maps to
  // EPISODE. Text that matches no type, even empty text, becomes OTHER rather than an error; only
  // null leaves the type unset.
  const Case cases[] = {
      {R"(" Series\t")", "EPISODE"},     {R"("episode")", "EPISODE"},
      {R"("MoViE")", "MOVIE"},           {R"("\u00a0audio\u3000")", "AUDIO"},  // Unicode white space is trimmed too
      {R"("\n VIDEO \u2029")", "VIDEO"}, {R"("video\u200b")", "OTHER"},        // a zero-width space is not white space
      {R"("documentary")", "OTHER"},     {R"("")", "OTHER"},
      {R"("OTHER")", "OTHER"},
  };
  for (const Case& c : cases) {
    auto media = read_media(media_with(std::string(R"(,"mediaType":)") + c.json));
    ASSERT_TRUE(media.has_value()) << c.json << ": " << media.error();
    EXPECT_EQ(write_media(*media).at("mediaType"), c.written) << c.json;
  }
  auto none = read_media(media_with(R"(,"mediaType":null)"));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->media_type, std::nullopt);
}

TEST(MediaRecord, ValueRules) {
  struct Case {
    const char* extra;
    const char* error;  // nullptr: read
  };
  // Integer members take only integers in range, not booleans or decimals such as 2001.0, while a
  // double member takes an integer. audioTracks and the flags reject null, a track needs index,
  // and a key given twice is an error even when both values are null. Unknown keys are skipped,
  // including ones in another case with nested values, and explicit nulls for optional members are
  // accepted.
  const Case cases[] = {
      {R"(,"mediaType":2)", "invalid type: integer `2`, expected a string"},
      {R"(,"isCompleted":true)", "invalid type: boolean `true`, expected i32"},
      {R"(,"year":2001.0)", "invalid type: floating point `2001.0`, expected i32"},
      {R"(,"voteAverage":8)", nullptr},
      {R"(,"tmdbId":5000000000)", "invalid value: integer `5000000000`, expected i32"},
      {R"(,"audioTracks":null)", "invalid type: null, expected a sequence"},
      {R"(,"audioTracks":[])", nullptr},
      {R"(,"audioTracks":[{"codec":"aac"}])", "missing field `index`"},
      {R"(,"audioTracks":[{"index":0,"channels":"6"}])", "invalid type: string \"6\", expected i32"},
      {R"(,"isHdr":null)", "invalid type: null, expected a boolean"},
      {R"(,"title":"Again")", "duplicate field `title`"},
      {R"(,"contentId":null,"contentId":null)", "duplicate field `contentId`"},
      {R"(,"ID":5,"Title":{"a":[1,{"b":[]}]})", nullptr},
      {R"(,"tmdbId":null,"overview":null)", nullptr},
  };
  for (const Case& c : cases) {
    auto media = read_media(media_with(c.extra));
    if (c.error == nullptr) {
      EXPECT_TRUE(media.has_value()) << c.extra << ": " << media.error();
    } else {
      ASSERT_FALSE(media.has_value()) << c.extra;
      EXPECT_EQ(media.error(), c.error) << c.extra;
    }
  }

  // Wide and negative integers where the widths allow them; identifiers as strings only.
  auto wide = read_media(
      R"({"id":"7","libraryId":"l","title":"T","fileName":"f","fileSize":5000000000,"addedAt":-1,"fileModified":-1,"streamUrl":"/s"})");
  ASSERT_TRUE(wide.has_value()) << wide.error();
  // fileSize holds values wider than 32 bits and addedAt takes negatives. addedAt is still 32-bit,
  // as too_wide shows.
  EXPECT_EQ(wide->file_size, 5'000'000'000);
  EXPECT_EQ(wide->added_at, -1);
  std::string too_wide = media_with("");
  // 11 is the length of "addedAt":2 with its quotes and colon, so exactly that key and value are
  // replaced.
  too_wide.replace(too_wide.find(R"("addedAt":2)"), 11, R"("addedAt":5000000000)");
  EXPECT_EQ(read_media(too_wide).error(), "invalid value: integer `5000000000`, expected i32");
  EXPECT_EQ(read_media(R"({"id":7})").error(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read_media(R"({"libraryId":"l","title":"T"})").error(), "missing field `id`");
  // Keys are matched in exact case, so "ID" does not supply id.
  EXPECT_EQ(read_media(R"({"ID":"m","libraryId":"l"})").error(), "missing field `id`");
  EXPECT_EQ(read_media(R"("m1")").error(), "invalid type: string \"m1\", expected struct Media");
  EXPECT_EQ(read_media("null").error(), "invalid type: null, expected struct Media");
}

TEST(MediaRecord, ArrayFormStopsOnlyWhereDefaultsRemain) {
  // 33 values reach container, and every member from isAnalyzed on falls back to a default equal
  // to the values left off. So this record equals the full 44-value one.
  auto short_form = read_media(first_values(33));
  ASSERT_TRUE(short_form.has_value()) << short_form.error();
  EXPECT_EQ(write_compact(write_media(*short_form)), kRequiredWritten);
  auto whole = read_media(first_values(44));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, *short_form);

  // Cutting one more value leaves container empty, and container has no default in the array form.
  EXPECT_EQ(read_media(first_values(32)).error(), "invalid length 32, expected struct Media with 44 elements");
  // contentId may be left off only when everything after it may too.
  EXPECT_EQ(read_media(first_values(2)).error(), "invalid length 3, expected struct Media with 44 elements");
  // A 45th value is more than the record has, so the array is rejected.
  EXPECT_FALSE(read_media(first_values(45)).has_value());

  auto track = core::json::parse(R"([0,"en",null,2,null,null,null])");
  ASSERT_TRUE(track.has_value());
  // A track array needs all 8 values, because a missing name has no default in this form.
  EXPECT_EQ(parse_audio_track(*track).error(), "invalid length 7, expected struct AudioTrack with 8 elements");
  auto whole_track = core::json::parse(R"([0,"en",null,2,null,null,null,"Main"])");
  ASSERT_TRUE(whole_track.has_value());
  EXPECT_EQ(parse_audio_track(*whole_track)->name, "Main");
}

TEST(MediaList, OneBadRecordFailsTheWholeAnswer) {
  const std::string good = media_with("");
  std::string second = good;
  second.replace(second.find("m1"), 2, "m2");
  auto list = parse_media_list("[" + good + "," + second + "]");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "m2");
  EXPECT_EQ(write_media_list(*list).size(), 2u);
  EXPECT_EQ(write_media_list(*list)[1].at("id"), "m2");

  const std::string no_file_name =
      R"({"id":"x","libraryId":"lib","title":"T","fileSize":1,"addedAt":2,"fileModified":3,"streamUrl":"/s"})";
  // The bad record sits between two good ones, and the whole list fails with that record's error.
  auto broken = parse_media_list("[" + good + "," + no_file_name + "," + good + "]");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "missing field `fileName`");
  EXPECT_TRUE(parse_media_list("[]")->empty());
  // A single object is not a list, even when it is a valid record.
  EXPECT_EQ(parse_media_list(good).error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace zelk::client
