#pragma once
// Load order of stored plugins: every plugin after the plugins it depends on.
//
// Dependencies come from each record's `dependencies` and from a fixed table
// of first-party pairs. Among the plugins free to load at each moment the
// smallest id (byte order) goes first; plugins on or behind a cycle end the
// list in their given order. Pure; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/plugin_store/store_data.hpp"

namespace zelk::plugin_store {

// Built-in pairs: (plugin, the plugin it must be loaded after).
[[nodiscard]] const std::vector<std::pair<std::string_view, std::string_view>>& builtin_plugin_dependencies();

// Reorders `ids` in place. Dependencies naming plugins outside `ids` are
// ignored. Never fails.
void order_plugins_by_dependencies(std::vector<std::string>& ids, const PluginStoreData& data);

}  // namespace zelk::plugin_store
