#pragma once
// JSON text from outside the process (bridge lines, store files) turned into a value.
//
// nlohmann's ordered objects copy their members recursively as they grow, so a text nested
// deep enough overflows the stack while it is parsed. The text is therefore checked first, by
// nlohmann's event parser (which keeps no value and does not recurse): 128 or more levels of
// arrays/objects are refused, as the strict reader in zelk-core refuses them. Only then is the
// value built. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::shell {

// The nesting that is refused: 127 levels of arrays/objects read.
inline constexpr std::size_t kJsonNestingLimit = 128;

// The value, or why the text is not one: nlohmann's own parse error without its
// "[json.exception...]" tag, or "recursion limit exceeded".
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> parse_json_text(std::string_view text);

}  // namespace zelk::shell
