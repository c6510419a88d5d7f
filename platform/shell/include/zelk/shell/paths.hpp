#pragma once
// Where the app keeps its files, from the XDG base-directory variables.
//
// A variable that is unset, empty or not an absolute path is ignored (as the XDG rules say) and
// the fallback under HOME is used; when HOME is unusable too, the call fails with a text saying
// which directory could not be resolved. Nothing is created here.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::shell {

// Looks up one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

// Immutable after construction; any thread.
class PathResolver {
 public:
  explicit PathResolver(std::string identifier, EnvLookup env = process_environment());

  // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // $XDG_STATE_HOME/<id>/logs, else ~/.local/state/<id>/logs
  std::expected<std::filesystem::path, std::string> app_log_dir() const;
  // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>
  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  // $XDG_RUNTIME_DIR/<id>, else <cache dir>/runtime
  std::expected<std::filesystem::path, std::string> app_runtime_dir() const;
  // <app data dir>/instance: the single-instance guard sits beside the data it protects, so
  // launches that share the data share the guard, whether XDG_RUNTIME_DIR is set or not.
  std::expected<std::filesystem::path, std::string> app_instance_dir() const;
  // $XDG_DOWNLOAD_DIR, else ~/Downloads
  std::expected<std::filesystem::path, std::string> download_dir() const;
  // $TMPDIR, else /tmp
  std::expected<std::filesystem::path, std::string> temp_dir() const;

  const std::string& identifier() const { return identifier_; }

 private:
  std::optional<std::filesystem::path> absolute_var(std::string_view name) const;
  std::expected<std::filesystem::path, std::string> xdg(std::string_view var, std::string_view home_fallback,
                                                        std::string_view what) const;

  std::string identifier_;
  EnvLookup env_;
};

}  // namespace zelk::shell
