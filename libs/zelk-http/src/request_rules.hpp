#pragma once
// The checks a request passes on the caller's thread before libcurl sees it:
// the URL (parsed once, by libcurl's own parser, and that parse is what the
// transfer uses), the scheme, the method and header syntax, and where
// credentials may go.

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/http/http_client.hpp"

namespace zelk::http::detail {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct ParsedUrl {
  UrlHandle handle;
  std::string scheme;  // lower case: "http" or "https" once accepted
  std::string host;    // as libcurl gives it ("[::1]" for IPv6)
};

// Any absolute URL libcurl can parse; the scheme is refused unless http or https.
[[nodiscard]] std::expected<ParsedUrl, HttpError> parse_url(std::string_view url);

[[nodiscard]] std::expected<void, HttpError> check_credentials(const ParsedUrl& url, const ServerTrust& trust);

// Method a token, header names tokens, no CR, LF or NUL in a value or the token.
[[nodiscard]] std::expected<void, HttpError> check_syntax(const HttpRequest& request);

// A bearer token, or an Authorization header of the caller's own.
[[nodiscard]] bool carries_credentials(const HttpRequest& request);

// Whether libcurl should go around any proxy for this host: loopback names and addresses.
[[nodiscard]] bool is_local_address(std::string_view host);

[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

}  // namespace zelk::http::detail
