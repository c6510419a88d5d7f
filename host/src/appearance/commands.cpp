/*
 * Turns two interface requests into host actions. One decodes the `theme` and `colorScheme`
 * strings and hands them to save_appearance_settings. The other checks that three colour arguments
 * are numbers and answers null. add_appearance_commands registers both as synchronous commands,
 * and each passes on the first argument or save error as the command's error.
 */
#include "appearance/commands.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "appearance/appearance.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

CommandResult cmd_save_appearance_settings(const Invoke& call) {
  auto theme = call.arg<std::string>("theme", shell::read::string);
  if (!theme) return std::unexpected(theme.error());
  auto scheme = call.arg<std::string>("colorScheme", shell::read::string);
  if (!scheme) return std::unexpected(scheme.error());
  // If the save fails, its error text becomes the command's error; on success the reply is JSON
  // null.
  if (auto saved = save_appearance_settings(call.app(), *theme, *scheme); !saved) return std::unexpected(saved.error());
  return nlohmann::ordered_json(nullptr);
}

// The interface paints its own background; the window keeps the one it started with.
CommandResult cmd_set_window_background_color(const Invoke& call) {
  auto number = [](const nlohmann::ordered_json& v) -> std::expected<double, std::string> {
    if (!v.is_number()) return std::unexpected(shell::read::invalid_type(v, "u8"));
    return v.get<double>();
  };
  // Each of the three is decoded only to check its type and then discarded; the first non-number
  // ends the loop and is reported.
  for (const char* key : {"red", "green", "blue"})
    if (auto read = call.arg<double>(key, number); !read) return std::unexpected(read.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void add_appearance_commands(shell::CommandSet& table) {
  table.add_sync("save_appearance_settings", cmd_save_appearance_settings);
  table.add_sync("set_window_background_color", cmd_set_window_background_color);
}

}  // namespace zelk::host
