/*
 * Checks how PathResolver builds per-app directories from an injected environment lookup: absolute
 * XDG variables are used first, then defaults under HOME, and an error names both variables when
 * neither gives an absolute base. Each test passes a fake lookup built from a map, so the real
 * process environment is never read.
 */
#include <gtest/gtest.h>

#include <map>

#include "zelk/shell/paths.hpp"

namespace zelk::shell {
namespace {

// The map is moved into the lambda, so the lookup owns its variables and outlives the argument; a
// name not in the map yields nullopt, the same as an unset variable.
EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PathResolver, XdgVariablesThenHome) {
  PathResolver xdg("zelk", env({{"HOME", "/home/u"},
                                {"XDG_DATA_HOME", "/x/data"},
                                {"XDG_STATE_HOME", "/x/state"},
                                {"XDG_CACHE_HOME", "/x/cache"},
                                {"XDG_RUNTIME_DIR", "/run/user/1"},
                                {"XDG_DOWNLOAD_DIR", "/x/dl"},
                                {"TMPDIR", "/x/tmp"}}));
  EXPECT_EQ(xdg.app_data_dir().value(), "/x/data/zelk");
  EXPECT_EQ(xdg.app_log_dir().value(), "/x/state/zelk/logs");
  EXPECT_EQ(xdg.app_cache_dir().value(), "/x/cache/zelk");
  EXPECT_EQ(xdg.app_runtime_dir().value(), "/run/user/1/zelk");
  // The instance directory sits under the data directory, e.g. /x/data/zelk plus "instance".
  EXPECT_EQ(xdg.app_instance_dir().value(), "/x/data/zelk/instance");
  EXPECT_EQ(xdg.download_dir().value(), "/x/dl");
  EXPECT_EQ(xdg.temp_dir().value(), "/x/tmp");

  // Relative or empty values are ignored, as the XDG rules say.
  PathResolver home("zelk", env({{"HOME", "/home/u"},
                                 {"XDG_DATA_HOME", "relative/data"},
                                 {"XDG_STATE_HOME", ""},
                                 {"XDG_RUNTIME_DIR", "run"}}));
  EXPECT_EQ(home.app_data_dir().value(), "/home/u/.local/share/zelk");
  EXPECT_EQ(home.app_log_dir().value(), "/home/u/.local/state/zelk/logs");
  EXPECT_EQ(home.app_cache_dir().value(), "/home/u/.cache/zelk");
  // With XDG_RUNTIME_DIR relative ("run"), the runtime directory falls back under the cache
  // directory: /home/u/.cache/zelk/runtime.
  EXPECT_EQ(home.app_runtime_dir().value(), "/home/u/.cache/zelk/runtime");
  EXPECT_EQ(home.app_instance_dir().value(), "/home/u/.local/share/zelk/instance");
  EXPECT_EQ(home.download_dir().value(), "/home/u/Downloads");
  // TMPDIR is not set here, so the temp directory is /tmp.
  EXPECT_EQ(home.temp_dir().value(), "/tmp");
}

TEST(PathResolver, FailsWithoutAnyUsableBase) {
  // A relative HOME counts as unset, but an absolute XDG_CACHE_HOME still gives the cache and
  // runtime directories, e.g. /c/zelk/runtime.
  PathResolver none("zelk", env({{"HOME", "not/absolute"}, {"XDG_CACHE_HOME", "/c"}}));
  EXPECT_EQ(none.app_data_dir().error(),
            "cannot resolve the app data directory: neither XDG_DATA_HOME nor HOME is set to an absolute path");
  EXPECT_EQ(none.app_log_dir().error(),
            "cannot resolve the app log directory: neither XDG_STATE_HOME nor HOME is set to an absolute path");
  EXPECT_EQ(none.app_runtime_dir().value(), "/c/zelk/runtime");
  // The instance directory is derived from the data directory, so it fails whenever that one does.
  EXPECT_FALSE(none.app_instance_dir()) << "no data directory, no guard";
  EXPECT_FALSE(none.download_dir());
}

}  // namespace
}  // namespace zelk::shell
