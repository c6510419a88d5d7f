/*
 * Describes the records in the server's HTTP answers with tables and gives each one a parser. It
 * also writes server info and libraries, and builds the JSON payload that wraps a session event.
 * Each reader is built from its table once, on first use, and each parser reads the whole text as
 * one document. The session payload puts the source name beside the event, which is either a
 * wrapped server event or the string "disconnected".
 */
#include "zelk/client/server_records.hpp"

#include <utility>

#include "record_table.hpp"

namespace zelk::client {

namespace {

using detail::field;
using detail::table;

// Only id, name and version are required. Every other key may be missing and then keeps the
// member's initial value, so a host that omits the protocol numbers reaches
// check_protocol_versions with those initial values.
constexpr auto kServerInfo = table<ServerInfo>("ServerInfo",
    field("id", &ServerInfo::id),
    field("name", &ServerInfo::name),
    field("version", &ServerInfo::version),
    field("host", &ServerInfo::host).defaulted(),
    field("port", &ServerInfo::port).defaulted(),
    field("serverApiProtocol", &ServerInfo::server_api_protocol).defaulted(),
    field("playbackProtocol", &ServerInfo::playback_protocol).defaulted(),
    field("tls", &ServerInfo::tls).defaulted(),
    field("certSha256", &ServerInfo::cert_sha256).defaulted());

// Unlike the other records, these keys are snake_case on the wire, and only last_scanned may be
// missing.
constexpr auto kLibrary = table<Library>("Library",
    field("id", &Library::id),
    field("name", &Library::name),
    field("path", &Library::path),
    field("item_count", &Library::item_count),
    field("last_scanned", &Library::last_scanned).defaulted());

// Both keys are required, so a pairing answer without a token or fingerprint fails to read.
constexpr auto kPairComplete = table<PairCompleteResponse>("PairCompleteResponse",
    field("token", &PairCompleteResponse::token),
    field("certSha256", &PairCompleteResponse::cert_sha256));

const json::Reader<ServerInfo>& server_info_reader() {
  static const auto r = detail::build_reader(kServerInfo);
  return r;
}
const json::Reader<std::vector<Library>>& libraries_reader() {
  // Reads a JSON array whose elements each go through the Library reader.
  static const auto r = json::list_of(detail::build_reader(kLibrary));
  return r;
}
const json::Reader<PairCompleteResponse>& pair_complete_reader() {
  static const auto r = detail::build_reader(kPairComplete);
  return r;
}

}  // namespace

std::expected<ServerInfo, std::string> parse_server_info(std::string_view text) {
  return detail::read_document(text, server_info_reader());
}

std::expected<std::vector<Library>, std::string> parse_libraries(std::string_view text) {
  return detail::read_document(text, libraries_reader());
}

std::expected<PairCompleteResponse, std::string> parse_pair_complete_response(std::string_view text) {
  return detail::read_document(text, pair_complete_reader());
}

Json write_server_info(const ServerInfo& info) { return detail::write_record(info, kServerInfo); }

Json write_library(const Library& library) { return detail::write_record(library, kLibrary); }

// A server event becomes {"server": {...}}. Any other alternative, such as a disconnect, becomes
// the bare string "disconnected".
Json session_event_json(const SessionEvent& event) {
  if (const auto* server = std::get_if<ServerEvent>(&event)) {
    Json out = Json::object();
    out["server"] = server_event_json(*server);
    return out;
  }
  return Json("disconnected");
}

// Produces, for example, {"source":"main","event":"disconnected"}, with the source key first.
Json session_event_payload(std::string_view source, const SessionEvent& event) {
  Json out = Json::object();
  out["source"] = std::string(source);
  out["event"] = session_event_json(event);
  return out;
}

std::string write_session_event_payload(std::string_view source, const SessionEvent& event) {
  return json::write_compact(session_event_payload(source, event));
}

}  // namespace zelk::client
