// Translation and extension files, confined to the plugin's folder.

#include "zelk/plugin_runtime/extension_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "loader_support.hpp"

namespace zelk::plugin_runtime {
namespace {

namespace fs = std::filesystem;

// Lays out an installed plugin folder for "media-srv" under the app data directory, plus a file
// outside that folder that two symlinks point at, so each test can check that reads stay inside
// the folder.
class ExtensionFilesTest : public test::LoaderEnv {
 protected:
  void SetUp() override {
    // The readers find the folder as app data directory, then "plugins", then the id, so this path
    // has to match for the expected files to be found.
    plugin_dir_ = app_data_dir_ / "plugins" / "media-srv";
    write_file(plugin_dir_ / "i18n" / "en" / "common.json", R"({"hello":"Hello"})");
    write_file(plugin_dir_ / "typescript" / "dist" / "index.mjs", "export default 1;");
    write_file(temp_.path() / "outside" / "secret.json", "secret");
    fs::create_directories(plugin_dir_ / "i18n" / "de");
    // The German translation exists by name inside the folder but resolves outside it, so a check
    // of the joined path text alone would pass it; the test expects it to be refused.
    fs::create_symlink(temp_.path() / "outside" / "secret.json", plugin_dir_ / "i18n" / "de" / "common.json");
    // This is the same escape for extension code: escape.mjs names a file outside the folder.
    fs::create_symlink(temp_.path() / "outside" / "secret.json", plugin_dir_ / "escape.mjs");
  }

  std::expected<std::string, std::string> translation(std::string_view id, std::string_view path,
                                                      std::string_view locale, std::string_view ns,
                                                      std::optional<fs::path> dev = std::nullopt) {
    // dev, when given, is a development tree that is tried before the installed folder (see
    // DevelopmentTreeComesFirst).
    return read_plugin_translation_file(id, path, locale, ns, app_.handle(), dev);
  }

  fs::path plugin_dir_;
};

using TextResult = std::expected<std::string, std::string>;

TEST_F(ExtensionFilesTest, TranslationsAreReadOnlyInsideThePluginFolder) {
  EXPECT_EQ(translation("media-srv", "i18n", "en", "common"), R"({"hello":"Hello"})");

  struct Case {
    std::string path, locale, ns;
  };
  // Every case, whether it escapes the folder, is absolute, or is simply missing, is expected to
  // yield the identical not-found text built from locale and namespace.
  const Case refused[] = {
      {"../media-srv/i18n", "en", "common"},  // a ".." component, even one that comes back
      {"i18n", "en", "../../../outside/secret"},
      {"/etc", "en", "common"},
      {"i18n", "/en", "common"},
      {"i18n", "fr", "common"},  // missing
      {"i18n", "de", "common"},  // a symlink out of the folder
  };
  for (const auto& c : refused) {
    auto r = translation("media-srv", c.path, c.locale, c.ns);
    EXPECT_EQ(r, TextResult(std::unexpected("Translation not found: media-srv/" + c.locale + "/" + c.ns)))
        << c.path << " " << c.locale << " " << c.ns;
  }
  // The id is checked before any path is built, so "Media" with an upper-case letter is reported
  // as an invalid id, not as a missing translation.
  EXPECT_EQ(translation("Media", "i18n", "en", "common"), TextResult(std::unexpected("Invalid plugin id: 'Media'")));
}

TEST_F(ExtensionFilesTest, DevelopmentTreeComesFirst) {
  const fs::path dev = temp_.path() / "source";
  // The development tree mirrors the installed layout: plugins/<id>/i18n/<locale>/<ns>.json under
  // the given root.
  write_file(dev / "plugins" / "media-srv" / "i18n" / "en" / "common.json", "dev");
  EXPECT_EQ(translation("media-srv", "i18n", "en", "common", dev), "dev");
  // Nothing in the development tree: the installed copy answers.
  EXPECT_EQ(translation("media-srv", "i18n", "en", "common", temp_.path() / "empty"), R"({"hello":"Hello"})");
  // development_source_root is expected to locate the source tree the tests run from, confirmed by
  // a source file that sits in it.
  const auto root = development_source_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(fs::exists(*root / "libs" / "zelk-plugin-runtime" / "src" / "extension_files.cpp"));
}

TEST_F(ExtensionFilesTest, ExtensionCodeIsConfinedToo) {
  auto read = [&](std::string_view id, std::string_view entry) {
    return read_plugin_extension_file(id, entry, app_.handle());
  };
  EXPECT_EQ(read("media-srv", "typescript/dist/index.mjs"), "export default 1;");
  using R = TextResult;
  // Entries with ".." or an absolute path are refused by their text, and the message quotes the
  // entry; escape.mjs passes that check and is refused only once it resolves outside the folder.
  EXPECT_EQ(read("media-srv", "../x"), R(std::unexpected("Failed to read plugin extension: invalid entry path '../x'")));
  EXPECT_EQ(read("media-srv", "/etc/passwd"),
            R(std::unexpected("Failed to read plugin extension: invalid entry path '/etc/passwd'")));
  EXPECT_EQ(read("media-srv", "escape.mjs"),
            R(std::unexpected("Failed to read plugin extension: path leaves the plugin directory")));
  // A missing file reports the operating system's error text.
  EXPECT_EQ(read("media-srv", "none.mjs"), R(std::unexpected("Failed to read plugin extension: No such file or directory")));
  EXPECT_EQ(read("../up", "x.mjs"), R(std::unexpected("Invalid plugin id: '../up'")));
}

// A directory or a FIFO in the plugin folder is refused at once with its reason; a FIFO
// must never block the reader.
TEST_F(ExtensionFilesTest, OnlyRegularFilesAreRead) {
  fs::create_directories(plugin_dir_ / "dir.mjs");
  // Opening a named pipe for reading in blocking mode would wait for a writer, which is why the
  // test expects an immediate refusal.
  ASSERT_EQ(::mkfifo((plugin_dir_ / "fifo.mjs").c_str(), 0600), 0);
  // Two translation traps: for "xx", a directory sits where common.json should be; for "fr", a
  // FIFO does.
  fs::create_directories(plugin_dir_ / "i18n" / "xx" / "common.json");
  fs::create_directories(plugin_dir_ / "i18n" / "fr");
  ASSERT_EQ(::mkfifo((plugin_dir_ / "i18n" / "fr" / "common.json").c_str(), 0600), 0);

  using R = TextResult;
  // The directory and the FIFO give different messages: the first carries the operating system's
  // "Is a directory", and the second the reader's own "not a regular file".
  EXPECT_EQ(read_plugin_extension_file("media-srv", "dir.mjs", app_.handle()),
            R(std::unexpected("Failed to read plugin extension: Is a directory")));
  EXPECT_EQ(read_plugin_extension_file("media-srv", "fifo.mjs", app_.handle()),
            R(std::unexpected("Failed to read plugin extension: not a regular file")));
  for (const char* locale : {"xx", "fr"})
    EXPECT_EQ(translation("media-srv", "i18n", locale, "common"),
              R(std::unexpected(fmt::format("Translation not found: media-srv/{}/common", locale))))
        << locale;
}

}  // namespace
}  // namespace zelk::plugin_runtime
