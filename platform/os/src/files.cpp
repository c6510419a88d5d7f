#include "zelk/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zelk::os {
namespace {

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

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

}  // namespace zelk::os
