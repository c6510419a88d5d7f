/*
 * Reads text files that ship inside a plugin's folder, namely translations and extension code, and
 * keeps every read inside that folder. Path pieces from the caller first pass is_confined, which
 * rejects absolute paths, rooted paths and any ".." component. read_inside then resolves both the
 * folder and the file through canonical, so symlinks are followed, and refuses any file whose
 * resolved path does not lie under the folder. Translations are tried first under a development
 * source tree when one is compiled in, then under the installed plugin directory. Extension code
 * is read only from the installed directory.
 */
#include "zelk/plugin_runtime/extension_files.hpp"


#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/files.hpp"
#include "zelk/os/text.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_runtime/install_dir.hpp"

namespace zelk::plugin_runtime {

namespace fs = std::filesystem;

namespace {

// A relative path of plain components only.
bool is_confined(std::string_view text) {
  const fs::path p{std::string(text)};
  // has_root_name also catches drive-relative forms such as "C:x", which are not absolute but
  // would still leave the folder.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) {
    return false;
  }
  // Each component is checked, so "a/../../b" is refused even though it starts with a plain name.
  // An empty string gives an empty path, which has no parts and passes.
  for (const auto& part : p) {
    if (part == "..") {
      return false;
    }
  }
  return true;
}

// Reads `file` as UTF-8 text when it resolves inside `dir`.
std::expected<std::string, std::string> read_inside(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  // canonical fails when the path does not exist, so a missing folder or file comes back as the
  // filesystem error text.
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  // A resolved file outside the folder gives a relative path that starts with "..", e.g. dir /p/x
  // and file /p/y.json give "../y.json". lexically_relative returns an empty path when the two
  // paths have no relation, such as different roots, and that case is refused too.
  const auto rel = real_file.lexically_relative(real_dir);
  if (rel.empty() || *rel.begin() == "..") {
    return std::unexpected(std::string("path leaves the plugin directory"));
  }
  // Regular files only, capped: a FIFO or a device in the plugin folder must not hang the reader.
  auto read = os::read_regular_file(real_file, kExtensionFileLimitBytes);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  std::string text = std::move(*read);
  // Valid UTF-8 comes through the lossy conversion unchanged, so any difference means some bytes
  // were replaced and the file is rejected.
  if (os::to_utf8_lossy(text) != text) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("plugins::loader"));
  return logger;
}

}  // namespace

// The source root is fixed at build time. Without the macro, callers get nullopt and no
// development lookup happens.
std::optional<fs::path> development_source_root() {
#ifdef ZELK_SOURCE_ROOT
  return fs::path(ZELK_SOURCE_ROOT);
#else
  return std::nullopt;
#endif
}

std::expected<std::string, std::string> read_plugin_translation_file(std::string_view plugin_id,
                                                                     std::string_view translations_path,
                                                                     std::string_view locale,
                                                                     std::string_view name_space,
                                                                     const shell::AppHandle& app,
                                                                     const std::optional<fs::path>& dev_root) {
  if (auto valid = plugin_api::validate_plugin_id(plugin_id); !valid) {
    return std::unexpected(valid.error());
  }
  // Rejected path pieces and unreadable installed files report the same text, so the caller cannot
  // tell them apart.
  const auto not_found = [&] { return fmt::format("Translation not found: {}/{}/{}", plugin_id, locale, name_space); };
  if (!is_confined(translations_path) || !is_confined(locale) || !is_confined(name_space)) {
    return std::unexpected(not_found());
  }
  // E.g. translations_path "locales", locale "de" and name_space "common" give
  // locales/de/common.json.
  const fs::path relative =
      fs::path(std::string(translations_path)) / std::string(locale) / (std::string(name_space) + ".json");

  if (dev_root) {
    const fs::path dir = *dev_root / "plugins" / std::string(plugin_id);
    // Any failure in the development tree is ignored, and the lookup falls through to the
    // installed copy.
    if (auto text = read_inside(dir, dir / relative)) {
      return text;
    }
  }

  auto dir = plugin_install_dir(app, plugin_id);
  if (!dir) {
    // A failure to locate the install folder is passed through as it is, not turned into the
    // not-found text.
    return std::unexpected(dir.error());
  }
  auto text = read_inside(*dir, *dir / relative);
  if (!text) {
    return std::unexpected(not_found());
  }
  return text;
}

std::expected<std::string, std::string> read_plugin_extension_file(std::string_view plugin_id, std::string_view entry,
                                                                   const shell::AppHandle& app) {
  // The plugin id is validated inside plugin_install_dir, and that runs before the entry path is
  // examined.
  auto dir = plugin_install_dir(app, plugin_id);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  if (!is_confined(entry)) {
    return std::unexpected(fmt::format("Failed to read plugin extension: invalid entry path '{}'", entry));
  }
  const fs::path full = *dir / std::string(entry);
  core::log_with(log(), core::LogLevel::debug,
                 fmt::format("\xf0\x9f\x93\x96 Reading plugin extension code: {} from {}", plugin_id, full.string()));
  // Errors from read_inside, including a symlink that resolves outside the folder, come back under
  // the same "Failed to read plugin extension" prefix.
  auto text = read_inside(*dir, full);
  if (!text) {
    return std::unexpected(fmt::format("Failed to read plugin extension: {}", text.error()));
  }
  return text;
}

}  // namespace zelk::plugin_runtime
