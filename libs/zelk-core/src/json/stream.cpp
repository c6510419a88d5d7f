/*
 * Reads JSON text held in `text_` by moving a byte cursor `index_` forward, and either decodes
 * what it finds into `Value`/`Number` results or steps over it while applying the same checks.
 * `peek_ws` is the one place that moves `line_` and `line_start_`, which later become positions.
 * `parse_value` handles nesting by recursion. `ignore_value` uses an explicit stack of open
 * brackets instead. String contents without escapes are returned as views into `text_`; strings
 * with escapes are decoded into the shared `scratch_` buffer, so a view from one parse is only
 * good until the next string parse. The fault helpers at the top turn a found value and an
 * expectation into the "invalid type/value" message text.
 */
#include "json/stream.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "json/number_text.hpp"
#include "zelk/core/debug_list.hpp"

namespace zelk::core::json::detail {
namespace {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string content.
constexpr bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Checks well-formed UTF-8 one sequence at a time: the lead byte fixes the length and the top code
// point bits, each continuation byte adds six more, and the finished code point is range-checked.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 fall outside every range, because they could only start overlong
    // two-byte forms; 0xF5 and above are rejected for the same reason as code points past
    // 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // A multi-byte sequence cut off by the end of the input is invalid.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Rejects overlong three- and four-byte forms and UTF-16 surrogate values. For example, E0 80
    // 80 decodes to 0, which is below 0x800, so it is rejected. A lead byte of F4 can still reach
    // 0x13FFFF, so the upper bound is checked here.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// Appends one code point as UTF-8, using 1 to 4 bytes depending on its size; e.g. 0xE9 becomes C3
// A9. Callers here pass at most 0x10FFFF.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns the value of one hex digit in either case, or -1 for any other byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token that does not fit a double is too large (rather than
// too small): the decimal place of its first significant digit.
bool token_overflows(std::string_view token) {
  // Tracks `place`, the digit count of the integer part from the first nonzero digit, or minus the
  // count of leading fraction zeros. Then place + exponent > 0 means a magnitude of at least 1.
  // For example, "123.4e5" gives 3 + 5 = 8, which is large; "0.001e-400" gives -2 - 400, which is
  // tiny.
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  long long place = 0;
  bool significant = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') significant = true;
    if (significant) ++place;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    for (; i < token.size() && is_digit(token[i]); ++i) {
      if (significant) break;
      if (token[i] != '0') {
        significant = true;
        break;
      }
      --place;
    }
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size() && is_digit(token[i]); ++i) {
      // Once the exponent reaches a billion, further digits are read but no longer added, so it
      // cannot overflow `long long`.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return place + exponent > 0;
}

// The value of a number token; false when it lies beyond a double's range (a
// token too small for one reads as zero).
bool value_of_token(std::string_view token, double& value) {
  // `parse_double` comes from number_text.hpp. Only a result_out_of_range report sends the token
  // to `token_overflows`, which decides whether it is too large or too small.
  if (parse_double(token, value) == std::errc::result_out_of_range) {
    if (token_overflows(token)) return false;
    // A token too small for a double becomes zero with the sign taken from the text, so "-1e-999"
    // yields -0.0.
    value = token.starts_with('-') ? -0.0 : 0.0;
  }
  // An infinite result from an in-range parse is also treated as beyond range.
  return !std::isinf(value);
}

}  // namespace

// ----- faults -----

Found found_number(const Number& n) {
  // Copies only the member that `n.kind` selects into the `Found`.
  Found f;
  switch (n.kind) {
    case NumberKind::unsigned_integer:
      f.kind = Found::Kind::unsigned_integer;
      f.u = n.u;
      break;
    case NumberKind::negative_integer:
      f.kind = Found::Kind::negative_integer;
      f.i = n.i;
      break;
    case NumberKind::floating:
      f.kind = Found::Kind::floating;
      f.d = n.d;
      break;
  }
  return f;
}

Found found_value(const Value& v) {
  Found f;
  switch (v.kind) {
    case ValueKind::null:
      f.kind = Found::Kind::null;
      break;
    case ValueKind::boolean:
      f.kind = Found::Kind::boolean;
      f.b = v.boolean;
      break;
    // Rebuilds a `Number` from the `Value`'s numeric fields so numbers are described the same way
    // wherever they come from.
    case ValueKind::number: {
      Number n;
      n.kind = v.number_kind;
      n.u = v.unsigned_value;
      n.i = v.signed_value;
      n.d = v.float_value;
      f = found_number(n);
      break;
    }
    case ValueKind::string:
      f.kind = Found::Kind::string;
      f.s = v.text;
      break;
    case ValueKind::array:
      f.kind = Found::Kind::sequence;
      break;
    case ValueKind::object:
      f.kind = Found::Kind::map;
      break;
  }
  return f;
}

// Chooses the wording by dialect: `plain` calls null a "unit value" and formats floats with
// `display_f64`, while other dialects say "null" and use `shortest_f64`.
std::string describe(const Found& f, Dialect d) {
  switch (f.kind) {
    case Found::Kind::null:
      return d == Dialect::plain ? "unit value" : "null";
    case Found::Kind::boolean:
      return f.b ? "boolean `true`" : "boolean `false`";
    case Found::Kind::unsigned_integer:
      return "integer `" + std::to_string(f.u) + "`";
    case Found::Kind::negative_integer:
      return "integer `" + std::to_string(f.i) + "`";
    case Found::Kind::floating:
      return "floating point `" + (d == Dialect::plain ? display_f64(f.d) : shortest_f64(f.d)) + "`";
    case Found::Kind::string:
      return "string " + zelk::core::debug_string(f.s);
    case Found::Kind::sequence:
      return "sequence";
    case Found::Kind::map:
      return "map";
    case Found::Kind::unit_variant:
      return "unit variant";
  }
  return {};
}

Fault invalid_type(const Found& f, std::string_view expecting, Dialect d) {
  return Fault{"invalid type: " + describe(f, d) + ", expected " + std::string(expecting)};
}

Fault invalid_value(const Found& f, std::string_view expecting, Dialect d) {
  return Fault{"invalid value: " + describe(f, d) + ", expected " + std::string(expecting)};
}

Fault invalid_length(std::size_t length, std::string_view expecting) {
  return Fault{"invalid length " + std::to_string(length) + ", expected " + std::string(expecting)};
}

Fault missing_field(std::string_view name) { return Fault{"missing field `" + std::string(name) + "`"}; }

Fault duplicate_field(std::string_view name) { return Fault{"duplicate field `" + std::string(name) + "`"}; }

// Builds an expectation list: one name gives "`a`", two give "`a` or `b`", three or more give "one
// of `a`, `b`, `c`". An empty list gives just "one of ".
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Uses the singular only for a count of 1, e.g. "1 element in sequence" but "0 elements in
// sequence".
std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

Fault custom(std::string message) { return Fault{std::move(message)}; }

// ----- lexing -----

int Stream::peek_ws() {
  // Skips space, tab, CR and LF without consuming the byte that follows. It returns that byte as
  // 0–255, or -1 at end of text. Each LF advances `line_` and moves `line_start_`, which column
  // positions are measured from.
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++index_;
    } else if (c == '\n') {
      ++index_;
      ++line_;
      line_start_ = index_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// The caller has already eaten the first letter of the keyword. A mismatch is reported only after
// the wrong byte has been consumed.
Status Stream::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return error(msg::eof_value);
    if (text_[index_++] != expected) return error(msg::expected_ident);
  }
  return {};
}

