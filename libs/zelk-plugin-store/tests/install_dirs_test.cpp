/*
 * Tests one plugin's directory layout on disk. install_staged_plugin takes a payload extracted
 * elsewhere and publishes it at "<root>/<id>" by way of the sibling directories "<id>.next" and
 * "<id>.prev". It keeps exactly one earlier payload in ".previous" and carries over files the
 * plugin wrote while it ran. rollback_plugin_payload swaps ".previous" back in.
 * recover_interrupted_plugin_swap finishes or undoes whatever a crash between those renames left
 * behind. Each test builds its own temporary tree and usually compares the full file set
 * afterwards.
 */
#include "zelk/plugin_store/install_dirs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/store_fixture.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_store {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> content

using test::read;
using test::write;

// Every regular file under `dir`, by relative path.
Files tree(const fs::path& dir) {
  Files out;
  // A missing directory gives an empty map, so the "nothing at all" repair case can compare equal.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read(e.path());
  return out;
}

// live, next and prev are the three names a swap moves payloads between. All sit directly under
// root.
struct Fixture {
  testing::TempDir dir = testing::TempDir::create().value();
  fs::path root = dir.path() / "plugins";
  fs::path live = root / "demo";
  fs::path next = root / "demo.next";
  fs::path prev = root / "demo.prev";
  // Each package bumps this counter for a distinct version and its own "extract-N" directory, so
  // repeated installs in one test never share extracted files.
  int packages = 0;

  // binary_path points at the named file even when it was not written, which is how the refusal
  // cases produce a missing or escaping binary.
  plugin_packaging::ExtractedPackage package(const Files& files, std::string binary = "plugin.so", std::string id = "demo") {
    plugin_packaging::ExtractedPackage pkg;
    pkg.manifest.id = std::move(id);
    pkg.manifest.name = "Demo";
    pkg.manifest.version = std::to_string(++packages) + ".0.0";
    pkg.manifest.platform = "linux-x64";
    pkg.manifest.binary.name = binary;
    pkg.extract_dir = dir.path() / ("extract-" + std::to_string(packages));
    for (const auto& [name, content] : files) write(pkg.extract_dir / name, content);
    pkg.binary_path = pkg.extract_dir / binary;
    return pkg;
  }

  std::expected<fs::path, std::string> install(const Files& files, std::string binary = "plugin.so") {
    return install_staged_plugin(package(files, std::move(binary)), root);
  }

  // After any completed operation, neither sibling nor a staging directory may remain.
  void expect_no_siblings() const {
    EXPECT_FALSE(fs::exists(next));
    EXPECT_FALSE(fs::exists(prev));
    EXPECT_FALSE(fs::exists(live / ".staging"));
  }
};

// The declared binary "bin/libdemo.so" ends up as the canonical top-level plugin.so and is gone
// from bin/. The entries file records the payload's top-level names, sorted, including plugin.so.
TEST(InstallDirs, FirstInstallNamesTheLibraryAndListsTheEntries) {
  Fixture f;
  auto live = f.install({{"bin/libdemo.so", "v1"}, {"manifest.json", "{}"}, {"assets/a.txt", "a"}}, "bin/libdemo.so");
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_EQ(*live, f.live);
  EXPECT_EQ(read(f.live / "plugin.so"), "v1");
  EXPECT_FALSE(fs::exists(f.live / "bin" / "libdemo.so"));
  // Only top-level names are listed: "assets" and "bin" stand for everything beneath them.
  EXPECT_EQ(read(f.live / ".package-entries"), R"(["assets","bin","manifest.json","plugin.so"])");
  EXPECT_FALSE(has_previous_payload(f.live));
  EXPECT_FALSE(fs::exists(f.live / ".previous"));
  f.expect_no_siblings();
}

