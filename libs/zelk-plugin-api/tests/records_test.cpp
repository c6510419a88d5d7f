/*
 * Tests the two text forms of PluginError, the per-plugin storage paths under a base directory,
 * and directory creation inside a scratch temp directory. Root creation stops at the first root
 * that fails and reports existing roots as success. Failures from creating or ensuring a directory
 * carry a message naming the directory kind, the path and the system error text.
 */
#include "zelk/plugin_api/records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zelk::plugin_api {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "zelk-records-XXXXXX").string();
    // The constructor has no result to report, so a failed mkdtemp is thrown; mkdtemp fills in the
    // XXXXXX in place.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(PluginError, TextForms) {
  // from_plugin adds the "Plugin error: " prefix, while from_message keeps the text as given.
  EXPECT_EQ(plugin_error_text(PluginError::from_plugin("boom")), "Plugin error: boom");
  EXPECT_EQ(plugin_error_text(PluginError::from_message("boom")), "boom");
}

TEST(StorageLayout, PathsPerPlugin) {
  const fs::path base = "/b";
  EXPECT_EQ(plugin_config_dir(base, "media-srv"), fs::path("/b/plugins/media-srv"));
  EXPECT_EQ(plugin_data_dir(base, "media-srv"), fs::path("/b/data/media-srv"));
  EXPECT_EQ(plugin_cache_dir(base, "media-srv"), fs::path("/b/cache/media-srv"));
  EXPECT_EQ(plugin_temp_dir(base, "media-srv"), fs::path("/b/temp/media-srv"));
}

TEST(StorageLayout, RootsStopAtFirstFailure) {
  ScratchDir dir;
  const fs::path base = dir.path();
  // A regular file named data blocks that root. Because only plugins exists afterwards, roots are
  // made in the order plugins, data, cache, temp, and the rest are skipped after a failure.
  std::ofstream(base / "data") << "x";
  auto made = ensure_plugin_storage_roots(base);
  ASSERT_FALSE(made);
  EXPECT_TRUE(fs::is_directory(base / "plugins"));
  EXPECT_FALSE(fs::exists(base / "cache"));
  EXPECT_FALSE(fs::exists(base / "temp"));

  fs::remove(base / "data");
  EXPECT_TRUE(ensure_plugin_storage_roots(base));
  // A second call on roots that already exist still succeeds.
  EXPECT_TRUE(ensure_plugin_storage_roots(base)) << "existing roots count as created";
  for (const char* root : {"plugins", "data", "cache", "temp"}) EXPECT_TRUE(fs::is_directory(base / root)) << root;
}

TEST(StorageLayout, CreateDirTexts) {
  ScratchDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  // A path under a regular file cannot be created, which forces the failure branch.
  const fs::path inside = file / "sub";
  auto made = create_plugin_dir(inside, "cache");
  ASSERT_FALSE(made);
  // The message ends with the text of the stored error code, so both the code and the message
  // describe the same failure.
  EXPECT_EQ(made.error().message, "Failed to create plugin cache dir at " + inside.string() + ": " +
                                      made.error().code.message());
  auto ensured = ensure_plugin_dir(file, "data");
  ASSERT_FALSE(ensured);
  // Failures from ensure_plugin_dir are of kind Message, so their text has no "Plugin error: "
  // prefix.
  EXPECT_EQ(ensured.error().kind, PluginError::Kind::Message);
  EXPECT_TRUE(ensured.error().message.starts_with("Failed to create plugin data dir at " + file.string() + ": "));

  // Missing parent directories are created as well.
  EXPECT_TRUE(ensure_plugin_dir(dir.path() / "a" / "b", "temp"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
}

}  // namespace
}  // namespace zelk::plugin_api
