/*
 * Writes crash dumps, once per process: if no crash-dump handler is installed yet, it creates a
 * dump folder under the app data directory and installs a handler whose dumps get a native-player-
 * prefix and a .dmp suffix. Each failure is logged as a warning, and the function then returns.
 */
#include "zelk/native_player_edge/minidump.hpp"

#include <system_error>

#include "log.hpp"
#include "zelk/os/crash_dump.hpp"

namespace zelk::native_player_edge {

void install_minidump_filter(const std::expected<std::filesystem::path, std::string>& app_data_dir) {
  if (os::crash_dump_handler_installed()) return;
  const auto& log = edge_log();
  if (!app_data_dir) {
    log->warn("[native-player] linux minidump: no app_data_dir");
    return;
  }
  const auto folder = *app_data_dir / kDumpFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log->warn("[native-player] linux minidump: create_dir_all failed: {}", ec.message());
    return;
  }
  auto installed = os::install_crash_dump_handler({folder, "native-player-", ".dmp"});
  if (!installed) {
    log->warn("[native-player] linux minidump: {}", installed.error());
    return;
  }
  // Only a fresh install is logged; any other success value passes silently.
  if (*installed == os::CrashDumpInstall::Installed) log->info("[native-player] linux minidump filter installed");
}

}  // namespace zelk::native_player_edge
