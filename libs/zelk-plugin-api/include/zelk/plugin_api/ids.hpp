#pragma once

// The plugin id rule. An id names directories and library aliases, so it is
// checked before any path is built from it.

#include <expected>
#include <string>
#include <string_view>

namespace zelk::plugin_api {

// 1 to 64 bytes of lowercase ASCII letters, digits and '-', the first a letter
// or digit. No normalisation. Error: "Invalid plugin id: '{id}'". Any thread.
std::expected<void, std::string> validate_plugin_id(std::string_view id);

// Same rule as a predicate.
bool is_valid_plugin_id(std::string_view id) noexcept;

}  // namespace zelk::plugin_api
