/*
 * Renders arbitrary bytes as a double-quoted string for display. Well-formed UTF-8 stays readable,
 * while quotes, backslashes, control characters and bytes outside valid UTF-8 are escaped.
 * utf8_sequence_length does the validation and is shared with the document loader.
 */
#include "zelk/core/debug_list.hpp"


namespace zelk::core {

namespace {

// Lower-case hex digits of c, at least `width` of them. (No fmt here: this file
// is part of the JSON kit's portable build.)
std::string hex(unsigned c, std::size_t width) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // A do-while, so zero still yields one digit. Each new digit is prepended, so the most
  // significant ends up first.
  do {
    out.insert(out.begin(), digits[c % 16]);
    c /= 16;
  } while (c != 0);
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

}  // namespace

// Returns the length (1 to 4) of the well-formed sequence starting at i, or 0; i must be below
// text.size(). Lead bytes C0, C1 and F5..FF are refused. Narrowing the second byte's range rejects
// overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut short by the end of text is invalid.
  if (i + len > text.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return len;
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\u{" + hex(c, 1) + "}";
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    if (const auto len = utf8_sequence_length(text, i); len > 0) {
      // len is at least 2 here, so the next byte exists.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xc2 && next < 0xa0) {  // C1 control characters
        out += "\\u{" + hex(next, 1) + "}";
        i += 2;
        continue;
      }
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Each byte outside valid UTF-8 is escaped on its own as two hex digits, and scanning
      // resumes at the next byte.
      out += "\\x" + hex(c, 2);
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace zelk::core
