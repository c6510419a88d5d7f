/*
 * Reads a regular file up to a byte limit, and replaces a file by writing a temporary sibling and
 * renaming it over the target. Reading checks type and size with stat, confirms that the opened
 * descriptor is the same inode, and keeps reading past the stat size in case the file grew.
 * Writing refuses NUL bytes in the path and anything at the path other than a regular file or a
 * symlink, and removes its temporary file on each failure. Errors come back as strerror text.
 */
#include "zelk/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace zelk::os {
namespace {

std::string os_error(int error) { return std::strerror(error); }

// Sixteen hex digits from the system's random source, so the temporary name cannot be guessed
// ahead of time (O_EXCL already refuses a name planted in its place).
std::string random_suffix() {
  std::random_device source;
  // Each draw is an unsigned int; two are shifted and or-ed into one 64-bit value.
  const std::uint64_t bits = static_cast<std::uint64_t>(source()) << 32 | source();
  return fmt::format("{:016x}", bits);
}

// Loops until every byte is written, retrying on EINTR and continuing after short writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t limit_bytes) {
  // Limits in whole MiB are reported in MiB, so 8388608 gives "8 MiB"; any other limit is reported
  // in bytes, and 0 gives "0 bytes".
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

  // O_NONBLOCK and O_NOCTTY keep the open from hanging or taking a terminal if the path was
  // swapped for a FIFO or device after stat; the fstat check below then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != target.st_dev ||
      opened.st_ino != target.st_ino) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));  // swapped between the checks
  }
  std::string bytes;
  // The stat size is only a starting point: a file that reports 0 is still read, because the loop
  // grows the buffer.
  bytes.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t filled = 0;
  for (;;) {
    // The file may grow while we read; one byte past the limit is enough to know.
    if (filled == bytes.size()) {
      if (bytes.size() > limit_bytes) break;
      // Doubles the buffer, to at least 64 KiB, but never past limit + 1. With limit 100 and size
      // 0 the buffer becomes 101 bytes, and once all 101 are filled the loop stops and reports the
      // file as too large.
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

std::expected<void, std::string> refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("path contains a NUL byte"));
  return {};
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode) {
  if (auto clean = refuse_nul_in_path(path.native()); !clean) return clean;
  // Only a file may be replaced: a folder or a FIFO standing there keeps its place.
  struct stat existing {};
  // lstat judges a symlink at the path as itself; the rename later replaces the link, not its
  // target.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
      return std::unexpected(std::string("not a regular file"));
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }

  const auto dir = path.parent_path();
  const auto name = path.filename().native();
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // A hidden name in the same folder, so the rename stays within one filesystem and swaps the
    // file in one step.
    tmp = dir / ("." + name + "." + random_suffix() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Up to 16 names are tried on EEXIST; any other error ends the attempt at once.
    if (fd < 0 && (errno != EEXIST || attempt == 15)) return std::unexpected(os_error(errno));
  }
  auto failed = [&](int error) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(error));
  };
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  // fsync before rename, so the final name never points at data that has not yet reached the disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace zelk::os
