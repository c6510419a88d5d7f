#pragma once
// Alias copies of plugin libraries.
//
// The dynamic loader hands back an already loaded library when it is asked
// for the same path again, so a library that was replaced on disk while an
// older build is still mapped (a parked library, a reload) would keep running
// the old code. Opening a fresh copy under <plugins>/.mapped/ makes the loader
// map the new file. The copy is removed right after the open (the mapping
// stays valid), and the start-up sweep empties .mapped of anything a crash
// left behind.
//
// Blocking file work; any thread.

#include <expected>
#include <filesystem>
#include <string>

namespace zelk::plugin_runtime {

inline constexpr std::string_view kMappedAliasDirName = ".mapped";

// Copies `library_path` to <plugins_dir>/.mapped/<random name>.so (directory
// made with mode 0700, file created exclusively) and returns the copy's path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_dlopen_alias(
    const std::filesystem::path& plugins_dir, const std::filesystem::path& library_path);

// Deletes `opened_path` unless it is `library_path` (compared component by
// component). A failure other than "not found" is logged at debug level only.
void remove_dlopen_alias(const std::filesystem::path& opened_path, const std::filesystem::path& library_path) noexcept;

// Deletes every entry of <plugins_dir>/.mapped; a missing directory, unreadable
// entries and failed deletions are ignored silently. Once at start-up, before
// any plugin is loaded.
void cleanup_mapped_aliases(const std::filesystem::path& plugins_dir) noexcept;

}  // namespace zelk::plugin_runtime
