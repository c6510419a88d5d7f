#pragma once
// Crash dumps of the process, written when a fatal signal arrives once any
// native session has been loaded: "native-player-{unix seconds}.dmp" in the
// folder "native-player-dumps" of the application data directory, in the dump
// format of zelk::os (see platform/os/README.md). The handler stays for the
// rest of the process and passes every signal on to the handler before it
// (the host's panic hook) or to the default action.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::native_player_edge {

inline constexpr std::string_view kDumpFolder = "native-player-dumps";

// Called at the start of every load with the data directory as the shell
// resolved it. Installs once per process; a failure (no directory, a folder
// that cannot be made) is logged and leaves the next load to try again; once
// installed, later calls do nothing and log nothing. Blocking; the load's worker.
void install_minidump_filter(const std::expected<std::filesystem::path, std::string>& app_data_dir);

}  // namespace zelk::native_player_edge
