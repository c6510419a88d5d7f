#pragma once
// The per-user private directory for unpacking and staging.
//
// Nothing is unpacked under a predictable name in a shared directory: the
// package extraction directories live in `base`/zelk, where `base` is the
// user's runtime directory ($XDG_RUNTIME_DIR) or, without one, the cache
// directory. Callers resolve `base` (this library does not know the shell's
// path service) and hand it in. Blocking; any thread.

#include <expected>
#include <filesystem>
#include <string>

namespace zelk::plugin_packaging {

// Creates `base`/zelk with mode 0700 when missing (and `base` itself with
// 0700 when that is missing too), then checks it: refused when it is a
// symbolic link, not a directory, not owned by the effective user, or open to
// group or others (an existing 0755 directory is tightened to 0700 first when
// we own it). Returns the directory. Errors name the path and the reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_private_directory(
    const std::filesystem::path& base);

}  // namespace zelk::plugin_packaging
