/*
 * Builds the AppEnvironment and device-mode records the interface reads, and the folder paths
 * other subsystems use. `app_environment` calls `native_playback_enabled`, which may consume the
 * crash marker, so one call can change the answer the next call gets.
 */
#include "environment/environment.hpp"

#include "zelk/native_player_edge/crash_marker.hpp"
#include "zelk/os/platform.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host::environment {
namespace {

using nlohmann::ordered_json;

}  // namespace

bool native_playback_enabled(std::string_view platform, const shell::AppHandle& app) {
  // ios, macos and android always allow native playback. Any platform other than windows and linux
  // refuses it.
  if (platform == "ios" || platform == "macos" || platform == "android") return true;
  if (platform != "windows" && platform != "linux") return false;
  auto data_dir = app.paths().app_data_dir();
  // With no data directory the marker cannot be looked for, so playback stays on.
  if (!data_dir) return true;
  // A dirty session marker left by an earlier run turns playback off for this answer.
  return !native_player_edge::check_dirty_session_marker(*data_dir);
}

ordered_json app_environment(const shell::AppHandle& app) {
  const auto platform = std::string(os::HostPlatform::platform);
  const bool native_playback = native_playback_enabled(platform, app);
  // `ordered_json` keeps insertion order, so the keys reach the interface in exactly this order.
  return ordered_json{
      {"platform", platform},
      {"arch", std::string(os::HostPlatform::arch)},
      {"identifier", std::string(os::HostPlatform::identifier)},
      {std::string(kBuildFlavorKey), "standalone"},
      {"isTelevision", false},
      {"deviceClass", "desktop"},
      {"pluginLoading", "dynamic"},
      {"bundledPlugins", ordered_json::array()},
      {"nativePlaybackEnabled", native_playback},
      {"updaterEnabled", true},
      {"canInstallPlugins", true},
      {"appVersion", app.metadata().version},
  };
}

ordered_json device_ui_mode() { return ordered_json{{"ui_mode_type", "normal"}, {"is_television", false}}; }

std::filesystem::path plugins_dir(const std::filesystem::path& base) { return base / "plugins"; }

// Takes `base` by value and appends in place; the result matches `plugins_dir`, so "/data" gives
// "/data/plugins".
std::filesystem::path plugins_dir_from(std::filesystem::path base) {
  base /= "plugins";
  return base;
}

std::filesystem::path zelk_server_dir(const std::filesystem::path& base) { return base / "data" / "zelk-server"; }


}  // namespace zelk::host::environment
