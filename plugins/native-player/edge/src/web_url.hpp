#pragma once
// The browser's reading of an absolute URL, as far as log redaction needs it:
// parse, replace the query, serialise again. Domains are ASCII only (no IDNA
// mapping), so a host with other characters is reported as unsupported rather
// than guessed at. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::native_player_edge::web_url {

struct Url {
  std::string scheme;
  std::string username;  // percent-encoded, as serialised
  std::string password;
  std::optional<std::string> host;  // serialised host; none for URLs without authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque = false;                // the path is one opaque string (e.g. "mailto:")
  std::vector<std::string> path;      // segments; opaque: exactly one
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  [[nodiscard]] std::string serialize() const;
};

enum class ParseFailure {
  Invalid,      // not an absolute URL
  Unsupported,  // a host this reading cannot normalise (non-ASCII domain)
};

struct ParseResult {
  std::optional<Url> url;
  ParseFailure failure = ParseFailure::Invalid;  // when url is none
};

[[nodiscard]] ParseResult parse(std::string_view input);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "+" as a space, lenient "%XX" decoding,
// invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] FormPairs parse_form(std::string_view query);
[[nodiscard]] std::string serialize_form(const FormPairs& pairs);

}  // namespace zelk::native_player_edge::web_url
