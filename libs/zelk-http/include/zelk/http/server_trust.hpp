#pragma once
// The certificate rule of a TLS connection to a media server.
//
// A connection trusts its server by one `ServerTrust`: any certificate, only
// the leaf whose SHA-256 equals a pin learned at pairing, or the public web
// PKI. The rule is a plain value; `TlsConfig` (tls_config.hpp) turns it into
// the TLS set-up both the HTTP client and WebSocket streams use. Every
// function here is pure and may be called from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelk::http {

// Any certificate chain is accepted; the handshake signature is still checked.
struct AcceptAny {
  bool operator==(const AcceptAny&) const = default;
};

// Only the end-entity certificate whose SHA-256 (64 hex digits) equals `pin`,
// compared without regard to ASCII case. Nothing else of the certificate is
// looked at: not its names, dates or issuer.
struct PinSha256 {
  std::string pin;
  bool operator==(const PinSha256&) const = default;
};

// Standard path validation against the web-PKI roots built into the program,
// with the host name checked against the certificate.
struct WebPki {
  bool operator==(const WebPki&) const = default;
};

using ServerTrust = std::variant<AcceptAny, PinSha256, WebPki>;

// "AcceptAny", "PinSha256(<redacted ...>)" or "WebPki", for logs: the pin itself never appears.
[[nodiscard]] std::string describe(const ServerTrust& trust);

// Whether the rule authenticates the peer (a pin or the web PKI), which a
// request carrying credentials needs when its host is not loopback.
[[nodiscard]] bool authenticates_peer(const ServerTrust& trust);

// "localhost", "127.0.0.1" or "::1", after removing every '[' and ']' from both
// ends; compared byte for byte. Nothing else is loopback here (not 127.0.0.2,
// not "LOCALHOST", not "0:0:0:0:0:0:0:1").
[[nodiscard]] bool is_loopback_host(std::string_view host);

// SHA-256 of a certificate's DER bytes as 64 lowercase hex digits: the pin form.
[[nodiscard]] std::string cert_sha256_hex(std::span<const std::uint8_t> der);

// Whether `pin` names the certificate whose digest is `cert_hex`: same length and
// equal ignoring ASCII case. Separators and white space are not removed, so a
// "AB:CD:..." pin never matches.
[[nodiscard]] bool pin_matches(std::string_view pin, std::string_view cert_hex);

// The text a refused certificate ends the handshake with under `PinSha256`.
inline constexpr std::string_view kPinMismatch = "server trust cert pin mismatch";

}  // namespace zelk::http
