// The strict reading of the catalogue's content records.

#include "zelk/catalogue/content.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::catalogue {
namespace {

using core::json::read_text;

// Reads `text` as T; "" on success, else the failure text.
template <class T>
std::string failure(const std::string& text) {
  // A failed read returns its message. A successful read returns an empty string, which is why ""
  // means success in the cases below.
  auto read = read_text<T>(text);
  return read ? std::string() : read.error();
}

TEST(ContentRecords, ObjectFormEdgeCases) {
  struct Case {
    std::string text;  // a ContentResponse
    std::string want;  // "" reads; else the failure text up to " at line"
  };
  // A movie with id and title, left open so each case can append the remaining fields and close
  // both objects.
  const std::string movie_head = R"({"id":"c","contentType":"MOVIE","movie":{"id":"m","title":"T",)";
  // At the top level, tmdbId accepts null and any i32, but rejects floats, even whole ones such as
  // 603.0 and 6e2, which is reported as 600.0. Inside movie, tmdbId is required and null is
  // rejected. isAvailable and media refuse null. media accepts any items inside its array.
  const std::vector<Case> cases = {
      {R"({"id":"c","contentType":"EPISODE"})", ""},
      {R"({"Id":"c","contentType":"MOVIE"})", "missing field `id`"},
      {R"({"id":"c","content_type":"MOVIE"})", "missing field `contentType`"},
      {R"({"\u0069d":"c","contentType":"MOVIE"})", ""},
      {R"({"id":"c","id":"d","contentType":"MOVIE"})", "duplicate field `id`"},
      {R"({"x":1,"x":2,"id":"c","contentType":"MOVIE"})", ""},
      {R"({"id":"c","contentType":"MOVIE","isAvailable":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"c","contentType":"MOVIE","isAvailable":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"c","contentType":"MOVIE","tmdbId":null})", ""},
      {R"({"id":"c","contentType":"MOVIE","tmdbId":2147483647})", ""},
      {R"({"id":"c","contentType":"MOVIE","tmdbId":-2147483648})", ""},
      {R"({"id":"c","contentType":"MOVIE","tmdbId":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"c","contentType":"MOVIE","tmdbId":603.0})", "invalid type: floating point `603.0`, expected i32"},
      {R"({"id":"c","contentType":"MOVIE","tmdbId":6e2})", "invalid type: floating point `600.0`, expected i32"},
      {R"({"id":"c","contentType":"MOVIE","tmdbId":"603"})", R"(invalid type: string "603", expected i32)"},
      {R"({"id":"c","contentType":"MOVIE","media":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"c","contentType":"MOVIE","media":[null,{}]})", ""},
      {R"({"id":"c","contentType":"MOVIE","title":[]})", "invalid type: sequence, expected a string"},
      {R"({"id":"c","contentType":"MOVIE","movie":"m"})", R"(invalid type: string "m", expected struct MovieResponse)"},
      {R"({"id":"c","contentType":"MOVIE","userContentState":{}})", "missing field `id`"},
      {R"({"id":7,"contentType":"MOVIE"})", "invalid type: integer `7`, expected a string"},
      {movie_head + R"("tmdbId":null}})", "invalid type: null, expected i32"},
      {movie_head + R"("tmdbId":1,"cast":null}})", "invalid type: null, expected a sequence"},
      {movie_head + R"("tmdbId":1,"cast":[]}})", ""},
      {movie_head + R"("tmdbId":1,"cast":[null]}})", "invalid type: null, expected struct CastMember"},
      {movie_head + R"("tmdbId":1,"cast":[{}],"crew":[{"person":null}]}})", ""},
      {movie_head + R"("tmdbId":1,"cast":[{"person":{"id":"p"}}]}})", "missing field `name`"},
      {movie_head + R"("tmdbId":1,"genres":[{"id":1.5,"name":"x"}]}})", "invalid type: floating point `1.5`, expected i32"},
      {movie_head + R"("tmdbId":1,"voteAverage":"7"}})", R"(invalid type: string "7", expected f64)"},
      {movie_head + R"("tmdbId":1,"releaseDate":{"nested":[[{"a":[]}]]},"externalIds":{"tvdbId":null}}})", ""},
      {movie_head + R"("tmdbId":1,"releaseDate":[1,}})", "expected value"},
      {R"({"id":"c","contentType":"SERIES","series":{"id":"s","name":"N"}})", "missing field `tmdbId`"},
      {R"({"id":"c","contentType":"SERIES","series":{"id":"s","name":"N","tmdbId":1,"seasons":[{"episodes":[]}]}})",
       "missing field `seasonNumber`"},
      {R"({"id":"c","contentType":"SERIES","series":{"id":"s","name":"N","tmdbId":1,"seasons":[{"seasonNumber":1,"episodes":[{}]}]}})",
       "missing field `episodeNumber`"},
      {"[]", "invalid length 0, expected struct ContentResponse with 12 elements"},
      {R"(["c"])", "invalid length 1, expected struct ContentResponse with 12 elements"},
      {R"(["c","MOVIE"])", ""},
      {R"(["c","MOVIE",null,null,null,null,null,false,null,null,[],null])", ""},
      {R"(["c","MOVIE",null,null,null,null,null,false,null,null,[],null,0])", "trailing characters"},
      {"null", "invalid type: null, expected struct ContentResponse"},
      {"true", "invalid type: boolean `true`, expected struct ContentResponse"},
  };
  // Every failure must carry a position (" at line "), so only the text before it is compared.
  for (const auto& c : cases) {
    const std::string got = failure<ContentResponse>(c.text);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.text;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.text << "\n  got: " << got << "\n want: " << c.want;
      // Checks the position suffix on each failure, whatever the case.
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
}

// ExternalIds and CastMember read from an empty array, so none of their fields is required in the
// array form.
TEST(ContentRecords, OtherRecordsAndTheirArrayForms) {
  EXPECT_EQ(failure<ExternalIds>("[]"), "");
  EXPECT_EQ(failure<CastMember>("[]"), "");
  // guessContent may be absent or null. The array form of this record still needs one element.
  EXPECT_EQ(failure<GuessContentResponse>("{}"), "");
  EXPECT_EQ(failure<GuessContentResponse>(R"({"guessContent":null})"), "");
  EXPECT_TRUE(failure<GuessContentResponse>("[]").starts_with(
      "invalid length 0, expected struct GuessContentResponse with 1 element"));
  // Person needs two leading elements. The object-form case with only an id fails the same way, on
  // a missing name.
  EXPECT_TRUE(failure<Person>(R"(["p"])").starts_with("invalid length 1, expected struct Person with 3 elements"));
  EXPECT_EQ(failure<Person>(R"(["p","n"])"), "");
  EXPECT_TRUE(failure<Genre>("[1]").starts_with("invalid length 1, expected struct Genre with 2 elements"));
  // The length in these messages is larger than the two elements supplied: 8 for MovieResponse and
  // 12 for SeriesResponse.
  EXPECT_TRUE(failure<MovieResponse>(R"(["m","t"])").starts_with("invalid length 8, expected struct MovieResponse with 16 elements"));
  EXPECT_TRUE(failure<SeriesResponse>(R"(["s","n"])").starts_with("invalid length 12, expected struct SeriesResponse with 18 elements"));
  EXPECT_TRUE(failure<SeasonResponse>("[]").starts_with("invalid length 0, expected struct SeasonResponse with 2 elements"));
  EXPECT_TRUE(failure<EpisodeResponse>("[]").starts_with("invalid length 0, expected struct EpisodeResponse with 5 elements"));
  EXPECT_TRUE(failure<UserContentState>("[]").starts_with("invalid length 0, expected struct UserContentState with 2 elements"));
}

// Checks that values keep exactly what was read and that the defaults for absent fields hold.
TEST(ContentRecords, ValuesAreHeldAsRead) {
  auto read = read_text<GuessContentResponse>(R"({"guessContent":{
    "id":"c1","contentType":"MOVIE","tmdbId":-5,"media":[1,"two",{"three":[3.5,null]}],
    "userContentState":{"id":"u","state":"WATCHED"},
    "movie":{"id":"m1","title":"","tmdbId":0,"voteAverage":7,"isAvailable":true,
      "cast":[{"character":"Paul","order":0,"person":{"id":"p1","name":"T","profilePath":null,"tmdbId":9}}],
      "crew":[{"job":"Director","person":{"id":"p2","name":"D"}}],
      "externalIds":{"imdbId":"tt1160419","tvdbId":42}},
    "series":{"id":"s","name":"N","tmdbId":3,"seasons":[{"seasonNumber":1,"episodes":[{"episodeNumber":2,"stillPath":"/s.jpg"}]}]}}})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->guess_content);
  const auto& c = *read->guess_content;
  // A negative top-level tmdbId is kept as it is.
  EXPECT_EQ(c.tmdb_id, -5);
  // A missing isAvailable reads as false.
  EXPECT_FALSE(c.is_available);
  ASSERT_EQ(c.media.size(), 3u);
  // media items are kept as raw JSON, nested floats and nulls included.
  EXPECT_EQ(c.media[2].dump(), R"({"three":[3.5,null]})");
  ASSERT_TRUE(c.user_content_state);
  EXPECT_EQ(c.user_content_state->state, "WATCHED");
  ASSERT_TRUE(c.movie);
  // The integer 7 is accepted where a double is expected.
  EXPECT_EQ(c.movie->vote_average, 7.0);
  EXPECT_TRUE(c.movie->is_available);
  ASSERT_EQ(c.movie->cast.size(), 1u);
  EXPECT_EQ(c.movie->cast[0].order, 0);
  ASSERT_TRUE(c.movie->cast[0].person);
  // An explicit null path reads as an empty optional.
  EXPECT_FALSE(c.movie->cast[0].person->profile_path);
  ASSERT_EQ(c.movie->crew.size(), 1u);
  // An absent department also reads as empty.
  EXPECT_FALSE(c.movie->crew[0].department);
  EXPECT_EQ(c.movie->external_ids->tvdb_id, 42);
  ASSERT_TRUE(c.series);
  EXPECT_EQ(c.series->seasons[0].episodes[0].episode_number, 2);
  EXPECT_EQ(c.series->seasons[0].episodes[0].still_path, "/s.jpg");
  // The episode had no runtime key, so runtime stays empty.
  EXPECT_FALSE(c.series->seasons[0].episodes[0].runtime);

  // The plugin sees every field, none as null, in declaration order.
  const auto out = to_json_value(c);
  // Twelve keys, the same count the array-form messages state for ContentResponse.
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(out.begin().key(), "id");
  // title was never supplied but is still written out, as null.
  EXPECT_TRUE(out["title"].is_null());
  EXPECT_EQ(out["movie"]["voteAverage"], 7.0);
  // Person has three fields, so the input's tmdbId 9 is dropped and does not appear in the output.
  EXPECT_EQ(out["movie"]["cast"][0]["person"].dump(), R"({"id":"p1","name":"T","profilePath":null})");
  EXPECT_EQ(out["series"]["seasons"][0]["episodes"][0].dump(),
            R"({"episodeNumber":2,"name":null,"overview":null,"stillPath":"/s.jpg","runtime":null})");
  EXPECT_EQ(out["userContentState"].dump(), R"({"id":"u","state":"WATCHED"})");
}

}  // namespace
}  // namespace zelk::catalogue
