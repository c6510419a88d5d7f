#pragma once
// The one-pass reader under the record readers and the tree parser.
//
// Its rules and error places follow one convention: an error found while
// looking at a byte not yet taken ("peek") names that byte's column; an error
// found after taking bytes names the column of the last byte taken. Faults
// raised by a record itself (missing field and the like) carry no place until
// the innermost value being read assigns its current place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/reader.hpp"

namespace zelk::core::json::detail {

// The messages of malformed text.
namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// What a wrong value was, for "invalid type: <found>, expected ...".
struct Found {
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, sequence, map, unit_variant };
  Kind kind = Kind::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;
};
[[nodiscard]] Found found_number(const Number& n);
[[nodiscard]] Found found_value(const Value& v);
[[nodiscard]] std::string describe(const Found& f, Dialect d);

[[nodiscard]] Fault invalid_type(const Found& f, std::string_view expecting, Dialect d);
[[nodiscard]] Fault invalid_value(const Found& f, std::string_view expecting, Dialect d);
[[nodiscard]] Fault invalid_length(std::size_t length, std::string_view expecting);
[[nodiscard]] Fault missing_field(std::string_view name);
[[nodiscard]] Fault duplicate_field(std::string_view name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(const std::vector<std::string_view>& names);
// "N elements in sequence", "1 element in sequence".
[[nodiscard]] std::string elements_in_sequence(std::size_t n);

class Stream {
 public:
  explicit Stream(std::string_view text) noexcept : text_(text) {}

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::size_t index() const { return index_; }

  [[nodiscard]] Fault error(std::string_view message) const { return Fault{std::string(message), index_}; }
  [[nodiscard]] Fault peek_error(std::string_view message) const {
    return Fault{std::string(message), index_ < text_.size() ? index_ + 1 : text_.size()};
  }
  void fix(Fault& f) const {
    if (f.at == no_position) f.at = index_;
  }
  void fix(Status& s) const {
    if (s) fix(*s);
  }

  // Skips whitespace; the next byte, or -1 at the end.
  int peek_ws();
  [[nodiscard]] int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  void eat() { ++index_; }

  // One more level of arrays/objects (at the opening bracket, not yet taken).
  Status enter() {
    if (--remaining_depth_ == 0) return peek_error(msg::recursion_limit);
    return {};
  }
  void leave() { ++remaining_depth_; }

  Status parse_ident(std::string_view rest);
  // After the opening quote: the string's content, in the text or in scratch.
  Status parse_str(std::string_view& out);
  Status ignore_str();
  // At '-' or a digit: one number token.
  Status parse_number(Number& out);
  Status ignore_value();
  Status parse_value(Value& out);
  // The wrong value at the stream, taken whole when it is a scalar.
  [[nodiscard]] Fault peek_invalid_type(std::string_view expecting);

  Status parse_object_colon();
  Status end_map();
  Status end_seq();
  Status end();

  // Object members: has is false at '}' (left for end_map); else the key.
  Status next_key(bool& first, bool& has, std::string_view& key);
  // Array elements: has is false at ']' (left for end_seq); else the stream is
  // at the element.
  Status next_element(bool& first, bool& has);

  Status read_unit();

 private:
  Status parse_integer(bool positive, Number& out, std::size_t token_start);
  Status parse_float_tail(bool positive, bool zero_significand, std::size_t token_start, Number& out);
  Status finish_float(bool positive, std::size_t token_start, bool zero_significand, Number& out);
  Status parse_escape();
  Status parse_unicode_escape();
  // After `\u`: one code point, a surrogate pair taken whole.
  Status decode_unicode_escape(std::uint32_t& cp);
  Status decode_hex(std::uint16_t& out);
  Status ignore_escape();
  Status ignore_number();
  [[nodiscard]] Position here(std::size_t offset) const {
    return Position{line_, offset - line_start_ + 1};
  }

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = nesting_limit;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string scratch_;
};

}  // namespace zelk::core::json::detail
