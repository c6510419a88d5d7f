/*
 * Checks a server's advertised protocol numbers against the client's own and turns a mismatch into
 * a code, a readable message and a JSON object. check_protocol_versions compares the server API
 * protocol first and looks at the playback protocol only when that passes; a zero from the server
 * counts as a match, and for the API number it also logs a warning.
 */
#include "zelk/client/protocol_gate.hpp"

#include <fmt/format.h>

#include "zelk/core/logging.hpp"

namespace zelk::client {
namespace {

std::expected<void, ProtocolMismatch> compare(std::string_view plane, std::uint32_t ours, std::uint32_t theirs) {
  // Zero means the server stated no number, so it passes. Otherwise the older side names the kind:
  // ours 3 and theirs 2 gives server_too_old, while theirs 4 gives client_too_old.
  if (theirs == 0 || theirs == ours) return {};
  return std::unexpected(ProtocolMismatch{
      theirs < ours ? ProtocolMismatch::Kind::server_too_old : ProtocolMismatch::Kind::client_too_old,
      std::string(plane), ours, theirs});
}

}  // namespace

std::string_view ProtocolMismatch::code() const {
  return kind == Kind::server_too_old ? "server-too-old" : "client-too-old";
}

std::string ProtocolMismatch::text() const {
  if (kind == Kind::server_too_old)
    return fmt::format("Server is too old for this client (client {}, server {}). Update Zelk on the host machine.",
                       client, server);
  return fmt::format("Client is too old for this server (client {}, server {}). Update the Zelk app.", client, server);
}

nlohmann::ordered_json protocol_mismatch_json(const ProtocolMismatch& mismatch) {
  // Keys come out in this order: the short code first, then the message.
  return nlohmann::ordered_json{{"code", mismatch.code()}, {"message", mismatch.text()}};
}

std::expected<void, ProtocolMismatch> check_protocol_versions(const ServerInfo& info) {
  if (info.server_api_protocol == 0) {
    // Static, so the logger is looked up once and reused by later calls.
    static const core::Logger log = core::logger("Zelk::client::protocol");
    log->warn("Server omitted serverApiProtocol — allowing legacy host server={} expected={}", info.name,
              kServerApiProtocol);
  }
  // The API mismatch is returned first, so a playback mismatch is reported only when the API
  // numbers agree.
  if (auto api = compare("serverApiProtocol", kServerApiProtocol, info.server_api_protocol); !api) return api;
  return compare("playbackProtocol", kPlaybackProtocol, info.playback_protocol);
}

}  // namespace zelk::client
