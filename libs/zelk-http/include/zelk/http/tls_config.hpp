#pragma once
// The TLS client set-up of a `ServerTrust`, on OpenSSL 3.
//
// A `TlsConfig` is built once from a rule and never changes; it is shared
// (`std::shared_ptr<const TlsConfig>`) by every user: the HTTP client applies
// it to the SSL_CTX of each new connection, a Beast/Asio stream applies it to
// its `ssl::context` (see asio_tls.hpp). What it sets up:
//
//   - TLS 1.2 at least (1.3 preferred), renegotiation refused;
//   - AcceptAny and PinSha256: a certificate verifier of ours in place of
//     OpenSSL's path validation (handshake signatures are still verified
//     against the presented leaf); a pin mismatch ends the handshake, and
//     `handshake_failure` then gives "server trust cert pin mismatch";
//   - WebPki: OpenSSL's standard validation over a store holding only the
//     roots compiled into the program (Debian's CA bundle at build time);
//     neither SSL_CERT_FILE, SSL_CERT_DIR nor the system store are read.
//
// Threads: everything here may be called from any thread; a config is shared
// between threads and connections without locks. A context or stream that
// took a config keeps what it needs alive on its own, so it may outlive it.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/http/server_trust.hpp"

// OpenSSL's SSL_CTX and SSL, without its headers.
struct ssl_ctx_st;
struct ssl_st;

namespace zelk::http {

class TlsConfig : public std::enable_shared_from_this<TlsConfig> {
 public:
  // Fails only when OpenSSL cannot give what is needed (no memory, unreadable built-in roots).
  [[nodiscard]] static std::expected<std::shared_ptr<const TlsConfig>, std::string> build(ServerTrust trust);
  // As build(), with `roots_pem` (one or more PEM certificates) in place of the built-in
  // web-PKI roots: for tests that run their own authority, and tools.
  [[nodiscard]] static std::expected<std::shared_ptr<const TlsConfig>, std::string> build_with_roots(
      ServerTrust trust, std::string_view roots_pem);

  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  [[nodiscard]] const ServerTrust& trust() const noexcept { return trust_; }
  // Roots a WebPki config validates against; 0 for the other rules.
  [[nodiscard]] std::size_t root_count() const noexcept;

  // Sets up a client SSL_CTX not yet used for a connection: versions, verifier, roots.
  // The context holds a share of this config from then on.
  [[nodiscard]] std::expected<void, std::string> apply(ssl_ctx_st* ctx) const;
  // Per connection, before its handshake: SNI for a host name (not for an address) and,
  // under WebPki, the name or address the certificate must be valid for. `host` may be
  // bracketed ("[::1]"). libcurl does this itself; Beast users call it.
  [[nodiscard]] std::expected<void, std::string> prepare(ssl_st* ssl, std::string_view host) const;

  // After a handshake on a context set up by apply() failed: the rule's own reason
  // (kPinMismatch) when our verifier refused the certificate, else empty.
  [[nodiscard]] static std::string_view handshake_failure(const ssl_st* ssl) noexcept;

  struct Roots;

 private:
  TlsConfig(ServerTrust trust, std::shared_ptr<const Roots> roots);

  // Set once at construction.
  ServerTrust trust_;
  std::shared_ptr<const Roots> roots_;  // WebPki only
};

// Certificates in the built-in web-PKI list; it is parsed once, on first use. 0 when unreadable.
[[nodiscard]] std::size_t web_pki_root_count();

}  // namespace zelk::http