Status Stream::decode_hex(std::uint16_t& out) {
  // With fewer than four bytes left, the cursor moves to the end of the text before the
  // end-of-string fault.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error(msg::eof_string);
  }
  int value = 0;
  bool ok = true;
  // All four bytes are read even after a bad one, so the cursor always ends just past the
  // four-digit group.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return error(msg::invalid_escape);
  out = static_cast<std::uint16_t>(value);
  return {};
}

Status Stream::decode_unicode_escape(std::uint32_t& cp) {
  std::uint16_t n = 0;
  if (auto f = decode_hex(n)) return f;
  // A trailing surrogate with no leading one before it is rejected.
  if (n >= 0xDC00 && n <= 0xDFFF) return error(msg::lone_surrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    cp = n;
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (index_ >= text_.size()) return error(msg::eof_string);
  if (text_[index_++] != '\\') return error(msg::unexpected_end_of_hex);
  if (index_ >= text_.size()) return error(msg::eof_string);
  if (text_[index_++] != 'u') return error(msg::unexpected_end_of_hex);
  std::uint16_t n2 = 0;
  if (auto f = decode_hex(n2)) return f;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(msg::lone_surrogate);
  cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u;
  return {};
}

Status Stream::parse_unicode_escape() {
  std::uint32_t cp = 0;
  if (auto f = decode_unicode_escape(cp)) return f;
  // Decoded escapes go into `scratch_`, which `parse_str` has already started for this string.
  push_utf8(scratch_, cp);
  return {};
}

Status Stream::parse_escape() {
  if (index_ >= text_.size()) return error(msg::eof_string);
  const char c = text_[index_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      break;
    case '\\':
      scratch_.push_back('\\');
      break;
    case '/':
      scratch_.push_back('/');
      break;
    case 'b':
      scratch_.push_back('\b');
      break;
    case 'f':
      scratch_.push_back('\f');
      break;
    case 'n':
      scratch_.push_back('\n');
      break;
    case 'r':
      scratch_.push_back('\r');
      break;
    case 't':
      scratch_.push_back('\t');
      break;
    case 'u':
      return parse_unicode_escape();
    default:
      return error(msg::invalid_escape);
  }
  return {};
}

// Called just after the opening quote. It scans runs of plain bytes quickly and stops at a quote,
// a backslash or a control byte.
Status Stream::parse_str(std::string_view& out) {
  bool copied = false;
  bool non_ascii = false;
  std::size_t start = index_;
  const std::size_t n = text_.size();
  for (;;) {
    while (index_ < n) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (is_string_special(c)) break;
      non_ascii |= c >= 0x80;
      ++index_;
    }
    if (index_ == n) return error(msg::eof_string);
    const char c = text_[index_];
    if (c == '"') {
      // Without escapes, `out` views `text_` directly and nothing is copied. With escapes, the
      // final run is appended and `out` views `scratch_`, which the next string parse will
      // overwrite.
      if (copied) {
        scratch_.append(text_.substr(start, index_ - start));
        out = scratch_;
      } else {
        out = text_.substr(start, index_ - start);
      }
      ++index_;
      // Validation runs only if a raw byte at or above 0x80 was seen; bytes produced by escapes
      // are already valid UTF-8.
      if (non_ascii && !valid_utf8(out)) return error(msg::invalid_unicode);
      return {};
    }
    if (c == '\\') {
      // `scratch_` is cleared once, at the first escape. Later escapes keep appending the plain
      // run before them and then the decoded character.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto f = parse_escape()) return f;
      start = index_;
      continue;
    }
    // The control byte is consumed before the fault is returned.
    ++index_;
    return error(msg::control_character);
  }
}

