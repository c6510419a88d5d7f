#pragma once
// Temporary directories that clean up after themselves, and a full set of XDG
// directories under one, so that code reading its paths from the environment
// never touches the real home of the user running the tests.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::testing {

// A fresh directory (mkdtemp, mode 0700) under $TMPDIR or /tmp, removed with all its
// contents on destruction. Move-only.
class TempDir {
 public:
  [[nodiscard]] static std::expected<TempDir, std::string> create(std::string_view prefix = "zelk-test-");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once moved from
};

// A TempDir holding data/, state/, cache/, runtime/ (0700), downloads/ and home/.
// apply() and the destructor change the process environment: call them on one thread
// while no other thread reads the environment.
class TempXdgDirs {
 public:
  [[nodiscard]] static std::expected<TempXdgDirs, std::string> create();
  TempXdgDirs(TempXdgDirs&& other) noexcept;
  TempXdgDirs& operator=(TempXdgDirs&&) = delete;
  // Restores the environment if applied, then removes the tree.
  ~TempXdgDirs();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_ / "data"; }
  std::filesystem::path state_home() const { return dir_ / "state"; }
  std::filesystem::path cache_home() const { return dir_ / "cache"; }
  std::filesystem::path runtime_dir() const { return dir_ / "runtime"; }
  std::filesystem::path download_dir() const { return dir_ / "downloads"; }
  std::filesystem::path home() const { return dir_ / "home"; }

  // XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR, XDG_DOWNLOAD_DIR and HOME.
  std::vector<std::pair<std::string, std::string>> variables() const;
  // The same as "NAME=value" entries, for a child process's environment.
  std::vector<std::string> env() const;
  // The same as a lookup by name (none for any other name), for an in-process app's environment.
  // The lookup keeps its own copy of the values.
  std::function<std::optional<std::string>(std::string_view name)> lookup() const;

  // Sets the variables in this process, remembering what they were; again is a no-op.
  void apply();
  // Puts back the values apply() replaced (unset where there were none).
  void restore();

 private:
  explicit TempXdgDirs(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // non-empty while applied
};

}  // namespace zelk::testing