TEST(InstallDirs, ReplacementKeepsOnePreviousAndCarriesRunTimeFiles) {
  Fixture f;
  ASSERT_TRUE(f.install(
      {{"plugin.so", "v1"}, {"manifest.json", "{\"binary\": {\"name\": \"old-lib.so\"}}"}, {"shipped.txt", "1"}}));
  // Made by the plugin while it ran.
  write(f.live / "settings.json", "mine");
  write(f.live / "cache" / "c.bin", "cached");
  write(f.live / "libstale.so", "leftover");
  write(f.live / "helper.so", "kept");
  // The old manifest names this file as its binary, so the installer has to read the live manifest
  // to know to drop it.
  write(f.live / "old-lib.so", "declared by the old manifest");
  write(f.live / "ships-again.txt", "old run-time copy");

  auto second = f.install({{"plugin.so", "v2"}, {"manifest.json", "{}"}, {"ships-again.txt", "new"}});
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto files = tree(f.live);
  EXPECT_EQ(files.at("plugin.so"), "v2");
  EXPECT_EQ(files.at("manifest.json"), "{}");
  EXPECT_EQ(files.at("settings.json"), "mine");
  EXPECT_EQ(files.at("cache/c.bin"), "cached");
  EXPECT_EQ(files.at("helper.so"), "kept") << "a carried library without the lib prefix stays";
  EXPECT_EQ(files.at("ships-again.txt"), "new") << "the package's own file wins";
  EXPECT_FALSE(files.contains("libstale.so"));
  EXPECT_FALSE(files.contains("shipped.txt")) << "listed in the old .package-entries";
  EXPECT_FALSE(files.contains("old-lib.so")) << "the old manifest's binary";
  EXPECT_EQ(files.at(".previous/plugin.so"), "v1");
  EXPECT_EQ(files.at(".previous/settings.json"), "mine") << "the old payload stays complete";
  EXPECT_TRUE(has_previous_payload(f.live));
  f.expect_no_siblings();

  // A third install replaces .previous with v2 and does not nest the older one, so only a single
  // step back is ever kept.
  ASSERT_TRUE(f.install({{"plugin.so", "v3"}}));
  EXPECT_EQ(read(f.live / ".previous" / "plugin.so"), "v2");
  EXPECT_FALSE(fs::exists(f.live / ".previous" / ".previous")) << "only one earlier version";
}