Status Stream::ignore_escape() {
  if (index_ >= text_.size()) return error(msg::eof_string);
  switch (text_[index_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      // Checked as when read: a skipped string is still text.
      std::uint32_t ignored = 0;
      return decode_unicode_escape(ignored);
    }
    default:
      return error(msg::invalid_escape);
  }
}

// Behaves like `parse_str` but builds nothing. Validating the raw span between the quotes is
// enough, because escape sequences are plain ASCII and cannot change whether the span is valid
// UTF-8.
Status Stream::ignore_str() {
  const std::size_t start = index_;
  bool non_ascii = false;
  const std::size_t n = text_.size();
  for (;;) {
    while (index_ < n) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (is_string_special(c)) break;
      non_ascii |= c >= 0x80;
      ++index_;
    }
    if (index_ == n) return error(msg::eof_string);
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      // Skipped strings are still text: reject bytes that are not UTF-8.
      if (non_ascii && !valid_utf8(text_.substr(start, index_ - 1 - start))) return error(msg::invalid_unicode);
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (auto f = ignore_escape()) return f;
      continue;
    }
    return error(msg::control_character);
  }
}

// ----- numbers -----

Status Stream::parse_number(Number& out) {
  // `start` includes the minus sign, so the token text handed to float parsing keeps its sign.
  const std::size_t start = index_;
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  return parse_integer(positive, out, start);
}

