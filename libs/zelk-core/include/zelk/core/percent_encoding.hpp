#pragma once
// Percent-encoding of URL parts. Pure functions; any thread.
//
// Path segments and query values keep only the RFC 3986 unreserved set
// (ALPHA / DIGIT / "-" / "." / "_" / "~") and encode every other byte as
// "%XX" with upper-case hex, space as "%20". That is stricter than either
// RFC 3986 or the WHATWG URL standard require, so the result is valid in both
// places and "/", "?", "&", "=", "#" and "+" never change a URL's structure.
// Form values follow WHATWG application/x-www-form-urlencoded: ALPHA / DIGIT
// / "*" / "-" / "." / "_" kept, space as "+".

#include <expected>
#include <string>
#include <string_view>

namespace zelk::core {

[[nodiscard]] std::string encode_path_segment(std::string_view bytes);
[[nodiscard]] std::string encode_query_value(std::string_view bytes);
[[nodiscard]] std::string encode_form_value(std::string_view bytes);

// "%XX" to bytes; every other character stays as it is ("+" too). A "%" not
// followed by two hex digits is an error naming its offset. The result is
// bytes: it need not be UTF-8.
[[nodiscard]] std::expected<std::string, std::string> percent_decode(std::string_view text);
// As percent_decode, and "+" reads as a space.
[[nodiscard]] std::expected<std::string, std::string> decode_form_value(std::string_view text);

}  // namespace zelk::core
