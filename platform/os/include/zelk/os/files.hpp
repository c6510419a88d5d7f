#pragma once
// Files named from outside the process. Reading: regular files only, with a size cap, so a
// FIFO, a device or a socket can never block the reader and a huge file is refused before it
// is read. Writing into a folder others may plant names in: a fresh file renamed into place,
// so nothing planted there is ever written through. Blocking; any thread (keep it off the main
// thread and the runtime's workers).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::os {

// The file's bytes, or the refusal's reason: the operating system's text ("No such file or
// directory", "Is a directory", ...), "not a regular file", or "file exceeds the size limit
// of N MiB" (of N bytes when the limit is not whole MiB). Symlinks are followed to the final
// target, which is checked before it is opened and again once open.
[[nodiscard]] std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t limit_bytes);

// A path that arrives as text (a command argument, a stored name) may carry a NUL byte, which
// the system call would take as the end of the name and so open another file. Error:
// "path contains a NUL byte". Pure; never touches the file system.
[[nodiscard]] std::expected<void, std::string> refuse_nul_in_path(std::string_view path);

// Writes `bytes` as the file `path`: a new file is created beside it under a fresh random name
// (O_EXCL, `mode` less the umask), flushed and renamed over `path`. A hard link or symlink
// standing at `path` is replaced, never written through; a directory there is refused with
// "Is a directory" and any other non-file (FIFO, device, socket) with "not a regular file",
// both left as they are. On failure the new file is removed. Errors: the operating system's
// text or the two refusals.
[[nodiscard]] std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                                   std::string_view bytes, mode_t mode = 0644);

}  // namespace zelk::os