Status Stream::parse_integer(bool positive, Number& out, std::size_t token_start) {
  if (index_ >= text_.size()) return error(msg::eof_value);
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  // A leading zero cannot be followed by another digit, so "01" is rejected while "0", "0.5" and
  // "0e1" pass.
  if (first == '0') {
    if (is_digit(peek())) return peek_error(msg::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Overflow test before multiplying. `max` is 18446744073709551615, so max / 10 is
      // 1844674407370955161 and max % 10 is 5. In "18446744073709551616", the last digit 6 is
      // greater than 5, so the token continues as a float.
      if (significand >= max / 10 && (significand > max / 10 || digit > max % 10)) {
        // Too long for 64 bits: the rest of the token is read as a float.
        while (is_digit(peek())) eat();
        return parse_float_tail(positive, false, token_start, out);
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return error(msg::invalid_number);
  }
  const int next = peek();
  // A fraction or exponent makes the token a float. A zero integer part starts the token out as
  // having a zero significand.
  if (next == '.' || next == 'e' || next == 'E') return parse_float_tail(positive, significand == 0, token_start, out);
  if (positive) {
    out.kind = NumberKind::unsigned_integer;
    out.u = significand;
    out.d = static_cast<double>(significand);
    return {};
  }
  // Two's-complement negation of the magnitude. For 9223372036854775808 the result is the i64
  // minimum, which is negative and so stays an integer. For 0, or for 9223372036854775809, the
  // result is not negative and the value becomes a float.
  const auto negated = static_cast<std::int64_t>(~significand + 1);
  if (negated >= 0) {
    // "-0" and negatives below the i64 range are floats.
    out.kind = NumberKind::floating;
    out.d = -static_cast<double>(significand);
    return {};
  }
  out.kind = NumberKind::negative_integer;
  out.i = negated;
  out.d = static_cast<double>(negated);
  return {};
}

// Tracks whether every significand digit is zero, so that such tokens become a signed zero without
// being parsed.
Status Stream::parse_float_tail(bool positive, bool zero_significand, std::size_t token_start, Number& out) {
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      if (peek() != '0') zero_significand = false;
      eat();
      any = true;
    }
    // With no digit after '.', the fault depends on whether any text remains.
    if (!any) {
      if (index_ < text_.size()) return peek_error(msg::invalid_number);
      return peek_error(msg::eof_value);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    if (index_ >= text_.size()) return error(msg::eof_value);
    const char c = text_[index_++];
    if (!is_digit(c)) return error(msg::invalid_number);
    std::int32_t exp = c - '0';
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    while (is_digit(peek())) {
      const std::int32_t digit = peek() - '0';
      eat();
      // When the exponent would pass the i32 maximum, the result is decided without parsing. A
      // nonzero significand with a positive exponent is out of range; a negative exponent or a
      // zero significand gives a signed zero.
      if (exp >= max / 10 && (exp > max / 10 || digit > max % 10)) {
        if (!zero_significand && positive_exp) return error(msg::number_out_of_range);
        while (is_digit(peek())) eat();
        out.kind = NumberKind::floating;
        out.d = positive ? 0.0 : -0.0;
        return {};
      }
      exp = exp * 10 + digit;
    }
  }
  // The exponent gathered above serves only the overflow check; `finish_float` parses the value
  // again from the token text.
  return finish_float(positive, token_start, zero_significand, out);
}

Status Stream::finish_float(bool positive, std::size_t token_start, bool zero_significand, Number& out) {
  const std::string_view token = text_.substr(token_start, index_ - token_start);
  out.kind = NumberKind::floating;
  // A zero significand gives ±0 directly, whatever the exponent, e.g. "-0.000e400" gives -0.0.
  if (zero_significand) {
    out.d = positive ? 0.0 : -0.0;
    return {};
  }
  double value = 0;
  if (!value_of_token(token, value)) return error(msg::number_out_of_range);
  out.d = value;
  return {};
}

// Checks the same grammar as `parse_integer` and `parse_float_tail` but only moves the cursor,
// then applies the same range test to the token.
Status Stream::ignore_number() {
  const std::size_t start = index_;
  // The integer part.
  if (index_ >= text_.size()) return error(msg::invalid_number);
  const char first = text_[index_];
  if (first == '0') {
    eat();
    if (is_digit(peek())) return peek_error(msg::invalid_number);
  } else if (first >= '1' && first <= '9') {
    eat();
    while (is_digit(peek())) eat();
  } else {
    eat();
    return error(msg::invalid_number);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return peek_error(msg::invalid_number);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (index_ >= text_.size()) return error(msg::invalid_number);
    if (!is_digit(text_[index_++])) return error(msg::invalid_number);
    while (is_digit(peek())) eat();
  }
  // A skipped number must still fit a double, as a read one must.
  double ignored = 0;
  if (!value_of_token(text_.substr(start, index_ - start), ignored)) return error(msg::number_out_of_range);
  return {};
}

// ----- structure -----

Status Stream::ignore_value() {
  // Each byte in `frames` is '[' or '{'. `enclosing` holds the innermost open bracket, or 0, so a
  // scalar value inside it needs no push or pop.
  std::string frames;  // open arrays/objects beyond the innermost
  int enclosing = 0;
  for (;;) {
    const int c = peek_ws();
    if (c < 0) return peek_error(msg::eof_value);
    int frame = 0;
    switch (c) {
      case 'n':
        eat();
        if (auto f = parse_ident("ull")) return f;
        break;
      case 't':
        eat();
        if (auto f = parse_ident("rue")) return f;
        break;
      case 'f':
        eat();
        if (auto f = parse_ident("alse")) return f;
        break;
      case '-':
        eat();
        if (auto f = ignore_number()) return f;
        break;
      case '"':
        eat();
        if (auto f = ignore_str()) return f;
        break;
      case '[':
      case '{':
        if (auto f = enter()) return f;
        // Opening a container pushes the bracket that was enclosing and makes the new one current
        // through `frame`.
        if (enclosing != 0) frames.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = c;
        break;
      default:
        if (is_digit(c)) {
          if (auto f = ignore_number()) return f;
          break;
        }
        return peek_error(msg::expected_value);
    }

    // Once a value is read, the loop works out which container it belongs to. A container just
    // opened expects its first element with no comma; otherwise it takes the innermost open
    // bracket. A scalar with nothing open finishes the skip.
    bool accept_comma = false;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      return {};
    }

    for (;;) {
      const int p = peek_ws();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      // A matching close calls `leave()` to pair with the earlier `enter()` and pops to the outer
      // bracket. Closing the outermost container ends the skip.
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        leave();
        if (enclosing != 0) {
          frame = enclosing;
          enclosing = 0;
        } else if (!frames.empty()) {
          frame = frames.back();
          frames.pop_back();
        } else {
          return {};
        }
        accept_comma = true;
        continue;
      }
      // Without a comma, any other byte is accepted only as the first element of a freshly opened
      // container.
      if (p >= 0) {
        if (accept_comma)
          return peek_error(frame == '[' ? msg::expected_list_comma : msg::expected_object_comma);
        break;
      }
      return peek_error(frame == '[' ? msg::eof_list : msg::eof_object);
    }

    // Inside an object, each value must be preceded by a string key and a colon, which are skipped
    // here.
    if (frame == '{') {
      int p = peek_ws();
      if (p == '"') {
        eat();
      } else if (p >= 0) {
        return peek_error(msg::key_must_be_string);
      } else {
        return peek_error(msg::eof_object);
      }
      if (auto f = ignore_str()) return f;
      p = peek_ws();
      if (p == ':') {
        eat();
      } else if (p >= 0) {
        return peek_error(msg::expected_colon);
      } else {
        return peek_error(msg::eof_object);
      }
    }
    // The next loop pass reads the element or member value inside `frame`.
    enclosing = frame;
  }
}

