#pragma once
// The debug form of texts that log lines and messages quote: a string in double
// quotes with `"`, `\`, line feed, carriage return, tab and NUL escaped as
// \" \\ \n \r \t \0, other control characters as \u{1b}, and bytes that are
// not UTF-8 as \xff; a list as ["a", "b"]. Pure functions; any thread.

#include <ranges>
#include <string>
#include <string_view>

namespace zelk::core {

[[nodiscard]] std::string debug_string(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at text[at] (1 for
// ASCII), or 0 when the bytes there are not one.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// ["a", "b"], [] when empty.
template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
[[nodiscard]] std::string debug_list(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug_string(std::string_view(item));
  }
  out += ']';
  return out;
}

}  // namespace zelk::core
