/*
 * Serves the interface's plugin extension requests. One asynchronous command builds a list of
 * manifests from the plugins loaded in the registry. Three synchronous commands read an extension
 * file, read a translation file, or cancel a download. The reading commands pass their string
 * arguments and the app handle to the runtime's file readers and return the text as a JSON string.
 * Translation reads also get a development source root, which exists only in builds without NDEBUG
 * and is chosen at compile time through kDevelopmentBuild.
 */
#include "plugins/commands/extensions_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_runtime/cancellation.hpp"
#include "zelk/plugin_runtime/extension_files.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

#ifdef NDEBUG
// Compile-time switch taken from NDEBUG, so it is fixed per build and costs nothing at run time.
constexpr bool kDevelopmentBuild = false;
#else
constexpr bool kDevelopmentBuild = true;
#endif

// A function-local static, so the logger is created once on first use and shared by every later
// call.
const core::Logger& extensions_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::extensions"));
  return log;
}

// When kDevelopmentBuild is false, the if constexpr branch is discarded and nullopt is returned,
// so release builds never consult the source tree.
std::optional<std::filesystem::path> translation_dev_root() {
  if constexpr (kDevelopmentBuild) return plugin_runtime::development_source_root();
  return std::nullopt;
}

// The registry lock is held across the whole loop, so the set of loaded plugins cannot change
// while the list is built. A plugin whose metadata is missing is skipped without logging, so the
// list can be shorter than the number of loaded ids.
boost::asio::awaitable<CommandResult> get_plugin_extension_manifests(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  // Taken once before the loop and passed into every manifest built below.
  const auto app_data_dir = call.app().paths().app_data_dir();

  auto locked = co_await (*registry)->lock();
  Json list = Json::array();
  for (const auto& id : locked->loaded_plugin_ids()) {
    auto metadata = locked->loaded_plugin_metadata(id);
    if (!metadata) continue;
    extensions_log()->info("📦 Building manifest for plugin: {}", metadata->id);
    // Logs "Some(...)" with the extensions' debug text when the metadata declares extensions,
    // otherwise "None".
    const auto extensions = metadata->extensions
                                ? fmt::format("Some({})", plugin_api::debug_text(*metadata->extensions))
                                : std::string("None");
    extensions_log()->info("  Extensions: {}", extensions);
    const auto manifest = plugin_api::manifest_from_metadata(*metadata, app_data_dir);
    extensions_log()->info("  Manifest: {}", plugin_api::debug_text(manifest));
    list.push_back(plugin_api::to_json_value(manifest));
  }
  // The count is the number of manifests actually pushed, after any skips.
  extensions_log()->info("📦 Sending {} plugin extension manifests to frontend", list.size());
  co_return list;
}

// Both arguments are required. The reader's error string is returned unchanged, and on success the
// file text is returned as a JSON string.
CommandResult read_plugin_extension_code(const Invoke& call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) return std::unexpected(plugin_id.error());
  auto entry = call.arg<std::string>("entry", shell::read::string);
  if (!entry) return std::unexpected(entry.error());
  auto text = plugin_runtime::read_plugin_extension_file(*plugin_id, *entry, call.app());
  if (!text) return std::unexpected(text.error());
  return Json(std::move(*text));
}

CommandResult read_plugin_translation(const Invoke& call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) return std::unexpected(plugin_id.error());
  auto translations_path = call.arg<std::string>("translationsPath", shell::read::string);
  if (!translations_path) return std::unexpected(translations_path.error());
  auto locale = call.arg<std::string>("locale", shell::read::string);
  if (!locale) return std::unexpected(locale.error());
  auto name_space = call.arg<std::string>("namespace", shell::read::string);
  if (!name_space) return std::unexpected(name_space.error());
  // translation_dev_root() is evaluated on each call and is nullopt in release builds.
  auto text = plugin_runtime::read_plugin_translation_file(*plugin_id, *translations_path, *locale, *name_space, call.app(),
                                                    translation_dev_root());
  if (!text) return std::unexpected(text.error());
  return Json(std::move(*text));
}

// Fetches the cancellation slot from the shared state "state" and returns the runtime's cancel
// result unchanged, errors included.
CommandResult cancel_plugin_download(const Invoke& call) {
  auto slot = call.state_arg<plugin_runtime::DownloadCancellationSlot>("state");
  if (!slot) return std::unexpected(slot.error());
  return plugin_runtime::cancel_active_plugin_download(**slot);
}

}  // namespace

// Only the manifest command is asynchronous, because only it awaits a lock.
void add_extension_commands(shell::CommandSet& table) {
  table.add_async("get_plugin_extension_manifests", get_plugin_extension_manifests);
  table.add_sync("read_plugin_extension_code", read_plugin_extension_code);
  table.add_sync("read_plugin_translation", read_plugin_translation);
  table.add_sync("cancel_plugin_download", cancel_plugin_download);
}

}  // namespace zelk::host