// Skips leading whitespace, then records the value's start as both a byte offset and a position.
// Containers fill `items` or `members` by recursion between `enter()` and `leave()`.
Status Stream::parse_value(Value& out) {
  const int c = peek_ws();
  if (c < 0) return peek_error(msg::eof_value);
  out.offset = index_;
  out.start = here(index_);
  switch (c) {
    case 'n':
      eat();
      if (auto f = parse_ident("ull")) return f;
      out.kind = ValueKind::null;
      break;
    case 't':
      eat();
      if (auto f = parse_ident("rue")) return f;
      out.kind = ValueKind::boolean;
      out.boolean = true;
      break;
    case 'f':
      eat();
      if (auto f = parse_ident("alse")) return f;
      out.kind = ValueKind::boolean;
      out.boolean = false;
      break;
    case '"': {
      eat();
      std::string_view s;
      if (auto f = parse_str(s)) return f;
      out.kind = ValueKind::string;
      out.text.assign(s);
      break;
    }
    case '[': {
      if (auto f = enter()) return f;
      eat();
      out.kind = ValueKind::array;
      bool first = true;
      for (;;) {
        bool has = false;
        if (auto f = next_element(first, has)) return f;
        if (!has) break;
        // The element is built in place at the back of `items` before it is parsed.
        if (auto f = parse_value(out.items.emplace_back())) return f;
      }
      leave();
      if (auto f = end_seq()) return f;
      break;
    }
    case '{': {
      if (auto f = enter()) return f;
      eat();
      out.kind = ValueKind::object;
      bool first = true;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (auto f = next_key(first, has, key)) return f;
        if (!has) break;
        Value::Member& m = out.members.emplace_back();
        // The key is copied right away, because it may view `scratch_`, which parsing the member's
        // value can overwrite.
        m.key.assign(key);
        if (auto f = parse_object_colon()) return f;
        if (auto f = parse_value(m.value)) return f;
      }
      leave();
      if (auto f = end_map()) return f;
      break;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (auto f = parse_number(n)) return f;
        out.kind = ValueKind::number;
        out.number_kind = n.kind;
        out.unsigned_value = n.u;
        out.signed_value = n.i;
        out.float_value = n.d;
        // Numbers also keep their raw token text, from the sign through the last digit.
        out.text.assign(text_.substr(out.offset, index_ - out.offset));
        break;
      }
      return peek_error(msg::expected_value);
  }
  // `end` is taken after the value's last byte, with the column measured from the current line
  // start.
  out.end = Position{line_, index_ - line_start_};
  return {};
}

