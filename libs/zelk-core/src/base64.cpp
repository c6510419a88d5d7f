/*
 * Encodes bytes as standard base64 with '=' padding and decodes it strictly. The length must be a
 * multiple of 4, padding may stand only at the end, foreign bytes are rejected, and no set bits
 * may follow the last byte. Each error names the problem and its offset.
 */
#include "zelk/core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zelk::core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value, or -1 when the byte is not in kAlphabet; built at compile
// time.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

std::unexpected<std::string> fail(std::string_view why, std::size_t offset) {
  return std::unexpected(fmt::format("invalid base64: {} at offset {}", why, offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Each 3 bytes form 24 bits, read as four 6-bit indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. One trailing byte 'M' (0x4D) gives 'TQ=='; two bytes give three
  // characters and one '='.
  if (const auto left = bytes.size() - i; left > 0) {
    const std::uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected(fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding may only fill the last one or two places of the final group.
        if (!last || k < 2) return fail("unexpected padding", i + k);
        // Padding counts as six zero bits, so the group still fills 24 bits.
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return fail("data after padding", i + k);
      const auto d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) {
        const auto byte = static_cast<unsigned char>(c);
        // Printable ASCII is quoted as it is; other bytes are shown in hex.
        return fail(byte > 0x20 && byte < 0x7f ? fmt::format("invalid character '{}'", c)
                                               : fmt::format("invalid byte 0x{:02x}", byte),
                    i + k);
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // Bits past the last output byte must be zero. With two '=', the second character's low 4 bits
    // are checked, so 'TR==' fails at offset 1 while 'TQ==' decodes to 'M'.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      return fail("non-zero bits after the last byte", i + 3 - static_cast<std::size_t>(pad));
    out += static_cast<char>(v >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace zelk::core
