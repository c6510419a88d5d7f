#include "plugins/staging_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/private_dir.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

constexpr std::string_view kStagingFolder = "zelk-plugins";

const core::Logger& staging_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::install::staging"));
  return log;
}

// The private directory's base: the user's runtime directory (or the cache directory without one).
std::expected<fs::path, std::string> private_base(const shell::AppHandle& app) {
  auto runtime_dir = app.paths().app_runtime_dir();
  if (!runtime_dir) return std::unexpected(runtime_dir.error());
  return runtime_dir->parent_path();
}

CommandResult cmd_save_temp_plugin_file(const Invoke& call) {
  auto name = call.arg<std::string>("fileName", shell::read::string);
  if (!name) return std::unexpected(name.error());
  auto data = call.arg<std::vector<std::uint8_t>>("fileData", core::json::reader_for<std::vector<std::uint8_t>>());
  if (!data) return std::unexpected(data.error());
  staging_log()->info("💾 Saving temp plugin file: {}", *name);

  auto base = private_base(call.app());
  if (!base) return std::unexpected(fmt::format("Failed to create temp directory: {}", base.error()));
  auto private_dir = plugin_packaging::ensure_private_directory(*base);
  if (!private_dir) return std::unexpected(fmt::format("Failed to create temp directory: {}", private_dir.error()));
  const auto staging = *private_dir / kStagingFolder;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create temp directory: {}", ec.message()));

  const auto seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto slash = name->find_last_of("/\\");
  const std::string last = slash == std::string::npos ? *name : name->substr(slash + 1);
  const auto path = staging / fmt::format("{}-{}", seconds, last);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    if (!out) {
      return std::unexpected(fmt::format("Failed to write temp file: {}",
                                         std::error_code(errno, std::system_category()).message()));
    }
  }
  const auto text = path.string();
  staging_log()->info("✅ Saved temp file to: {}", text);
  return Json(text);
}

// Inside `staging` by its names alone (no ".." anywhere), and no link on the way below it.
bool inside_staging(const fs::path& staging, const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return false;
  auto it = path.begin();
  for (const auto& part : staging) {
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  if (it == path.end()) return false;
  // A linked folder below the staging folder would take the removal elsewhere.
  fs::path walked = staging;
  for (auto next = it; next != path.end(); ++next) {
    if (std::next(next) == path.end()) break;
    walked /= *next;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) return false;
  }
  return true;
}

CommandResult cmd_delete_temp_plugin_file(const Invoke& call) {
  auto file = call.arg<std::string>("filePath", shell::read::string);
  if (!file) return std::unexpected(file.error());
  const auto refusal = fmt::format("Refusing to delete '{}': path is outside the zelk-plugins temp directory", *file);
  auto base = private_base(call.app());
  if (!base) return std::unexpected(refusal);
  const auto staging = *base / "zelk" / kStagingFolder;
  const fs::path path = *file;
  if (!inside_staging(staging, path)) return std::unexpected(refusal);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return nullptr;
    return std::unexpected(
        fmt::format("Failed to delete temp file: {}", std::error_code(errno, std::system_category()).message()));
  }
  staging_log()->info("🗑️ Deleted temp plugin file: {}", *file);
  return nullptr;
}

}  // namespace

void add_plugin_staging_commands(shell::CommandSet& table) {
  table.add_sync("save_temp_plugin_file", cmd_save_temp_plugin_file);
  table.add_sync("delete_temp_plugin_file", cmd_delete_temp_plugin_file);
}

}  // namespace zelk::host