// Builds an invalid-type fault that describes the value at the cursor. It reads the current byte
// without skipping whitespace. Scalars are consumed to learn what they are; for '[' and '{' only
// the kind is recorded and the cursor stays put. A malformed scalar yields its own lexing fault
// instead.
Fault Stream::peek_invalid_type(std::string_view expecting) {
  Found found;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (auto f = parse_ident("ull")) return std::move(*f);
      found.kind = Found::Kind::null;
      break;
    case 't':
    case 'f':
      eat();
      if (auto f = parse_ident(c == 't' ? "rue" : "alse")) return std::move(*f);
      found.kind = Found::Kind::boolean;
      found.b = c == 't';
      break;
    case '"': {
      eat();
      std::string_view s;
      if (auto f = parse_str(s)) return std::move(*f);
      found.kind = Found::Kind::string;
      found.s = s;
      break;
    }
    case '[':
      found.kind = Found::Kind::sequence;
      break;
    case '{':
      found.kind = Found::Kind::map;
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (auto f = parse_number(n)) return std::move(*f);
        found = found_number(n);
        break;
      }
      return peek_error(msg::expected_value);
  }
  Fault f = invalid_type(found, expecting, Dialect::value);
  fix(f);
  return f;
}

Status Stream::parse_object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c >= 0) return peek_error(msg::expected_colon);
  return peek_error(msg::eof_object);
}

Status Stream::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return peek_error(msg::trailing_comma);
  if (c >= 0) return peek_error(msg::trailing_characters);
  return peek_error(msg::eof_object);
}

Status Stream::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return peek_error(msg::trailing_comma);
    return peek_error(msg::trailing_characters);
  }
  if (c >= 0) return peek_error(msg::expected_list_comma);
  return peek_error(msg::eof_list);
}

// Succeeds only if nothing but whitespace remains.
Status Stream::end() {
  if (peek_ws() >= 0) return peek_error(msg::trailing_characters);
  return {};
}

// `first` starts true and is cleared by the first member, after which each member must be preceded
// by a comma. For example, "{"a":1,}" reaches '}' right after the comma and is reported as a
// trailing comma.
Status Stream::next_key(bool& first, bool& has, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return {};
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return peek_error(msg::expected_object_comma);
    first = false;
  } else {
    return peek_error(msg::eof_object);
  }
  if (c == '"') {
    eat();
    has = true;
    return parse_str(key);
  }
  if (c == '}') return peek_error(msg::trailing_comma);
  if (c >= 0) return peek_error(msg::key_must_be_string);
  return peek_error(msg::eof_value);
}

// Uses the same comma rule as `next_key`. It only confirms that an element follows and leaves
// reading it to the caller.
Status Stream::next_element(bool& first, bool& has) {
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return {};
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return peek_error(msg::expected_list_comma);
    first = false;
  } else {
    return peek_error(msg::eof_list);
  }
  if (c == ']') return peek_error(msg::trailing_comma);
  if (c < 0) return peek_error(msg::eof_value);
  has = true;
  return {};
}

// Accepts `null` as the unit value; any other value becomes an invalid-type fault expecting
// "unit".
Status Stream::read_unit() {
  const int c = peek_ws();
  if (c < 0) return peek_error(msg::eof_value);
  Status f;
  if (c == 'n') {
    eat();
    f = parse_ident("ull");
  } else {
    f = peek_invalid_type("unit");
  }
  fix(f);
  return f;
}

}  // namespace zelk::core::json::detail
