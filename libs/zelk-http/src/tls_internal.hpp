#pragma once
// What the HTTP client needs of a TlsConfig beyond its public face: libcurl
// frees a failed connection (and its SSL) before the transfer reports, so the
// verifier's reason goes to a note the transfer holds as well.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "zelk/http/tls_config.hpp"

namespace zelk::http::detail {

// Written by the verifier (on the thread doing the handshake), read by the transfer afterwards.
struct HandshakeNote {
  std::atomic<const char*> reason{nullptr};  // a static text, or null
};

// TlsConfig::apply, and a refusal by our verifier on this context is written to `note` too.
[[nodiscard]] std::expected<void, std::string> apply_with_note(const TlsConfig& config, ssl_ctx_st* ctx,
                                                               std::shared_ptr<HandshakeNote> note);

}  // namespace zelk::http::detail
