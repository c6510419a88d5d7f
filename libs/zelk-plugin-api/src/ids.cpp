/*
 * Checks plugin ids: 1 to 64 characters of lowercase ASCII letters, digits and hyphens, where the
 * first character is not a hyphen. validate_plugin_id turns a failed check into a message quoting
 * the id.
 */
#include "zelk/plugin_api/ids.hpp"

#include <fmt/format.h>

namespace zelk::plugin_api {

namespace {
constexpr bool lower_or_digit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool is_valid_plugin_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64 || !lower_or_digit(id.front())) return false;
  for (char c : id) {
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

std::expected<void, std::string> validate_plugin_id(std::string_view id) {
  if (is_valid_plugin_id(id)) return {};
  return std::unexpected(fmt::format("Invalid plugin id: '{}'", id));
}

}  // namespace zelk::plugin_api
