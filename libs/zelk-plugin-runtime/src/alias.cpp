/*
 * Makes and removes private copies of plugin libraries so that each load opens its own file in the
 * plugins directory's alias subdirectory. make_dlopen_alias creates that subdirectory, checks that
 * it is a real directory and copies the library to a fresh random name. remove_dlopen_alias
 * deletes one copy after use, and cleanup_mapped_aliases empties the subdirectory of any copies
 * still left. Removal failures are swallowed, because a leftover copy only takes up disk space.
 */
#include "zelk/plugin_runtime/alias.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/core/uuid.hpp"

namespace zelk::plugin_runtime {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Copies `from` into the new file `to` (which must not exist yet).
std::expected<void, std::string> copy_exclusive(const fs::path& from, const fs::path& to) {
  // O_CLOEXEC on both descriptors keeps them out of any child process started while the copy runs.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return std::unexpected(fmt::format("cannot open '{}': {}", from.string(), errno_text(errno)));
  }
  // O_EXCL with O_NOFOLLOW makes the open fail if anything, a symbolic link included, already sits
  // at `to`, so the copy only ever writes into a file it created itself.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (out < 0) {
    // errno is saved first because the close below may overwrite it.
    const int error = errno;
    ::close(in);
    return std::unexpected(fmt::format("cannot create '{}': {}", to.string(), errno_text(error)));
  }
  char buffer[64 * 1024];
  std::expected<void, std::string> result;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = std::unexpected(fmt::format("cannot read '{}': {}", from.string(), errno_text(errno)));
      break;
    }
    // write may accept fewer bytes than asked, so this loop resends the rest until all n bytes of
    // this read are written or an error ends it.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        result = std::unexpected(fmt::format("cannot write '{}': {}", to.string(), errno_text(errno)));
        break;
      }
      done += w;
    }
    // A write error only left the inner loop; this stops the outer read loop as well.
    if (!result) {
      break;
    }
  }
  ::close(in);
  ::close(out);
  // A failed copy removes its partial target, so no truncated library remains under the alias
  // name.
  if (!result) {
    std::error_code ignored;
    fs::remove(to, ignored);
  }
  return result;
}

}  // namespace

std::expected<fs::path, std::string> make_dlopen_alias(const fs::path& plugins_dir, const fs::path& library_path) {
  const fs::path dir = plugins_dir / kMappedAliasDirName;
  // EEXIST is accepted because every alias shares this directory and it stays between loads.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create '{}': {}", dir.string(), errno_text(errno)));
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link at the directory's name is rejected instead of
  // being used.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("'{}' is not a directory", dir.string()));
  }
  const fs::path alias = dir / (core::uuid_v4() + ".so");
  if (auto copied = copy_exclusive(library_path, alias); !copied) {
    return std::unexpected(copied.error());
  }
  return alias;
}

void remove_dlopen_alias(const fs::path& opened_path, const fs::path& library_path) noexcept {
  try {
    // Equal paths mean the library was opened in place without an alias, so it must not be
    // deleted.
    if (opened_path == library_path) {
      return;
    }
    std::error_code ec;
    if (!fs::remove(opened_path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      static const core::Logger log = core::logger(core::target("plugins::loader"));
      core::log_with(log, core::LogLevel::debug, "could not remove dlopen alias",
                     {{"path", opened_path.string()}, {"error", ec.message()}});
    }
  } catch (...) {
    // Only a log line could fail here; the alias is best effort.
  }
}

void cleanup_mapped_aliases(const fs::path& plugins_dir) noexcept {
  try {
    std::error_code ec;
    fs::directory_iterator it(plugins_dir / kMappedAliasDirName, ec);
    if (ec) {
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        return;
      }
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  } catch (...) {
    // Silent by design: a stale alias only costs disk space.
  }
}

}  // namespace zelk::plugin_runtime
