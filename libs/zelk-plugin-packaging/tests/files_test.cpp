/*
 * Tests the host platform helpers and the plugin directory helpers. The expected strings pin the
 * host to Linux, so the platform test only passes there. The PluginDirs fixture gives each test a
 * fresh temporary directory. Its write() creates any missing parent folders first, so a test can
 * build a small tree in a few calls.
 */
#include "zelk/plugin_packaging/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_packaging {
namespace {

namespace fs = std::filesystem;

TEST(HostPlatformInfo, NamesThisHostAndItsLibrary) {
  const PlatformInfo info = get_platform_info();
  // The identifier joins platform and arch with a hyphen, e.g. "linux" and "x64" give "linux-x64".
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.identifier, info.platform + "-" + info.arch);
  EXPECT_EQ(platform_info_json(info).dump(),
            R"({"platform":"linux","arch":")" + info.arch + R"(","identifier":")" + info.identifier +
                R"(","pluginApiVersion":6})");
  // Platform names are matched exactly, so "Linux" with a capital letter and the empty name both
  // get no extension.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"windows", "dll"}, {"linux", "so"}, {"android", "so"}, {"macos", "dylib"},
      {"ios", "dylib"},   {"Linux", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(library_extension_for_platform(name), ext) << name;
  EXPECT_EQ(canonical_plugin_library_name(), "plugin.so");
}

class PluginDirs : public ::testing::Test {
 protected:
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  zelk::testing::TempDir dir_ = *zelk::testing::TempDir::create();
};

TEST_F(PluginDirs, CanonicalLibraryMustBeAFile) {
  EXPECT_FALSE(find_canonical_plugin_binary(dir_.path()));
  // A directory named plugin.so is refused, since only something that resolves to a regular file
  // counts. For a symlink, the link's own path is returned, not its target.
  fs::create_directory(dir_.path() / "plugin.so");
  EXPECT_FALSE(find_canonical_plugin_binary(dir_.path()));
  fs::remove(dir_.path() / "plugin.so");
  write(dir_.path() / "real.so", "x");
  fs::create_symlink(dir_.path() / "real.so", dir_.path() / "plugin.so");
  EXPECT_EQ(find_canonical_plugin_binary(dir_.path()), dir_.path() / "plugin.so");
}

TEST_F(PluginDirs, VersionsMatchIgnoringLeadingV) {
  // Any run of leading v or V is dropped from both sides ("vV1.2" matches "1.2"). The rest must
  // then be equal byte for byte, so a leading space or an extra ".0" makes them differ, while ""
  // and "v" both reduce to empty and match.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"vV1.2", "1.2", true}, {"V2.0", "v2.0", true}, {"2.0", "2.0.0", false},
      {"1.2", " 1.2", false}, {"", "v", true},        {"1.2v", "1.2", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(versions_match_ignoring_v_prefix(a, b), same) << a << " / " << b;
}

TEST_F(PluginDirs, StalePreviousSiblingIsRemovedOnlyForTheSameVersion) {
  const fs::path root = dir_.path();
  // Only a media.prev whose manifest version matches, ignoring a leading v, gives true, and that
  // match also deletes the sibling. A missing sibling or a different version leaves everything in
  // place.
  EXPECT_EQ(previous_payload_matches_version(root, "media", "2.4.0"), false);
  write(root / "media" / "manifest.json", R"({"version":"2.4.0"})");
  EXPECT_EQ(previous_payload_matches_version(root, "media", "2.4.0"), false);  // no sibling
  write(root / "media.prev" / "manifest.json", R"({"version":"2.3.0"})");
  EXPECT_EQ(previous_payload_matches_version(root, "media", "2.5.0"), false);
  EXPECT_TRUE(fs::exists(root / "media.prev"));
  EXPECT_EQ(previous_payload_matches_version(root, "media", "v2.4.0"), true);
  EXPECT_FALSE(fs::exists(root / "media.prev"));
}

TEST_F(PluginDirs, ListsEntriesWithTheirTypes) {
  write(dir_.path() / "a.txt", "a");
  fs::create_directory(dir_.path() / "sub");
  fs::create_symlink("a.txt", dir_.path() / "link");
  // Entry types are read without following links, so "link" reports symlink even though it points
  // at a regular file.
  auto entries = list_directory_entries(dir_.path());
  ASSERT_TRUE(entries) << entries.error();
  std::map<std::string, fs::file_type> types;
  for (const DirectoryEntry& e : *entries) {
    EXPECT_EQ(e.path, dir_.path() / e.name);
    types[e.name] = e.type;
  }
  EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"a.txt", fs::file_type::regular},
                                                         {"link", fs::file_type::symlink},
                                                         {"sub", fs::file_type::directory}}));
  EXPECT_FALSE(list_directory_entries(dir_.path() / "absent"));
  // Listing a missing directory fails, while syncing it is silently ignored.
  sync_path_best_effort(dir_.path() / "absent");  // must not fail or throw
}

}  // namespace
}  // namespace zelk::plugin_packaging
