/*
 * Creates or reuses a "zelk" subdirectory under a base directory and returns its path. It does so
 * only after checking, through a descriptor opened without following links, that the subdirectory
 * is a directory owned by the effective user. Group and other permission bits, if any are set, are
 * stripped to 0700. Each refusal comes back as a message naming the directory.
 */
#include "zelk/plugin_packaging/private_dir.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelk::plugin_packaging {

namespace {

std::string fail(const std::filesystem::path& dir, std::string_view why) {
  return fmt::format("Private directory {} refused: {}", dir.string(), why);
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_private_directory(const std::filesystem::path& base) {
  if (base.empty()) return std::unexpected(std::string("Private directory refused: no base directory"));
  // The base may be missing (a fresh cache directory); it is ours then.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    // Any mkdir failure other than EEXIST, such as a missing parent, falls back to building the
    // whole chain, and only that fallback's error is reported.
    std::filesystem::create_directories(base, ec);
    if (ec) return std::unexpected(fail(base, ec.message()));
  }
  const std::filesystem::path dir = base / "zelk";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fail(dir, std::strerror(errno)));

  // Opened without following a link, so the checks below are about the very
  // directory later paths go through.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat ls{};
    // The open error is saved before lstat can overwrite errno, and lstat then tells a symbolic
    // link apart from other failures.
    if (::lstat(dir.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) return std::unexpected(fail(dir, "it is a symbolic link"));
    if (err == ENOTDIR) return std::unexpected(fail(dir, "not a directory"));
    return std::unexpected(fail(dir, std::strerror(err)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fail(dir, std::strerror(err)));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(fail(dir, "owned by another user"));
  }
  // A mode of 0755 has 055 in its low bits, so it is reset to 0700, while 0700 skips the fchmod.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fail(dir, std::strerror(err)));
  }
  ::close(fd);
  return dir;
}

}  // namespace zelk::plugin_packaging
