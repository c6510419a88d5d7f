#pragma once
// A TlsConfig for Boost.Asio / Beast TLS streams (the WebSocket event stream,
// the player's requests). Kept apart from tls_config.hpp so that only users of
// Asio's TLS streams pull in its OpenSSL headers.
//
//   auto context = http::make_ssl_context(*config);          // once, any thread
//   beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
//   http::prepare_stream(*config, stream, host);             // before each handshake
//   co_await stream.async_handshake(...);                    // on failure: handshake_error_text(stream, ec)

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include "zelk/http/tls_config.hpp"

namespace zelk::http {

// A client context set up by `config` (which it keeps alive).
[[nodiscard]] inline std::expected<boost::asio::ssl::context, std::string> make_ssl_context(const TlsConfig& config) {
  try {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    if (auto applied = config.apply(context.native_handle()); !applied) return std::unexpected(applied.error());
    return context;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TLS context: ") + e.what());
  }
}

// Any stream with `native_handle()` giving its SSL* (asio::ssl::stream, beast::ssl_stream).
template <class TlsStream>
[[nodiscard]] std::expected<void, std::string> prepare_stream(const TlsConfig& config, TlsStream& stream,
                                                              std::string_view host) {
  return config.prepare(stream.native_handle(), host);
}

// The text for a failed handshake: our verifier's reason when it refused the peer, else the error's.
template <class TlsStream>
[[nodiscard]] std::string handshake_error_text(TlsStream& stream, const boost::system::error_code& error) {
  if (auto reason = TlsConfig::handshake_failure(stream.native_handle()); !reason.empty()) return std::string(reason);
  return error.message();
}

}  // namespace zelk::http
