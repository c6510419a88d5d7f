/*
 * Creates uniquely named temporary directories that are removed recursively when their owning
 * object is destroyed, and builds on one of them a set of XDG base directories plus a home
 * directory for tests. TempDir::create asks mkdtemp for a fresh directory, and TempXdgDirs::create
 * takes one such directory and then makes each of its six paths with mkdir. The same name/value
 * list from variables() feeds three views: env() as NAME=value strings, lookup() as a function,
 * and apply(), which writes the values into the process environment after saving the previous ones
 * so that restore() or the destructor can put them back.
 */
#include "zelk/testing/temp_dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

namespace zelk::testing {

std::expected<TempDir, std::string> TempDir::create(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path parent = base && *base ? base : "/tmp";
  // An unset or empty TMPDIR falls back to /tmp, so prefix "zelk-xdg-" gives
  // "/tmp/zelk-xdg-XXXXXX"; mkdtemp replaces the X's inside pattern's own buffer, which is why the
  // created path is read back from pattern.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("mkdtemp " + pattern + ": " + std::strerror(errno));
  return TempDir(std::filesystem::path(pattern));
}

// The moved-from object is left with an empty path, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ignored;
    // The directory this object held is deleted before it takes over the other one's; removal
    // errors are ignored.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::expected<TempXdgDirs, std::string> TempXdgDirs::create() {
  auto dir = TempDir::create("zelk-xdg-");
  if (!dir) return std::unexpected(dir.error());
  // If a mkdir below fails, out is destroyed on return and its TempDir removes the directory
  // mkdtemp created.
  TempXdgDirs out(std::move(*dir));
  for (const auto& path : {out.data_home(), out.state_home(), out.cache_home(), out.runtime_dir(),
                           out.download_dir(), out.home()}) {
    // mkdir fails if the path already exists or its parent is missing; the first failure ends
    // creation with the errno text.
    if (::mkdir(path.c_str(), 0700) != 0)
      return std::unexpected("mkdir " + path.string() + ": " + std::strerror(errno));
  }
  return out;
}

TempXdgDirs::TempXdgDirs(TempXdgDirs&& other) noexcept
    : dir_(std::move(other.dir_)), saved_(std::exchange(other.saved_, {})) {}

TempXdgDirs::~TempXdgDirs() { restore(); }

std::vector<std::pair<std::string, std::string>> TempXdgDirs::variables() const {
  return {
      {"XDG_DATA_HOME", data_home().string()},   {"XDG_STATE_HOME", state_home().string()},
      {"XDG_CACHE_HOME", cache_home().string()}, {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"XDG_DOWNLOAD_DIR", download_dir().string()}, {"HOME", home().string()},
  };
}

std::vector<std::string> TempXdgDirs::env() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : variables()) out.push_back(name + "=" + value);
  return out;
}

std::function<std::optional<std::string>(std::string_view)> TempXdgDirs::lookup() const {
  // The variables are captured by value, so the returned function stays usable after this object
  // is gone.
  return [vars = variables()](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : vars)
      if (key == name) return value;
    return std::nullopt;
  };
}

void TempXdgDirs::apply() {
  // While saved_ holds values, apply() does nothing, so a second call cannot overwrite the saved
  // originals with the temporary values.
  if (!saved_.empty()) return;
  for (const auto& [name, value] : variables()) {
    const char* previous = std::getenv(name.c_str());
    // An unset variable is saved as nullopt so that restore() unsets it instead of setting it to
    // an empty string.
    saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void TempXdgDirs::restore() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Clearing lets apply() run again and makes a second restore(), such as the destructor's, do
  // nothing.
  saved_.clear();
}

}  // namespace zelk::testing
