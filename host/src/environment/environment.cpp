#include "environment/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/platform.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host::native_player {

bool check_dirty_session_marker(const std::filesystem::path& app_data_dir) {
  const auto marker = app_data_dir / kActiveSessionMarker;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) return false;
  auto log = core::logger("Zelk::native_player");
  if (!std::filesystem::remove(marker, ec) && ec)
    log->warn("[native-player] linux failed to clear stale crash marker: {}", ec.message());
  log->warn("[native-player] linux found dirty session marker from a prior run — forcing MSE for this session");
  return true;
}

}  // namespace zelk::host::native_player

namespace zelk::host::environment {
namespace {

using nlohmann::ordered_json;

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

bool native_playback_enabled(std::string_view platform, const shell::AppHandle& app) {
  if (platform == "ios" || platform == "macos" || platform == "android") return true;
  if (platform != "windows" && platform != "linux") return false;
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return true;
  return !native_player::check_dirty_session_marker(*data_dir);
}

ordered_json app_environment(const shell::AppHandle& app) {
  const auto platform = std::string(os::HostPlatform::platform);
  const bool native_playback = native_playback_enabled(platform, app);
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

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t limit_bytes) {
  const auto too_large = [&] {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (limit_bytes % mib == 0 && limit_bytes > 0)
      return std::unexpected(fmt::format("file exceeds the size limit of {} MiB", limit_bytes / mib));
    return std::unexpected(fmt::format("file exceeds the size limit of {} bytes", limit_bytes));
  };
  // Decide on the final target before opening it, so no FIFO, device or socket is ever opened.
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(target.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(target.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(target.st_size) > limit_bytes) return too_large();

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != target.st_dev ||
      opened.st_ino != target.st_ino) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));  // swapped between the checks
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t filled = 0;
  for (;;) {
    // The file may grow while we read; one byte past the limit is enough to know.
    if (filled == bytes.size()) {
      if (bytes.size() > limit_bytes) break;
      bytes.resize(std::min<std::uint64_t>(limit_bytes + 1, std::max<std::size_t>(bytes.size() * 2, 64 * 1024)));
    }
    const auto n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled > limit_bytes) return too_large();
  bytes.resize(filled);
  return bytes;
}

std::filesystem::path plugins_dir(const std::filesystem::path& base) { return base / "plugins"; }

std::filesystem::path plugins_dir_from(std::filesystem::path base) {
  base /= "plugins";
  return base;
}

std::filesystem::path zelk_server_dir(const std::filesystem::path& base) { return base / "data" / "zelk-server"; }


}  // namespace zelk::host::environment
