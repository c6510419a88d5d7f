/*
 * Resolves per-user directories from environment variables read through a lookup function, so the
 * environment can be supplied from outside. Each directory uses its XDG variable when that holds
 * an absolute path, else a fixed path under HOME, and most then append the app identifier. When
 * neither variable is usable, the error names the directory and the variable.
 */
#include "zelk/shell/paths.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace zelk::shell {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

PathResolver::PathResolver(std::string identifier, EnvLookup env)
    : identifier_(std::move(identifier)), env_(std::move(env)) {}

// An unset, empty or relative value counts as absent; for example XDG_DATA_HOME=data falls back to
// HOME.
std::optional<std::filesystem::path> PathResolver::absolute_var(std::string_view name) const {
  auto value = env_(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::expected<std::filesystem::path, std::string> PathResolver::xdg(std::string_view var,
                                                                    std::string_view home_fallback,
                                                                    std::string_view what) const {
  if (auto base = absolute_var(var)) return *base;
  // For example, HOME=/home/u with no usable XDG_DATA_HOME gives /home/u/.local/share, to which
  // app_data_dir adds the identifier.
  if (auto home = absolute_var("HOME")) return *home / home_fallback;
  return std::unexpected(
      fmt::format("cannot resolve the {}: neither {} nor HOME is set to an absolute path", what, var));
}

std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
  auto base = xdg("XDG_DATA_HOME", ".local/share", "app data directory");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::app_log_dir() const {
  auto base = xdg("XDG_STATE_HOME", ".local/state", "app log directory");
  if (!base) return base;
  return *base / identifier_ / "logs";
}

std::expected<std::filesystem::path, std::string> PathResolver::app_cache_dir() const {
  auto base = xdg("XDG_CACHE_HOME", ".cache", "app cache directory");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::app_runtime_dir() const {
  // Without XDG_RUNTIME_DIR the runtime directory sits under the cache directory, e.g.
  // $HOME/.cache/<identifier>/runtime.
  if (auto base = absolute_var("XDG_RUNTIME_DIR")) return *base / identifier_;
  auto cache = app_cache_dir();
  if (!cache) return cache;
  return *cache / "runtime";
}

std::expected<std::filesystem::path, std::string> PathResolver::app_instance_dir() const {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "instance";
}

// No identifier is appended here; the HOME fallback is $HOME/Downloads.
std::expected<std::filesystem::path, std::string> PathResolver::download_dir() const {
  return xdg("XDG_DOWNLOAD_DIR", "Downloads", "download directory");
}

std::expected<std::filesystem::path, std::string> PathResolver::temp_dir() const {
  // Never fails: a missing or relative TMPDIR gives /tmp.
  if (auto base = absolute_var("TMPDIR")) return *base;
  return std::filesystem::path("/tmp");
}

}  // namespace zelk::shell
