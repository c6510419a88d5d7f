/*
 * Sends a guessContent GraphQL query by HTTP POST and reads the answer strictly into typed content
 * records. create sets up one HTTP client with a total time limit, a redirect limit, content
 * decoding and a response size cap. If that client cannot be built, the object still exists and
 * every guess reports the stored error text. guess builds the JSON body and sends it. read_answer
 * then turns a transport error, an HTTP status, an oversized or non-UTF-8 body, a parse failure or
 * GraphQL errors into a message before handing back the parsed content. guess_content re-encodes
 * the result as JSON, using null when nothing matched. The reader and debug_text overloads give
 * the json helpers the reading and printing they need for the response records.
 */
#include "zelk/catalogue/graphql_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "zelk/core/debug_list.hpp"
#include "zelk/core/json/debug.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::catalogue {

namespace json = core::json;
using Json = nlohmann::ordered_json;

// Sent as the query text, with the caller's text bound to the single $query variable. The selected
// fields decide what the content records can receive.
const std::string_view kGuessContentQuery = R"(query GuessContent($query: String!) {
  guessContent(query: $query) {
    id
    contentType
    createdAt
    updatedAt
    movie {
      id title originalTitle overview releaseDate runtime posterPath backdropPath tmdbId voteAverage voteCount slug isAvailable
      cast { character order person { slug biography birthday deathday id knownForDepartment name placeOfBirth profilePath tmdbId } }
      crew { department job person { biography birthday deathday id knownForDepartment name placeOfBirth profilePath tmdbId } }
      externalIds { imdbId tvdbId }
    }
    series {
      id name originalName overview firstAirDate lastAirDate numberOfEpisodes numberOfSeasons status posterPath backdropPath tmdbId voteAverage isAvailable
      externalIds { imdbId tvdbId }
      seasons { seasonNumber episodes { episodeNumber name overview stillPath } }
    }
  }
})";

// Readers are built once on first use. Both line and column are required.
const json::Reader<GraphQLLocation>& zelk_json_reader(std::type_identity<GraphQLLocation>) {
  static const auto reader = json::RecordSpec<GraphQLLocation>("GraphQLLocation")
                                 .field("line", &GraphQLLocation::line)
                                 .field("column", &GraphQLLocation::column)
                                 .build();
  return reader;
}

// message is required, while locations and path may be absent.
const json::Reader<GraphQLError>& zelk_json_reader(std::type_identity<GraphQLError>) {
  static const auto reader = json::RecordSpec<GraphQLError>("GraphQLError")
                                 .field("message", &GraphQLError::message)
                                 .field("locations", &GraphQLError::locations).optional()
                                 .field("path", &GraphQLError::path).optional()
                                 .build();
  return reader;
}

// Both members are optional, so even {} reads. read_answer then decides what a missing data or
// errors member means.
const json::Reader<GuessContentEnvelope>& zelk_json_reader(std::type_identity<GuessContentEnvelope>) {
  static const auto reader = json::RecordSpec<GuessContentEnvelope>("GraphQLResponse")
                                 .field("data", &GuessContentEnvelope::data).optional()
                                 .field("errors", &GuessContentEnvelope::errors).optional()
                                 .build();
  return reader;
}

// Printed through the debug helpers when GraphQL errors are formatted into a failure message.
std::string debug_text(const GraphQLLocation& location) {
  return json::DebugStruct("GraphQLLocation").field("line", location.line).field("column", location.column).finish();
}

std::string debug_text(const GraphQLError& error) {
  return json::DebugStruct("GraphQLError")
      .field("message", error.message)
      .field("locations", error.locations)
      .field("path", error.path)
      .finish();
}

std::string guess_content_body(std::string_view query) {
  // Produces {"query": <query text>, "variables": {"query": <caller text>}}.
  const Json body = {{"query", kGuessContentQuery}, {"variables", {{"query", query}}}};
  // A caller's text that is not UTF-8 cannot go into JSON as it is.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

const core::Logger& graphql_log() {
  static const core::Logger log = core::logger(core::target("graphql"));
  return log;
}

// The index of the first byte that does not start a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  // Steps forward by each sequence's length. A length of 0 stops the scan and returns the offset
  // of the byte that began the bad sequence.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = core::utf8_sequence_length(text, at);
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

// The shared prefix for answers whose body could not be used.
std::string read_failure(std::string_view detail) { return fmt::format("Failed to read GraphQL response: {}", detail); }

}  // namespace

PluginGraphQLClient::PluginGraphQLClient(std::string endpoint, std::shared_ptr<http::HttpClient> agent,
                                         std::string agent_error)
    : endpoint_(std::move(endpoint)), agent_(std::move(agent)), agent_error_(std::move(agent_error)) {}

