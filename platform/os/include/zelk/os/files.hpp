#pragma once
// Reading a file named from outside the process: regular files only, with a size cap,
// so a FIFO, a device or a socket can never block the reader and a huge file is refused
// before it is read. Blocks on the read; any thread (keep it off the main thread and the
// runtime's workers).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zelk::os {

// The file's bytes, or the refusal's reason: the operating system's text ("No such file or
// directory", "Is a directory", ...), "not a regular file", or "file exceeds the size limit
// of N MiB" (of N bytes when the limit is not whole MiB). Symlinks are followed to the final
// target, which is checked before it is opened and again once open.
[[nodiscard]] std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t limit_bytes);

}  // namespace zelk::os
