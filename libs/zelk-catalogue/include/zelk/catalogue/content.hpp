#pragma once
// The catalogue's content records: what `guessContent` answers, read strictly
// from the service's JSON (keys exact, unknown keys skipped, a repeated key,
// a wrong kind or a missing required field fails the whole answer; records
// may also come as arrays of their fields in declaration order).
//
// Records are plain values, built whole by one read and never changed; they
// go to the plugin that asked as JSON (`to_json_value`), every field present
// and none written as null. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"

namespace zelk::catalogue {

struct Genre {
  std::int32_t id = 0;
  std::string name;
};

struct Person {
  std::string id;
  std::string name;
  std::optional<std::string> profile_path;
};

struct CastMember {
  std::optional<std::string> character;
  std::optional<std::int32_t> order;
  std::optional<Person> person;
};

struct CrewMember {
  std::optional<std::string> department;
  std::optional<std::string> job;
  std::optional<Person> person;
};

struct ExternalIds {
  std::optional<std::string> imdb_id;
  std::optional<std::int32_t> tvdb_id;
};

struct UserContentState {
  std::string id;
  std::optional<std::string> state;
};

struct EpisodeResponse {
  std::int32_t episode_number = 0;
  std::optional<std::string> name;
  std::optional<std::string> overview;
  std::optional<std::string> still_path;
  std::optional<std::int32_t> runtime;
};

struct SeasonResponse {
  std::int32_t season_number = 0;
  std::vector<EpisodeResponse> episodes;
};

struct MovieResponse {
  std::string id;
  std::string title;
  std::optional<std::string> original_title;
  std::optional<std::string> overview;
  std::optional<std::int32_t> runtime;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> slug;
  std::int32_t tmdb_id = 0;
  std::optional<double> vote_average;
  std::optional<std::int32_t> vote_count;
  bool is_available = false;
  std::vector<Genre> genres;
  std::vector<CastMember> cast;
  std::vector<CrewMember> crew;
  std::optional<ExternalIds> external_ids;
};

struct SeriesResponse {
  std::string id;
  std::string name;
  std::optional<std::string> original_name;
  std::optional<std::string> overview;
  std::optional<std::string> first_air_date;
  std::optional<std::string> last_air_date;
  std::optional<std::int32_t> number_of_episodes;
  std::optional<std::int32_t> number_of_seasons;
  std::optional<std::string> status;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> slug;
  std::int32_t tmdb_id = 0;
  std::optional<double> vote_average;
  bool is_available = false;
  std::vector<Genre> genres;
  std::vector<SeasonResponse> seasons;
  std::optional<ExternalIds> external_ids;
};

struct ContentResponse {
  std::string id;
  std::string content_type;  // held as the catalogue names it, never examined
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> poster_path;
  std::optional<std::int32_t> tmdb_id;
  bool is_available = false;
  std::optional<MovieResponse> movie;
  std::optional<SeriesResponse> series;
  std::vector<nlohmann::ordered_json> media;  // uninterpreted
  std::optional<UserContentState> user_content_state;
};

// The `data` of the GuessContent query; none when the catalogue names nothing.
struct GuessContentResponse {
  std::optional<ContentResponse> guess_content;
};

// Readers, found by core::json::reader_of<T>().
const core::json::Reader<Genre>& zelk_json_reader(std::type_identity<Genre>);
const core::json::Reader<Person>& zelk_json_reader(std::type_identity<Person>);
const core::json::Reader<CastMember>& zelk_json_reader(std::type_identity<CastMember>);
const core::json::Reader<CrewMember>& zelk_json_reader(std::type_identity<CrewMember>);
const core::json::Reader<ExternalIds>& zelk_json_reader(std::type_identity<ExternalIds>);
const core::json::Reader<UserContentState>& zelk_json_reader(std::type_identity<UserContentState>);
const core::json::Reader<EpisodeResponse>& zelk_json_reader(std::type_identity<EpisodeResponse>);
const core::json::Reader<SeasonResponse>& zelk_json_reader(std::type_identity<SeasonResponse>);
const core::json::Reader<MovieResponse>& zelk_json_reader(std::type_identity<MovieResponse>);
const core::json::Reader<SeriesResponse>& zelk_json_reader(std::type_identity<SeriesResponse>);
const core::json::Reader<ContentResponse>& zelk_json_reader(std::type_identity<ContentResponse>);
const core::json::Reader<GuessContentResponse>& zelk_json_reader(std::type_identity<GuessContentResponse>);

// The record as the plugin receives it: camelCase keys in declaration order, none as null.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ContentResponse& content);

}  // namespace zelk::catalogue
