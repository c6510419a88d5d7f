/*
 * Tests the temporary-directory helpers. TempDir creates a mode-0700 directory under TMPDIR with a
 * chosen name prefix, and removes it with everything inside when destroyed. TempXdgDirs creates
 * its XDG directories under one root and exports them through apply(); on destruction it restores
 * the earlier environment and removes the root. Both tests change process environment variables
 * and put back the values saved at their start.
 */
#include "zelk/testing/temp_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace zelk::testing {
namespace {

// Keeps an unset variable (nullopt) distinct from a set one, so the tests can later restore either
// state exactly.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempDir, IsPrivateUnderTmpdirAndRemovedWithItsContents) {
  auto parent = TempDir::create();
  ASSERT_TRUE(parent) << parent.error();
  // TMPDIR is pointed into a fresh parent directory so the test can check that create() honours
  // it; the saved value is put back at the end.
  const auto saved = env("TMPDIR");
  ::setenv("TMPDIR", parent->path().c_str(), 1);
  std::filesystem::path inner;
  {
    auto dir = TempDir::create("unit-");
    ASSERT_TRUE(dir) << dir.error();
    inner = dir->path();
    EXPECT_EQ(inner.parent_path(), parent->path());
    EXPECT_TRUE(inner.filename().string().starts_with("unit-"));
    struct stat info {};
    ASSERT_EQ(::stat(inner.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::create_directories(*dir / "a/b");
    std::ofstream(*dir / "a/b/file") << "x";

    // Ownership of the path moves with the object: the moved-to TempDir removes the tree at scope
    // end and the moved-from one must not.
    TempDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), inner);
  }
  // Removal must be recursive, since a/b/file was written inside; a non-recursive remove would
  // leave the directory behind.
  EXPECT_FALSE(std::filesystem::exists(inner));
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST(TempXdgDirs, ApplySetsTheVariablesAndDestructionRestoresThem) {
  const auto saved_data = env("XDG_DATA_HOME");
  const auto saved_runtime = env("XDG_RUNTIME_DIR");
  ::setenv("XDG_DATA_HOME", "/previous/data", 1);
  ::unsetenv("XDG_RUNTIME_DIR");

  std::filesystem::path root;
  // Held outside the inner scope so the moved-from original is destroyed first, which shows which
  // of the two objects does the restoring.
  std::optional<TempXdgDirs> kept;
  {
    auto xdg = TempXdgDirs::create();
    ASSERT_TRUE(xdg) << xdg.error();
    root = xdg->root();
    for (const auto& [name, value] : xdg->variables()) {
      EXPECT_TRUE(std::filesystem::is_directory(value)) << name;
      EXPECT_EQ(std::filesystem::path(value).parent_path(), root) << name;
    }
    struct stat info {};
    ASSERT_EQ(::stat(xdg->runtime_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto list = xdg->env();
    EXPECT_NE(std::find(list.begin(), list.end(), "XDG_STATE_HOME=" + xdg->state_home().string()), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "XDG_DOWNLOAD_DIR=" + xdg->download_dir().string()), list.end());

    xdg->apply();
    // Applying twice must still restore what was there before the first apply: /previous/data and
    // an unset XDG_RUNTIME_DIR.
    xdg->apply();  // a second apply must not remember our own values as the originals
    EXPECT_EQ(env("XDG_DATA_HOME"), xdg->data_home().string());
    EXPECT_EQ(env("XDG_CACHE_HOME"), xdg->cache_home().string());
    EXPECT_EQ(env("XDG_RUNTIME_DIR"), xdg->runtime_dir().string());
    kept.emplace(std::move(*xdg));
  }
  // The moved-from object is gone; it must neither restore nor remove anything.
  EXPECT_EQ(env("XDG_DATA_HOME"), kept->data_home().string());
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // Destroying the last owner restores the saved variables and removes the whole root.
  kept.reset();
  EXPECT_EQ(env("XDG_DATA_HOME"), "/previous/data");
  EXPECT_EQ(env("XDG_RUNTIME_DIR"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root));

  auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  };
  restore("XDG_DATA_HOME", saved_data);
  restore("XDG_RUNTIME_DIR", saved_runtime);
}

}  // namespace
}  // namespace zelk::testing
