#pragma once
// The protocol gate: a server's reported protocol versions against this
// client's. A server reporting 0 (it predates versioning) is let through; any
// other difference refuses the connection with a `ProtocolMismatch` that says
// which side must be updated. Pure; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/client/server_records.hpp"

namespace zelk::client {

inline constexpr std::uint32_t kServerApiProtocol = 5;
inline constexpr std::uint32_t kPlaybackProtocol = 5;

struct ProtocolMismatch {
  enum class Kind { client_too_old, server_too_old };
  Kind kind = Kind::server_too_old;
  std::string plane;         // "serverApiProtocol" or "playbackProtocol"
  std::uint32_t client = 0;  // this client's version of that protocol
  std::uint32_t server = 0;  // the server's reported version
  bool operator==(const ProtocolMismatch&) const = default;

  // "server-too-old" or "client-too-old".
  [[nodiscard]] std::string_view code() const;
  // The message shown to the user; names the side to update, not the plane.
  [[nodiscard]] std::string text() const;
};

// {"code": ..., "message": ...}: how a refusal crosses to the interface.
[[nodiscard]] nlohmann::ordered_json protocol_mismatch_json(const ProtocolMismatch& mismatch);

// Server API first; at most one mismatch. A server omitting the server API
// version is logged as a warning (target Zelk::client::protocol).
[[nodiscard]] std::expected<void, ProtocolMismatch> check_protocol_versions(const ServerInfo& info);

}  // namespace zelk::client
