#pragma once
// The catalogue service's GraphQL client, as plugins reach it.
//
// One `PluginGraphQLClient` exists in the host; it knows one question,
// `GuessContent`: which film or series a text names. Each call posts the
// compact body {"query": <document>, "variables": {"query": <text>}} with
// "Content-Type" and "Accept" "application/json" to the shop API address, over
// one HTTP client shared by every call (kept-alive connections, redirects up to
// 10, compressed answers decoded, 10 MiB of body at most, one overall time
// limit), and reads the answer envelope strictly. Failures are texts:
//
//   "GraphQL request failed: {}"                  nothing usable came back
//   "GraphQL request failed with status {}: {}"  status 400 or above, with the body text
//   "Failed to read GraphQL response: {}"        the body was too long, not UTF-8, or cut off
//   "Failed to parse GraphQL response: {}"       not one readable envelope
//   "GraphQL errors: {}"                          the envelope's errors, rendered for debugging
//   "No data returned from GraphQL query"
//
// and each is logged twice at Warn (target "graphql"). Threads: immutable once
// built; calls from any threads at once. A call never blocks its thread: the
// exchange runs on the HTTP client's own thread and the call resumes on the
// awaiting coroutine's executor.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/catalogue/content.hpp"
#include "zelk/http/http_client.hpp"
#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::catalogue {

struct Timings {
  // The whole exchange: connecting, sending and reading the last body byte.
  std::chrono::milliseconds graphql_total{12'000};
};

inline constexpr std::size_t kMaxAnswerBytes = std::size_t{10} << 20;
inline constexpr unsigned kMaxRedirects = 10;

// The GuessContent document, sent as the body's `query`.
extern const std::string_view kGuessContentQuery;

struct GraphQLLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct GraphQLError {
  std::string message;
  std::optional<std::vector<GraphQLLocation>> locations;
  std::optional<std::vector<std::string>> path;
};

// The answer envelope of the GuessContent query.
struct GuessContentEnvelope {
  std::optional<GuessContentResponse> data;
  std::optional<std::vector<GraphQLError>> errors;  // an empty list counts as none
};

const core::json::Reader<GraphQLLocation>& zelk_json_reader(std::type_identity<GraphQLLocation>);
const core::json::Reader<GraphQLError>& zelk_json_reader(std::type_identity<GraphQLError>);
const core::json::Reader<GuessContentEnvelope>& zelk_json_reader(std::type_identity<GuessContentEnvelope>);

// `[GraphQLError { message: "..", locations: Some([GraphQLLocation { line: 1, column: 2 }]), path: None }]`
[[nodiscard]] std::string debug_text(const GraphQLLocation& location);
[[nodiscard]] std::string debug_text(const GraphQLError& error);

// The request body for `query`, compact.
[[nodiscard]] std::string guess_content_body(std::string_view query);

// What one guess gives: the content, nothing (no match), or the failure text.
using GuessResult = std::expected<std::optional<ContentResponse>, std::string>;

class PluginGraphQLClient final : public plugin_runtime::HostGraphQL {
 public:
  // Never fails and sends nothing: an empty or unusable endpoint (or an HTTP client that could
  // not be made) shows as "GraphQL request failed: {}" on each call.
  [[nodiscard]] static std::shared_ptr<PluginGraphQLClient> create(std::string endpoint, Timings timings = {});

  // The typed guess; logs the first of the two failure lines.
  [[nodiscard]] boost::asio::awaitable<GuessResult> guess(std::string query) const;
  // The plugins' entry: the content as JSON (null for no match), or the failure text.
  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> guess_content(
      std::string query) override;
  // A `PluginGraphQLClient*`.
  std::any as_any() override;

  [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  PluginGraphQLClient(std::string endpoint, std::shared_ptr<http::HttpClient> agent, std::string agent_error);
  [[nodiscard]] GuessResult read_answer(http::HttpResult answer) const;

  // Set once at construction.
  std::string endpoint_;
  std::shared_ptr<http::HttpClient> agent_;  // null when it could not be made
  std::string agent_error_;
};

}  // namespace zelk::catalogue
