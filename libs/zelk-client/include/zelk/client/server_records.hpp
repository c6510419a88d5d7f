#pragma once
// The records the client exchanges with a media server's REST API and hands on
// to the interface: `ServerInfo` (GET "/api/info"), `Library` (the elements of
// GET "/api/libraries"), `PairCompleteResponse` (POST "/api/pair/complete"),
// and what a connection's event channel carries, `SessionEvent`, with the
// payload of "zelk:session_event".
//
// Readers take the answer's text: keys exact, unknown keys skipped, a repeated
// key fails ("duplicate field `k`"), the first absent required key fails
// ("missing field `k`"); a record may also be an array of its values in key
// order ("invalid length N, expected struct ServerInfo with 9 elements").
// Record faults carry no position; syntax errors carry the parser's.
// Writers put every key in declaration order, an empty optional as null.
//
// Plain values; every function is pure and may run on any thread.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/client/server_events.hpp"

namespace zelk::client {

struct ServerInfo {
  std::string id;  // the `source` of the server's session events
  std::string name;
  std::string version;
  std::string host;                        // replaced after connecting by the host the client used
  std::uint16_t port = 0;                  // likewise
  std::uint32_t server_api_protocol = 0;   // 0: not reported
  std::uint32_t playback_protocol = 0;     // 0: not reported
  bool tls = false;                        // replaced after connecting by whether "https://" was used
  std::optional<std::string> cert_sha256;  // as the server reports it
  bool operator==(const ServerInfo&) const = default;
};

// Keys in snake case, unlike the other records.
struct Library {
  std::string id;
  std::string name;
  std::string path;  // on the server
  std::uint64_t item_count = 0;
  std::optional<std::int64_t> last_scanned;  // as the server reports it
  bool operator==(const Library&) const = default;
};

struct PairCompleteResponse {
  std::string token;        // the access token for this client (a secret: never log it)
  std::string cert_sha256;  // the pin of the server's certificate
  bool operator==(const PairCompleteResponse&) const = default;
};

// The WebSocket session ended without the server announcing its shutdown.
struct SessionDisconnected {
  bool operator==(const SessionDisconnected&) const = default;
};
// Written as {"server": <event>} or the string "disconnected".
using SessionEvent = std::variant<ServerEvent, SessionDisconnected>;

[[nodiscard]] std::expected<ServerInfo, std::string> parse_server_info(std::string_view text);
// The answer of "/api/libraries": a JSON array of libraries.
[[nodiscard]] std::expected<std::vector<Library>, std::string> parse_libraries(std::string_view text);
[[nodiscard]] std::expected<PairCompleteResponse, std::string> parse_pair_complete_response(std::string_view text);

[[nodiscard]] nlohmann::ordered_json write_server_info(const ServerInfo& info);
[[nodiscard]] nlohmann::ordered_json write_library(const Library& library);

[[nodiscard]] nlohmann::ordered_json session_event_json(const SessionEvent& event);
// The payload of "zelk:session_event": {"source": <server id>, "event": <event>}.
[[nodiscard]] nlohmann::ordered_json session_event_payload(std::string_view source, const SessionEvent& event);
// Its compact text, no blanks between tokens.
[[nodiscard]] std::string write_session_event_payload(std::string_view source, const SessionEvent& event);

}  // namespace zelk::client
