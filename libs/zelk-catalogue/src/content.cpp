#include "zelk/catalogue/content.hpp"

namespace zelk::catalogue {

namespace json = core::json;
using Json = nlohmann::ordered_json;

// Optional fields and lists are `defaulted`: absent, also at the end of the array form, they
// keep their empty value, and a null reads as none only where the member is optional.

const json::Reader<Genre>& zelk_json_reader(std::type_identity<Genre>) {
  static const auto reader =
      json::RecordSpec<Genre>("Genre").field("id", &Genre::id).field("name", &Genre::name).build();
  return reader;
}

const json::Reader<Person>& zelk_json_reader(std::type_identity<Person>) {
  static const auto reader = json::RecordSpec<Person>("Person")
                                 .field("id", &Person::id)
                                 .field("name", &Person::name)
                                 .field("profilePath", &Person::profile_path).defaulted()
                                 .build();
  return reader;
}

const json::Reader<CastMember>& zelk_json_reader(std::type_identity<CastMember>) {
  static const auto reader = json::RecordSpec<CastMember>("CastMember")
                                 .field("character", &CastMember::character).defaulted()
                                 .field("order", &CastMember::order).defaulted()
                                 .field("person", &CastMember::person).defaulted()
                                 .build();
  return reader;
}

const json::Reader<CrewMember>& zelk_json_reader(std::type_identity<CrewMember>) {
  static const auto reader = json::RecordSpec<CrewMember>("CrewMember")
                                 .field("department", &CrewMember::department).defaulted()
                                 .field("job", &CrewMember::job).defaulted()
                                 .field("person", &CrewMember::person).defaulted()
                                 .build();
  return reader;
}

const json::Reader<ExternalIds>& zelk_json_reader(std::type_identity<ExternalIds>) {
  static const auto reader = json::RecordSpec<ExternalIds>("ExternalIds")
                                 .field("imdbId", &ExternalIds::imdb_id).defaulted()
                                 .field("tvdbId", &ExternalIds::tvdb_id).defaulted()
                                 .build();
  return reader;
}

const json::Reader<UserContentState>& zelk_json_reader(std::type_identity<UserContentState>) {
  static const auto reader = json::RecordSpec<UserContentState>("UserContentState")
                                 .field("id", &UserContentState::id)
                                 .field("state", &UserContentState::state).defaulted()
                                 .build();
  return reader;
}

const json::Reader<EpisodeResponse>& zelk_json_reader(std::type_identity<EpisodeResponse>) {
  static const auto reader = json::RecordSpec<EpisodeResponse>("EpisodeResponse")
                                 .field("episodeNumber", &EpisodeResponse::episode_number)
                                 .field("name", &EpisodeResponse::name).defaulted()
                                 .field("overview", &EpisodeResponse::overview).defaulted()
                                 .field("stillPath", &EpisodeResponse::still_path).defaulted()
                                 .field("runtime", &EpisodeResponse::runtime).defaulted()
                                 .build();
  return reader;
}

const json::Reader<SeasonResponse>& zelk_json_reader(std::type_identity<SeasonResponse>) {
  static const auto reader = json::RecordSpec<SeasonResponse>("SeasonResponse")
                                 .field("seasonNumber", &SeasonResponse::season_number)
                                 .field("episodes", &SeasonResponse::episodes).defaulted()
                                 .build();
  return reader;
}

const json::Reader<MovieResponse>& zelk_json_reader(std::type_identity<MovieResponse>) {
  using M = MovieResponse;
  static const auto reader = json::RecordSpec<M>("MovieResponse")
                                 .field("id", &M::id)
                                 .field("title", &M::title)
                                 .field("originalTitle", &M::original_title).defaulted()
                                 .field("overview", &M::overview).defaulted()
                                 .field("runtime", &M::runtime).defaulted()
                                 .field("posterPath", &M::poster_path).defaulted()
                                 .field("backdropPath", &M::backdrop_path).defaulted()
                                 .field("slug", &M::slug).defaulted()
                                 .field("tmdbId", &M::tmdb_id)
                                 .field("voteAverage", &M::vote_average).defaulted()
                                 .field("voteCount", &M::vote_count).defaulted()
                                 .field("isAvailable", &M::is_available).defaulted()
                                 .field("genres", &M::genres).defaulted()
                                 .field("cast", &M::cast).defaulted()
                                 .field("crew", &M::crew).defaulted()
                                 .field("externalIds", &M::external_ids).defaulted()
                                 .build();
  return reader;
}

const json::Reader<SeriesResponse>& zelk_json_reader(std::type_identity<SeriesResponse>) {
  using S = SeriesResponse;
  static const auto reader = json::RecordSpec<S>("SeriesResponse")
                                 .field("id", &S::id)
                                 .field("name", &S::name)
                                 .field("originalName", &S::original_name).defaulted()
                                 .field("overview", &S::overview).defaulted()
                                 .field("firstAirDate", &S::first_air_date).defaulted()
                                 .field("lastAirDate", &S::last_air_date).defaulted()
                                 .field("numberOfEpisodes", &S::number_of_episodes).defaulted()
                                 .field("numberOfSeasons", &S::number_of_seasons).defaulted()
                                 .field("status", &S::status).defaulted()
                                 .field("posterPath", &S::poster_path).defaulted()
                                 .field("backdropPath", &S::backdrop_path).defaulted()
                                 .field("slug", &S::slug).defaulted()
                                 .field("tmdbId", &S::tmdb_id)
                                 .field("voteAverage", &S::vote_average).defaulted()
                                 .field("isAvailable", &S::is_available).defaulted()
                                 .field("genres", &S::genres).defaulted()
                                 .field("seasons", &S::seasons).defaulted()
                                 .field("externalIds", &S::external_ids).defaulted()
                                 .build();
  return reader;
}

const json::Reader<ContentResponse>& zelk_json_reader(std::type_identity<ContentResponse>) {
  using C = ContentResponse;
  static const auto reader = json::RecordSpec<C>("ContentResponse")
                                 .field("id", &C::id)
                                 .field("contentType", &C::content_type)
                                 .field("title", &C::title).defaulted()
                                 .field("slug", &C::slug).defaulted()
                                 .field("backdropPath", &C::backdrop_path).defaulted()
                                 .field("posterPath", &C::poster_path).defaulted()
                                 .field("tmdbId", &C::tmdb_id).defaulted()
                                 .field("isAvailable", &C::is_available).defaulted()
                                 .field("movie", &C::movie).defaulted()
                                 .field("series", &C::series).defaulted()
                                 .field("media", &C::media).defaulted()
                                 .field("userContentState", &C::user_content_state).defaulted()
                                 .build();
  return reader;
}

const json::Reader<GuessContentResponse>& zelk_json_reader(std::type_identity<GuessContentResponse>) {
  // Absent in an object is none; the array form still needs the element.
  static const auto reader = json::RecordSpec<GuessContentResponse>("GuessContentResponse")
                                 .field("guessContent", &GuessContentResponse::guess_content).optional()
                                 .build();
  return reader;
}

namespace {

template <class T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json person_json(const Person& p) {
  return Json{{"id", p.id}, {"name", p.name}, {"profilePath", opt(p.profile_path)}};
}

Json opt_person(const std::optional<Person>& p) { return p ? person_json(*p) : Json(nullptr); }

Json external_json(const std::optional<ExternalIds>& ids) {
  if (!ids) return nullptr;
  return Json{{"imdbId", opt(ids->imdb_id)}, {"tvdbId", opt(ids->tvdb_id)}};
}

Json genres_json(const std::vector<Genre>& genres) {
  Json out = Json::array();
  for (const auto& g : genres) out.push_back(Json{{"id", g.id}, {"name", g.name}});
  return out;
}

Json movie_json(const MovieResponse& m) {
  Json cast = Json::array();
  for (const auto& c : m.cast)
    cast.push_back(Json{{"character", opt(c.character)}, {"order", opt(c.order)}, {"person", opt_person(c.person)}});
  Json crew = Json::array();
  for (const auto& c : m.crew)
    crew.push_back(Json{{"department", opt(c.department)}, {"job", opt(c.job)}, {"person", opt_person(c.person)}});
  return Json{{"id", m.id},
              {"title", m.title},
              {"originalTitle", opt(m.original_title)},
              {"overview", opt(m.overview)},
              {"runtime", opt(m.runtime)},
              {"posterPath", opt(m.poster_path)},
              {"backdropPath", opt(m.backdrop_path)},
              {"slug", opt(m.slug)},
              {"tmdbId", m.tmdb_id},
              {"voteAverage", opt(m.vote_average)},
              {"voteCount", opt(m.vote_count)},
              {"isAvailable", m.is_available},
              {"genres", genres_json(m.genres)},
              {"cast", std::move(cast)},
              {"crew", std::move(crew)},
              {"externalIds", external_json(m.external_ids)}};
}

Json series_json(const SeriesResponse& s) {
  Json seasons = Json::array();
  for (const auto& season : s.seasons) {
    Json episodes = Json::array();
    for (const auto& e : season.episodes)
      episodes.push_back(Json{{"episodeNumber", e.episode_number},
                              {"name", opt(e.name)},
                              {"overview", opt(e.overview)},
                              {"stillPath", opt(e.still_path)},
                              {"runtime", opt(e.runtime)}});
    seasons.push_back(Json{{"seasonNumber", season.season_number}, {"episodes", std::move(episodes)}});
  }
  return Json{{"id", s.id},
              {"name", s.name},
              {"originalName", opt(s.original_name)},
              {"overview", opt(s.overview)},
              {"firstAirDate", opt(s.first_air_date)},
              {"lastAirDate", opt(s.last_air_date)},
              {"numberOfEpisodes", opt(s.number_of_episodes)},
              {"numberOfSeasons", opt(s.number_of_seasons)},
              {"status", opt(s.status)},
              {"posterPath", opt(s.poster_path)},
              {"backdropPath", opt(s.backdrop_path)},
              {"slug", opt(s.slug)},
              {"tmdbId", s.tmdb_id},
              {"voteAverage", opt(s.vote_average)},
              {"isAvailable", s.is_available},
              {"genres", genres_json(s.genres)},
              {"seasons", std::move(seasons)},
              {"externalIds", external_json(s.external_ids)}};
}

}  // namespace

Json to_json_value(const ContentResponse& c) {
  Json state = nullptr;
  if (c.user_content_state) state = Json{{"id", c.user_content_state->id}, {"state", opt(c.user_content_state->state)}};
  Json media = Json::array();
  for (const auto& m : c.media) media.push_back(m);
  return Json{{"id", c.id},
              {"contentType", c.content_type},
              {"title", opt(c.title)},
              {"slug", opt(c.slug)},
              {"backdropPath", opt(c.backdrop_path)},
              {"posterPath", opt(c.poster_path)},
              {"tmdbId", opt(c.tmdb_id)},
              {"isAvailable", c.is_available},
              {"movie", c.movie ? movie_json(*c.movie) : Json(nullptr)},
              {"series", c.series ? series_json(*c.series) : Json(nullptr)},
              {"media", std::move(media)},
              {"userContentState", std::move(state)}};
}

}  // namespace zelk::catalogue
