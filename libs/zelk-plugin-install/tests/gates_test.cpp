/*
 * Checks the three install gates. The version gate tests a manifest's plugin API and minimum app
 * version, and the permission gate compares requests with what the plugin store already granted.
 * The last gate maps the packager's platform mismatch text into coded PlatformMismatch JSON. The
 * cases assume a host plugin API of 6 and compare the exact error values returned.
 */
#include "zelk/plugin_install/gates.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../../zelk-plugin-packaging/tests/support/package_fixture.hpp"
#include "../../zelk-plugin-store/tests/support/store_fixture.hpp"
#include "zelk/plugin_packaging/platform.hpp"

namespace zelk::plugin_install {
namespace {

namespace ie = install_error;
namespace pp = plugin_packaging;
namespace ps = plugin_store;

// Builds a manifest whose only varying fields are the two under test. The id "media-tools" and
// name "Media Tools" appear in the expected messages.
pp::PluginManifest manifest(std::optional<std::uint32_t> api, std::optional<std::string> min_app) {
  pp::PluginManifest m;
  m.id = "media-tools";
  m.name = "Media Tools";
  m.version = "1.2.0";
  m.plugin_api_version = api;
  m.min_app_version = std::move(min_app);
  return m;
}

// The API is checked first: a missing, older or newer version fails as AbiMismatch before the app
// version is read. Then a missing min_app_version fails with an empty required version, and any
// run of lower-case leading "v" is accepted. A required 1.5.3+5 is not met by a running 1.5.3, and
// a pre-release runs below its release. An upper-case V, a leading space or only two parts make
// the version unparsable, an Install error.
TEST(VersionGateTest, ChecksTheApiThenTheMinimumAppVersionInOrder) {
  struct Case {
    std::optional<std::uint32_t> api;
    std::optional<std::string> min_app;
    std::string running;
    std::optional<InstallError> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, "1.5.3",
       ie::AbiMismatch{"'Media Tools' is missing plugin_api_version — refusing to install (ABI unknown).", "media-tools",
                       std::nullopt, 6}},
      {5, "1.0.0", "1.5.3",
       ie::AbiMismatch{"'Media Tools' requires plugin API 5 — this Zelk build speaks 6. Update Zelk or install a "
                       "compatible plugin build.",
                       "media-tools", 5u, 6}},
      {7, std::nullopt, "1.5.3",
       ie::AbiMismatch{"'Media Tools' requires plugin API 7 — this Zelk build speaks 6. Update Zelk or install a "
                       "compatible plugin build.",
                       "media-tools", 7u, 6}},
      {6, std::nullopt, "1.5.3",
       ie::AppUpdateRequired{"'Media Tools' is missing min_app_version — refusing to install.", "media-tools", "",
                             "1.5.3"}},
      {6, "v1.2.0", "1.5.3", std::nullopt},
      {6, "vv1.2.0", "1.5.3", std::nullopt},
      {6, "1.5.3", "1.5.3", std::nullopt},
      {6, "1.5.3", "1.5.3+5", std::nullopt},
      {6, "1.5.3+5", "1.5.3",
       ie::AppUpdateRequired{"'Media Tools' requires Zelk 1.5.3+5 or newer — you're running 1.5.3. Update the app first.",
                             "media-tools", "1.5.3+5", "1.5.3"}},
      {6, "1.5.3", "1.5.3-beta.1",
       ie::AppUpdateRequired{
           "'Media Tools' requires Zelk 1.5.3 or newer — you're running 1.5.3-beta.1. Update the app first.",
           "media-tools", "1.5.3", "1.5.3-beta.1"}},
      {6, "2.0.0", "v1.10.0",
       ie::AppUpdateRequired{"'Media Tools' requires Zelk 2.0.0 or newer — you're running 1.10.0. Update the app first.",
                             "media-tools", "2.0.0", "1.10.0"}},
      {6, "1.9.0", "1.10.0", std::nullopt},  // numeric, not text, order
      {6, "V1.2.0", "1.5.3",
       ie::Install{"'Media Tools' declares unparsable min_app_version 'V1.2.0' — refusing to install."}},
      {6, " 1.2.0", "1.5.3",
       ie::Install{"'Media Tools' declares unparsable min_app_version ' 1.2.0' — refusing to install."}},
      {6, "1.2", "1.5.3", ie::Install{"'Media Tools' declares unparsable min_app_version '1.2' — refusing to install."}},
      {6, "1.2.0", "dev",
       ie::AppUpdateRequired{"Running Zelk version 'dev' is unparsable — refusing plugin install.", "media-tools",
                             "1.2.0", "dev"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_plugin_version_gate(manifest(c.api, c.min_app), c.running), c.expected)
        << c.min_app.value_or("-") << " / " << c.running;
  }
}

// A plugin with no store record passes. Once a record grants net and camera, the gate lists every
// requested permission not granted, case-sensitive, in request order with repeats kept.
TEST(PermissionGateTest, AsksOnlyForPermissionsTheInstalledVersionWasNotGranted) {
  ps::test::StoreFixture f;
  auto store = std::make_shared<ps::SharedPluginStore>(std::move(f.store));
  auto m = manifest(6, "1.0.0");
  m.permissions = std::vector<std::string>{"net", "fs", "Net", "fs"};
  EXPECT_EQ(check_plugin_permission_gate(*store, m), std::nullopt) << "a first install passes";

  {
    auto locked = store->lock();
    ASSERT_TRUE(locked);
    ps::ManagedPlugin p;
    p.id = "media-tools";
    p.granted_permissions = {"net", "camera"};
    (*locked)->data.plugins.emplace(p.id, p);
  }
  EXPECT_EQ(check_plugin_permission_gate(*store, m),
            InstallError(ie::PermissionApprovalRequired{{"fs", "Net", "fs"}}));
  m.permissions = std::vector<std::string>{"net"};
  EXPECT_EQ(check_plugin_permission_gate(*store, m), std::nullopt) << "all granted, the grant holds more";
  // With no permissions declared, the gate asks for nothing.
  m.permissions.reset();
  EXPECT_EQ(check_plugin_permission_gate(*store, m), std::nullopt);

  // Throwing while the lock guard is held poisons the store lock. The gate then reports Unknown
  // carrying the lock error text.
  try {
    auto guard = store->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(check_plugin_permission_gate(*store, m),
            InstallError(ie::Unknown{"registry lock: poisoned lock: another task failed inside"}));
}

// Only the whole packager message maps to JSON, with both platforms taken from its quotes. Any
// other text, including one with a trailing period, a truncated message or the empty text, comes
// back unchanged.
TEST(PlatformGateTest, OnlyTheExactPlatformTextBecomesAPlatformMismatch) {
  const std::string text = "Platform mismatch: Package is for 'windows-x64' but current platform is 'linux-x64'";
  EXPECT_EQ(map_platform_mismatch_text(text),
            R"({"code":"platform-mismatch","message":")" + text +
                R"(","plugin_platform":"windows-x64","host_platform":"linux-x64"})");
  for (const std::string& other : {text + ".", std::string("Missing manifest.json in .zpk package"),
                                  std::string("Platform mismatch: Package is for 'windows-x64'"), std::string("")}) {
    EXPECT_EQ(map_platform_mismatch_text(other), other);
  }

  // A real package built for windows-x64 fails extraction, and the coded error's host_platform
  // equals the running platform's identifier.
  auto dir = testing::TempDir::create().value();
  const auto package = dir.path() / "wrong.zpk";
  ASSERT_TRUE(pp::testing::write_zip(
      package, {pp::testing::stored("manifest.json", pp::testing::manifest_text("media-tools", "windows-x64")),
                pp::testing::stored("lib/libmedia.so", pp::testing::kLibraryBytes)}));
  auto extracted = map_platform_mismatch(package, dir.path());
  ASSERT_FALSE(extracted);
  EXPECT_EQ(nlohmann::ordered_json::parse(extracted.error())["host_platform"], pp::get_platform_info().identifier);
}

}  // namespace
}  // namespace zelk::plugin_install
