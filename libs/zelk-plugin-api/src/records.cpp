/*
 * Builds the per-plugin directory paths under a base directory and creates them on demand.
 * Failures are reported as std::error_code values, and the message text is wrapped into the
 * plugin-facing error types. Each path is base, then one of the four storage root names, then the
 * plugin id; ensure_plugin_storage_roots creates only the roots. create_plugin_dir keeps both the
 * code and a readable message, and ensure_plugin_dir reduces that to a message-only PluginError.
 */
#include "zelk/plugin_api/records.hpp"

#include <fmt/format.h>

namespace zelk::plugin_api {

namespace fs = std::filesystem;

std::string plugin_error_text(const PluginError& error) {
  // Only Plugin-kind errors get the prefix; every other kind shows its message unchanged.
  if (error.kind == PluginError::Kind::Plugin) return "Plugin error: " + error.message;
  return error.message;
}

namespace {
fs::path join(const fs::path& base, std::string_view root, std::string_view id) {
  return base / fs::path(std::string(root)) / fs::path(std::string(id));
}

// create_directories reports success for an existing directory and an error for anything
// else already standing in the way.
std::error_code make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // A call that raised no error but left something other than a directory is still refused as
  // not_a_directory; if is_directory itself fails, that error code is kept.
  if (!ec && !fs::is_directory(path, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  }
  return ec;
}
}  // namespace

fs::path plugin_config_dir(const fs::path& base, std::string_view id) { return join(base, kPluginsDirName, id); }
fs::path plugin_data_dir(const fs::path& base, std::string_view id) { return join(base, kDataDirName, id); }
fs::path plugin_cache_dir(const fs::path& base, std::string_view id) { return join(base, kCacheDirName, id); }
fs::path plugin_temp_dir(const fs::path& base, std::string_view id) { return join(base, kTempDirName, id); }

std::expected<void, std::error_code> ensure_plugin_storage_roots(const fs::path& base) {
  // Roots are made in this order and the loop stops at the first failure, leaving the roots
  // already made in place.
  for (std::string_view root : {kPluginsDirName, kDataDirName, kCacheDirName, kTempDirName}) {
    if (auto ec = make_dirs(base / fs::path(std::string(root)))) return std::unexpected(ec);
  }
  return {};
}

std::expected<void, PluginDirError> create_plugin_dir(const fs::path& path, std::string_view kind) {
  if (auto ec = make_dirs(path)) {
    return std::unexpected(
        PluginDirError{ec, fmt::format("Failed to create plugin {} dir at {}: {}", kind, path.string(), ec.message())});
  }
  return {};
}

std::expected<void, PluginError> ensure_plugin_dir(const fs::path& path, std::string_view kind) {
  auto made = create_plugin_dir(path, kind);
  // The error code is dropped here; only the formatted message, which already contains
  // ec.message(), survives.
  if (!made) return std::unexpected(PluginError::from_message(std::move(made.error().message)));
  return {};
}

}  // namespace zelk::plugin_api
