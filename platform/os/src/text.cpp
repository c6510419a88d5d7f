/*
 * Turns arbitrary bytes into valid UTF-8. Well-formed sequences are copied unchanged, and the
 * replacement string is emitted for each byte that cannot start a sequence and for each broken or
 * truncated sequence.
 */
#include "zelk/os/text.hpp"

#include <cstdint>

namespace zelk::os {

std::string to_utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++at;
      continue;
    }
    std::size_t length = 0;
    // Bounds of the second byte; the rest are always 80..BF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    // Bytes 80..C1 and F5..FF cannot start a sequence, and each becomes one replacement.
    if (length == 0) {
      out += replacement;
      ++at;
      continue;
    }
    std::size_t good = 1;
    while (good < length && at + good < bytes.size()) {
      const auto next = static_cast<std::uint8_t>(bytes[at + good]);
      const std::uint8_t lo = good == 1 ? low : 0x80;
      const std::uint8_t hi = good == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(at, length));
    } else {
      out += replacement;  // the valid prefix counts as one subpart
    }
    // Only the checked bytes are consumed, so the byte that broke a sequence is examined again as
    // a possible lead. Example: E2 82 41 gives one replacement for E2 82, then 'A'.
    at += good;
  }
  return out;
}

}  // namespace zelk::os