// Refused: a payload with two .so files, a declared binary that does not exist, and a binary path
// that climbs out of the extract directory with "..". The last two share one error text.
TEST(InstallDirs, Refusals) {
  struct Case {
    const char* name;
    Files files;
    std::string binary;
    std::string error;
  };
  const Case cases[] = {
      {"two libraries",
       {{"plugin.so", "x"}, {"other.so", "y"}},
       "plugin.so",
       "Multiple so libraries in plugin bundle — expected single canonical plugin.so"},
      {"no library", {{"readme", "x"}}, "missing.so", "Canonical binary plugin.so not found after install"},
      {"binary escaping the payload",
       {{"readme", "x"}},
       "../plugin.so",
       "Canonical binary plugin.so not found after install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto r = f.install(c.files, c.binary);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  Fixture f;
  // The id is checked before anything is created, so the plugins root never appears. The recovery
  // entry point checks ids the same way and rejects "Bad".
  auto bad_id = install_staged_plugin(f.package({{"plugin.so", "x"}}, "plugin.so", "../escape"), f.root);
  EXPECT_EQ(bad_id.error(), "Invalid plugin id: '../escape'");
  EXPECT_FALSE(fs::exists(f.root));
  EXPECT_EQ(recover_interrupted_plugin_swap(f.root, "Bad").error(), "Invalid plugin id: 'Bad'");
}

// Rollback needs a previous payload. After it restores v1, no marker or prev sibling remains and
// .previous is used up, so a second rollback fails. A .staging directory inside the live payload
// moves across to the restored one.
TEST(InstallDirs, RollbackRestoresThePreviousPayloadOnce) {
  Fixture f;
  ASSERT_TRUE(f.install({{"plugin.so", "v1"}}));
  EXPECT_EQ(rollback_plugin_payload(f.live).error(), "No previous version available to roll back to");
  ASSERT_TRUE(f.install({{"plugin.so", "v2"}}));
  write(f.live / ".staging" / "partial", "p");

  ASSERT_TRUE(rollback_plugin_payload(f.live));
  EXPECT_EQ(read(f.live / "plugin.so"), "v1");
  EXPECT_FALSE(fs::exists(f.live / ".rollback-discard"));
  EXPECT_EQ(read(f.live / ".staging" / "partial"), "p") << "an install in progress is kept";
  EXPECT_FALSE(fs::exists(f.prev));
  EXPECT_EQ(rollback_plugin_payload(f.live).error(), "No previous version available to roll back to");
}

// Neither an empty .previous directory nor a .previous that is a plain file counts as a previous
// payload.
TEST(InstallDirs, EmptyPreviousIsNoPayload) {
  Fixture f;
  fs::create_directories(f.live / ".previous");
  EXPECT_FALSE(has_previous_payload(f.live));
  EXPECT_EQ(rollback_plugin_payload(f.live).error(), "No previous version available to roll back to");
  fs::remove_all(f.live / ".previous");
  write(f.live / ".previous", "a file");
  EXPECT_FALSE(has_previous_payload(f.live));
  EXPECT_EQ(rollback_plugin_payload(f.live).error(), "No previous version available to roll back to");
}

// Each crash point of a swap or a rollback, built by hand; the repair reaches
// the stated state, and a second repair changes nothing.
TEST(InstallDirs, RepairOfEveryCrashPoint) {
  // before is the tree a crash left, and after is the tree the repair must produce. Paths are
  // relative to the plugins root.
  struct Case {
    const char* name;
    Files before;  // paths relative to the plugins directory
    Files after;
  };
  // next with a live old payload but no prev means publishing never began, so next is discarded.
  // next plus prev with no live means the old payload was archived, so next is published and prev
  // nested as .previous. Without the .rollback-discard marker, a prev beside a live payload is
  // nested as .previous, unless a .previous already exists, in which case prev is dropped. With
  // the marker, prev is thrown away after its .previous, if still present, becomes live. A lone
  // prev becomes live again.
  const Case cases[] = {
      {"during staging",
       {{"demo/plugin.so", "old"}, {"demo/.staging/plugin.so", "half"}},
       {{"demo/plugin.so", "old"}, {"demo/.staging/plugin.so", "half"}}},
      {"lifted", {{"demo/plugin.so", "old"}, {"demo.next/plugin.so", "new"}}, {{"demo/plugin.so", "old"}}},
      {"archived",
       {{"demo.next/plugin.so", "new"}, {"demo.prev/plugin.so", "old"}},
       {{"demo/plugin.so", "new"}, {"demo/.previous/plugin.so", "old"}}},
      {"published",
       {{"demo/plugin.so", "new"}, {"demo.prev/plugin.so", "old"}},
       {{"demo/plugin.so", "new"}, {"demo/.previous/plugin.so", "old"}}},
      {"published with a previous already nested",
       {{"demo/plugin.so", "new"}, {"demo/.previous/plugin.so", "older"}, {"demo.prev/plugin.so", "old"}},
       {{"demo/plugin.so", "new"}, {"demo/.previous/plugin.so", "older"}}},
      {"rollback marked",
       {{"demo/plugin.so", "bad"}, {"demo/.rollback-discard", ""}, {"demo/.previous/plugin.so", "good"}},
       {{"demo/plugin.so", "bad"}, {"demo/.rollback-discard", ""}, {"demo/.previous/plugin.so", "good"}}},
      {"rollback archived",
       {{"demo.prev/plugin.so", "bad"}, {"demo.prev/.rollback-discard", ""}, {"demo.prev/.previous/plugin.so", "good"}},
       {{"demo/plugin.so", "good"}}},
      {"rollback restored",
       {{"demo/plugin.so", "good"}, {"demo.prev/plugin.so", "bad"}, {"demo.prev/.rollback-discard", ""}},
       {{"demo/plugin.so", "good"}}},
      {"only prev left", {{"demo.prev/plugin.so", "old"}}, {{"demo/plugin.so", "old"}}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::create_directories(f.root);
    for (const auto& [name, content] : c.before) write(f.root / name, content);
    // Repair must reach the stated tree, and a second run must change nothing: a crash during
    // repair itself is handled by simply repairing again.
    ASSERT_TRUE(recover_interrupted_plugin_swap(f.root, "demo"));
    EXPECT_EQ(tree(f.root), c.after);
    EXPECT_FALSE(fs::exists(f.next));
    EXPECT_FALSE(fs::exists(f.prev));
    ASSERT_TRUE(recover_interrupted_plugin_swap(f.root, "demo"));
    EXPECT_EQ(tree(f.root), c.after);
  }
}

// The leftovers are in the archived state. Repair first publishes "new" with "old" nested, then
// the install moves "new" into .previous and drops "old".
TEST(InstallDirs, InstallAfterAnInterruptedSwapRepairsFirst) {
  Fixture f;
  write(f.next / "plugin.so", "new");
  write(f.prev / "plugin.so", "old");
  ASSERT_TRUE(f.install({{"plugin.so", "newest"}}));
  const auto files = tree(f.root);
  EXPECT_EQ(files.at("demo/plugin.so"), "newest");
  EXPECT_EQ(files.at("demo/.previous/plugin.so"), "new");
  f.expect_no_siblings();
}

// Siblings are the live name plus ".next" or ".prev" in the same parent. copy_dir_recursive
// creates missing parents of the destination and fails on a missing source. remove_path removes a
// directory tree or a single file and fails on a missing path.
TEST(InstallDirs, SmallFileOperations) {
  Fixture f;
  EXPECT_EQ(swap_sibling_path(f.live, SwapSibling::Next), f.next);
  EXPECT_EQ(swap_sibling_path(f.live, SwapSibling::Prev), f.prev);

  write(f.dir.path() / "src" / "a" / "b.txt", "b");
  write(f.dir.path() / "src" / "c.txt", "c");
  ASSERT_TRUE(copy_dir_recursive(f.dir.path() / "src", f.dir.path() / "deep" / "dst"));
  EXPECT_EQ(tree(f.dir.path() / "deep" / "dst"), (Files{{"a/b.txt", "b"}, {"c.txt", "c"}}));
  EXPECT_FALSE(copy_dir_recursive(f.dir.path() / "missing", f.dir.path() / "x"));

  ASSERT_TRUE(remove_path(f.dir.path() / "deep"));
  ASSERT_TRUE(remove_path(f.dir.path() / "src" / "c.txt"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "deep"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "src" / "c.txt"));
  EXPECT_FALSE(remove_path(f.dir.path() / "missing"));
}

}  // namespace
}  // namespace zelk::plugin_store
