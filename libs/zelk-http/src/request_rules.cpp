/*
 * Checks a request on the caller's thread before any transfer starts, using libcurl's URL parser
 * so the checked parse is the one the transfer uses. The scheme is lower-cased and only http and
 * https pass. Methods and header names must be HTTP tokens, and values must not contain CR, LF or
 * NUL. Credentials may go only to a loopback host or over https under a rule that authenticates
 * the peer. is_local_address is a wider loopback test, used for going around a proxy.
 */
#include "request_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace zelk::http {
namespace detail {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // These are the token characters that HTTP allows besides letters and digits.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

// The explicit length of 3 keeps the NUL in the set; a plain literal would end just before it.
bool breaks_header(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos; }

HttpError invalid(std::string message) { return HttpError{HttpErrorKind::invalid_request, std::move(message)}; }
HttpError refused(std::string message) { return HttpError{HttpErrorKind::refused, std::move(message)}; }

// libcurl's allocated string is copied and then freed with curl_free. Any failure becomes an
// invalid_request error.
std::expected<std::string, HttpError> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (CURLUcode code = curl_url_get(url, part, &text, 0); code != CURLUE_OK)
    return std::unexpected(invalid(fmt::format("invalid URL: {}", curl_url_strerror(code))));
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // This is ASCII-only case folding, independent of the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::expected<ParsedUrl, HttpError> parse_url(std::string_view text) {
  // A NUL has to be refused before the copy, because c_str() would cut the URL there and hide the
  // rest from libcurl.
  if (text.find('\0') != text.npos) return std::unexpected(invalid("invalid URL: Malformed input to a URL function"));
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(invalid("invalid URL: out of memory"));
  const std::string copy(text);
  // Any scheme parses, so that a refused one is named as such rather than as a bad URL.
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK)
    return std::unexpected(invalid(fmt::format("invalid URL: {}", curl_url_strerror(code))));
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(scheme.error());
  // Lower-casing makes "HTTPS" compare equal to "https" here and in check_credentials.
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (*scheme != "http" && *scheme != "https")
    return std::unexpected(refused(fmt::format("unsupported URL scheme: {} (only http and https)", *scheme)));
  auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!host) return std::unexpected(host.error());
  return ParsedUrl{std::move(handle), std::move(*scheme), std::move(*host)};
}

std::expected<void, HttpError> check_credentials(const ParsedUrl& url, const ServerTrust& trust) {
  // A loopback host passes even over plain http under AcceptAny. The host has libcurl's form, such
  // as "[::1]", and is_loopback_host strips its brackets. With https to example.org, AcceptAny is
  // refused while PinSha256 passes.
  if (is_loopback_host(url.host)) return {};
  if (url.scheme != "https")
    return std::unexpected(refused("credentials are sent over plain HTTP only to a loopback host"));
  if (!authenticates_peer(trust))
    return std::unexpected(refused("credentials are not sent to a TLS server whose certificate is not verified"));
  return {};
}

std::expected<void, HttpError> check_syntax(const HttpRequest& request) {
  if (!is_token(request.method)) return std::unexpected(invalid("invalid HTTP method"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::unexpected(invalid("invalid header name"));
    if (breaks_header(value)) return std::unexpected(invalid(fmt::format("invalid value for header {}", name)));
  }
  if (breaks_header(request.bearer_token)) return std::unexpected(invalid("invalid bearer token"));
  // A request with no timeout is allowed; a zero or negative limit is refused.
  if (request.timeout && request.timeout->count() <= 0) return std::unexpected(invalid("time limit must be positive"));
  return {};
}

bool carries_credentials(const HttpRequest& request) {
  // Only a bearer token or an Authorization header, matched in any case, counts as a credential;
  // other headers do not.
  if (!request.bearer_token.empty()) return true;
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [](const auto& header) { return iequals(header.first, "Authorization"); });
}

bool is_local_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (iequals(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace detail

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  // With duplicate names, the first header in order wins.
  for (const auto& [key, value] : headers)
    if (detail::iequals(key, name)) return value;
  return std::nullopt;
}

std::expected<void, HttpError> check_credential_transport(std::string_view url, const ServerTrust& trust) {
  auto parsed = detail::parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return detail::check_credentials(*parsed, trust);
}

}  // namespace zelk::http

namespace zelk::http {

// Only the scheme and the host are kept; the libcurl handle is freed when parsed goes out of
// scope.
std::expected<UrlParts, HttpError> parse_http_url(std::string_view url) {
  auto parsed = detail::parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return UrlParts{std::move(parsed->scheme), std::move(parsed->host)};
}

}  // namespace zelk::http
