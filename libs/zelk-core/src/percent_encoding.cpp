/*
 * Percent-encodes and decodes byte strings for URL path segments, query values and HTML form
 * values. One encode template keeps the bytes its predicate allows and writes every other byte as
 * %XX with uppercase hex; form encoding also turns spaces into '+'. decode reverses this,
 * optionally reading '+' as a space, and fails on any '%' not followed by two hex digits.
 */
#include "zelk/core/percent_encoding.hpp"

#include <fmt/format.h>

namespace zelk::core {
namespace {

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// Compared with is_unreserved, this keeps '*' and encodes '~'.
bool is_form_safe(unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

template <typename Keep>
std::string encode(std::string_view bytes, Keep keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Each digit's index is checked before it is read, so "ab%2" fails with offset 2 instead of
      // reading past the end.
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return std::unexpected(fmt::format("invalid percent-encoding: '%' not followed by two hex digits at offset {}", i));
      // The decoded byte may be any value, including NUL or bytes that are not valid UTF-8.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Paths and query values share one set, so '/', '?', '&' and '=' are all encoded.
std::string encode_path_segment(std::string_view bytes) { return encode(bytes, is_unreserved, false); }
std::string encode_query_value(std::string_view bytes) { return encode(bytes, is_unreserved, false); }
std::string encode_form_value(std::string_view bytes) { return encode(bytes, is_form_safe, true); }

std::expected<std::string, std::string> percent_decode(std::string_view text) { return decode(text, false); }
std::expected<std::string, std::string> decode_form_value(std::string_view text) { return decode(text, true); }

}  // namespace zelk::core
