#pragma once
// Base64 with the standard alphabet (RFC 4648 section 4), "=" padding and no
// line breaks. Pure functions; any thread.

#include <expected>
#include <string>
#include <string_view>

namespace zelk::core {

// Bytes to text.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Text to bytes. Strict: the length must be a multiple of four, padding only at
// the end, no white space, and the unused bits of the last symbol must be zero.
// The error text names the offset of the fault.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zelk::core
