#pragma once
// Plugin install directories: `<root>/<id>` holds the live payload, with
// `.staging` (a payload being prepared), `.previous` (one earlier version for
// rollback), `.package-entries` and, on a rejected payload, `.rollback-discard`.
//
// A replacement goes through the siblings `<id>.next` and `<id>.prev` by
// renames within `<root>`, each followed by a best-effort flush of `<root>`,
// so a crash at any point leaves a state `recover_interrupted_plugin_swap`
// turns into the old or the new payload.
//
// Blocking file work; any thread. No lock of its own: a caller must not run
// two of these on the same plugin id at once. Logs under
// `Zelk::plugins::packaging`.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::plugin_packaging {
struct ExtractedPackage;
}

namespace zelk::plugin_store {

inline constexpr std::string_view kStagingDir = ".staging";
inline constexpr std::string_view kPreviousDir = ".previous";
inline constexpr std::string_view kRollbackDiscard = ".rollback-discard";
inline constexpr std::string_view kPackageEntries = ".package-entries";

enum class SwapSibling { Next, Prev };

// `<live>.next` or `<live>.prev` beside `live`.
[[nodiscard]] std::filesystem::path swap_sibling_path(const std::filesystem::path& live, SwapSibling which);

// `.previous` inside `live` is a directory with at least one readable entry.
[[nodiscard]] bool has_previous_payload(const std::filesystem::path& live);

// A directory with all its content, anything else as a file (links are not
// followed). Error: the system's text.
[[nodiscard]] std::expected<void, std::string> remove_path(const std::filesystem::path& path);

// Creates `to` when missing and copies every entry: directories recursively,
// everything else (links included) as files with content. The first error ends it.
[[nodiscard]] std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

// Stages the unpacked package into `<root>/<manifest id>/.staging`, gives its
// library the canonical name (`plugin.so`), carries forward run-time files of
// the live payload, and swaps it in keeping the old payload as `.previous`.
// Returns the live directory. Repairs an interrupted swap of that id first.
[[nodiscard]] std::expected<std::filesystem::path, std::string> install_staged_plugin(
    const plugin_packaging::ExtractedPackage& package, const std::filesystem::path& root);

// Restores `.previous` as the live payload; the rejected one is marked and removed.
[[nodiscard]] std::expected<void, std::string> rollback_plugin_payload(const std::filesystem::path& live);

// Finishes or undoes a replacement or rollback a crash interrupted. Idempotent;
// nothing happens without siblings. Refuses an invalid id before touching disk.
[[nodiscard]] std::expected<void, std::string> recover_interrupted_plugin_swap(const std::filesystem::path& root,
                                                                               std::string_view id);

}  // namespace zelk::plugin_store