// Always returns an object, even when the HTTP client cannot be built. In that case the object
// keeps the error text for guess to report.
std::shared_ptr<PluginGraphQLClient> PluginGraphQLClient::create(std::string endpoint, Timings timings) {
  http::HttpClientOptions options;  // web-PKI roots for https
  // One limit for the whole exchange, connecting included.
  options.timings = http::Timings{timings.graphql_total, timings.graphql_total};
  options.max_redirects = kMaxRedirects;
  options.decode_content = true;
  // The HTTP client's cap counts header bytes too; the body itself is held to 10 MiB below.
  options.max_response_bytes = kMaxAnswerBytes + (std::size_t{64} << 10);
  auto agent = http::HttpClient::create(std::move(options));
  // On failure the agent is null and its error text is kept in agent_error_.
  if (!agent) {
    return std::shared_ptr<PluginGraphQLClient>(new PluginGraphQLClient(std::move(endpoint), nullptr, agent.error()));
  }
  return std::shared_ptr<PluginGraphQLClient>(new PluginGraphQLClient(std::move(endpoint), std::move(*agent), {}));
}

// Checks run in a fixed order: transport error, status, size, UTF-8, JSON parse, GraphQL errors
// and finally missing data. The first check that fails decides the message.
GuessResult PluginGraphQLClient::read_answer(http::HttpResult answer) const {
  if (!answer) {
    const auto& error = answer.error();
    // The answer had begun: its status decides, and a body cut short counts as unreadable.
    if (error.status >= 400)
      return std::unexpected(fmt::format("GraphQL request failed with status {}: ", error.status));
    // An oversized body gets its own message naming the limit, rather than the client's text.
    if (error.kind == http::HttpErrorKind::body_too_large)
      return std::unexpected(read_failure(fmt::format("response larger than {} bytes", kMaxAnswerBytes)));
    // A non-zero status below 400 means a response had begun, so the failure counts as unreadable.
    // A status of 0 means no response, which is reported as a failed request.
    if (error.status != 0) return std::unexpected(read_failure(error.message));
    return std::unexpected(fmt::format("GraphQL request failed: {}", error.message));
  }
  const auto& body = answer->body;
  // Worked out before the status check so that an error body is quoted only when it is within the
  // limit and valid UTF-8. Otherwise the status message ends with an empty body.
  const bool readable = body.size() <= kMaxAnswerBytes && !invalid_utf8_at(body);
  if (answer->status >= 400)
    return std::unexpected(
        fmt::format("GraphQL request failed with status {}: {}", answer->status, readable ? body : std::string()));
  // Size is checked before UTF-8, so an oversized body reports its size rather than a byte offset.
  if (body.size() > kMaxAnswerBytes)
    return std::unexpected(read_failure(fmt::format("response larger than {} bytes", kMaxAnswerBytes)));
  if (auto at = invalid_utf8_at(body)) return std::unexpected(read_failure(fmt::format("invalid UTF-8 at byte {}", *at)));

  auto envelope = json::read_text<GuessContentEnvelope>(body);
  if (!envelope) return std::unexpected(fmt::format("Failed to parse GraphQL response: {}", envelope.error()));
  // A non-empty errors list wins even when data is also present. An empty list is ignored.
  if (envelope->errors && !envelope->errors->empty())
    return std::unexpected(fmt::format("GraphQL errors: {}", json::debug_text(*envelope->errors)));
  if (!envelope->data) return std::unexpected(std::string("No data returned from GraphQL query"));
  // guess_content can itself be empty, which is a success meaning no match.
  return std::move(envelope->data->guess_content);
}

// Every failure, including a missing agent, is logged once with the query before it is returned.
boost::asio::awaitable<GuessResult> PluginGraphQLClient::guess(std::string query) const {
  // A placeholder that both branches overwrite.
  GuessResult result = std::unexpected(std::string());
  if (!agent_) {
    result = std::unexpected(fmt::format("GraphQL request failed: {}", agent_error_));
  } else {
    http::HttpRequest request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = guess_content_body(query);
    auto answer = co_await agent_->async_send(std::move(request));
    result = read_answer(std::move(answer));
  }
  if (!result) graphql_log()->warn("GraphQL guess_content failed for '{}': {}", query, result.error());
  co_return result;
}

boost::asio::awaitable<std::expected<Json, std::string>> PluginGraphQLClient::guess_content(std::string query) {
  // guess has already logged a failure, so a failed call here produces a second warning with its
  // own wording.
  auto result = co_await guess(query);
  if (!result) {
    graphql_log()->warn("Plugin GraphQL client failed for '{}': {}", query, result.error());
    co_return std::unexpected(std::move(result.error()));
  }
  // No match becomes JSON null, not an error.
  if (!*result) co_return Json(nullptr);
  co_return to_json_value(**result);
}

// Wraps this object's pointer, not a copy of the object.
std::any PluginGraphQLClient::as_any() { return this; }

}  // namespace zelk::catalogue
