/*
 * Checks how install errors are written and classified. It covers each variant's compact JSON,
 * with the code first and null for absent optional members, and its display text. It also covers
 * the plugin id taken from free error text and how library load errors map to restart, install or
 * pass-through errors. The load-error cases compare the marketplace classification with the text
 * the file install writes, so the two paths agree on every case.
 */
#include "zelk/plugin_install/errors.hpp"

#include <gtest/gtest.h>

namespace zelk::plugin_install {
namespace {

namespace ie = install_error;
using Json = nlohmann::ordered_json;

// Members follow the variant's own order with code first. Cancelled writes only its code, and an
// empty permission list still writes []. The display text starts with a readable code name and
// shows permissions in bracketed, quoted form.
TEST(InstallErrorTest, EachVariantWritesCodeFirstWithNullsAndShowsItsText) {
  struct Case {
    InstallError error;
    const char* json;
    const char* display;
  };
  const std::vector<Case> cases{
      {ie::Network{"down"}, R"({"code":"network","message":"down"})", "network: down"},
      {ie::Http{404, "Not Found"}, R"({"code":"http","status":404,"message":"Not Found"})", "http 404: Not Found"},
      {ie::Disk{"full"}, R"({"code":"disk","message":"full"})", "disk: full"},
      {ie::Install{"bad"}, R"({"code":"install","message":"bad"})", "install: bad"},
      {ie::Signature{"s"}, R"({"code":"signature","message":"s"})", "signature: s"},
      {ie::Cancelled{}, R"({"code":"cancelled"})", "cancelled"},
      {ie::Unsupported{"u"}, R"({"code":"unsupported","message":"u"})", "unsupported: u"},
      {ie::Unknown{"?"}, R"({"code":"unknown","message":"?"})", "unknown: ?"},
      {ie::PermissionApprovalRequired{{"net", "fs \"x\""}},
       R"({"code":"permission-approval-required","new_permissions":["net","fs \"x\""]})",
       R"(permission approval required: ["net", "fs \"x\""])"},
      {ie::PermissionApprovalRequired{}, R"({"code":"permission-approval-required","new_permissions":[]})",
       "permission approval required: []"},
      {ie::AppUpdateRequired{"m", "p", "2.0.0", "1.5.3"},
       R"({"code":"app-update-required","message":"m","plugin_id":"p","required_app_version":"2.0.0","running_app_version":"1.5.3"})",
       "app update required: m"},
      {ie::AbiMismatch{"m", "p", std::nullopt, 6},
       R"({"code":"abi-mismatch","message":"m","plugin_id":"p","plugin_api_version":null,"host_plugin_api_version":6})",
       "abi mismatch: m"},
      {ie::PlatformMismatch{"m", "windows-x64", "linux-x64"},
       R"({"code":"platform-mismatch","message":"m","plugin_platform":"windows-x64","host_platform":"linux-x64"})",
       "platform mismatch: m"},
      {ie::RestartRequired{"m", std::nullopt, std::nullopt, std::nullopt},
       R"({"code":"restart-required","message":"m","plugin_id":null,"plugin_api_version":null,"host_plugin_api_version":null})",
       "restart required: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_error_to_text(c.error), c.json);
    EXPECT_EQ(display_text(c.error), c.display);
  }
  // Not UTF-8: the display text stands in.
  EXPECT_EQ(install_error_to_text(ie::Disk{"\xff"}), "disk: \xff");
}

// The first recognised pattern that yields a quoted id wins. A quoted text containing a space is
// rejected and the search moves on to a later pattern. Matching is case-sensitive, and an empty
// quote gives none.
TEST(InstallErrorTest, PluginIdsComeFromTheFirstPairThatGivesOne) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"load_plugin_from_library failed for 'a-b': boom", "a-b"},
      {"Plugin 'p' library was parked", "p"},
      {"Plugin 'p' \xE2\x80\x94 removed", "p"},
      {"Plugin 'p' requires a restart before use", "p"},
      {"Plugin 'p' is quarantined", "p"},
      {"Failed to install 'p' v1 on disk: x", "p"},
      {"Plugin 'two words' library, Failed to install 'q'", "q"},  // a space rejects that pair
      {"plugin 'p' library", std::nullopt},                       // case-sensitive
      {"Plugin '' library", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(plugin_id_from_error_text(text), id) << text;
}

// API version mismatches become RestartRequired, with the host and plugin numbers parsed leniently
// (extra spaces, a plus sign, trailing letters). A number too big for 32 bits falls to Install,
// and restart or parked wording in any letter case gives RestartRequired with the numbers absent.
TEST(InstallErrorTest, LoadErrorsClassifyIntoRestartInstallOrUnknown) {
  using R = ie::RestartRequired;
  struct Case {
    std::string text;
    InstallError marketplace;  // install_error_from_load_error
  };
  // The plugin id comes from the load_plugin_from_library prefix, and host 6 and plugin 5 fill the
  // last two members.
  const std::string mismatch = "load_plugin_from_library failed for 'p': Plugin API version mismatch: host expects 6, plugin has 5";
  // For coded JSON objects, a pending-restart reason gives RestartRequired. The message is the
  // message member, or the whole text when there is none, and a pluginId member wins over an id in
  // the message. Other coded objects stay Unknown holding the text, and an empty code is not
  // coded, so it becomes Install.
  const std::vector<Case> cases{
      {mismatch, R{mismatch, "p", 5u, 6u}},
      {"Plugin API version mismatch: host expects  +6 , plugin has 5x", R{"Plugin API version mismatch: host expects  +6 , plugin has 5x", std::nullopt, 5u, 6u}},
      {"Plugin API version mismatch: host expects six, plugin has 5 (Restart Required)",
       R{"Plugin API version mismatch: host expects six, plugin has 5 (Restart Required)", std::nullopt, std::nullopt,
         std::nullopt}},
      {"Plugin API version mismatch: host expects 6, plugin has 99999999999", ie::Install{"Plugin API version mismatch: host expects 6, plugin has 99999999999"}},
      {"Plugin 'p' library is parked; RESTART required", R{"Plugin 'p' library is parked; RESTART required", "p", std::nullopt, std::nullopt}},
      {"please restart the app", R{"please restart the app", std::nullopt, std::nullopt, std::nullopt}},
      {"par\xE2\x84\xAA" "ed", R{"par\xE2\x84\xAA" "ed", std::nullopt, std::nullopt, std::nullopt}},
      {"disk went away", ie::Install{"disk went away"}},
      {"", ie::Install{""}},
      {R"(  {"code":"blocked","reason":"pending-restart","message":"Plugin 'p' requires a restart before use"})",
       R{"Plugin 'p' requires a restart before use", "p", std::nullopt, std::nullopt}},
      {R"({"code":"blocked","pluginId":"q","message":"Plugin 'p' requires a restart"})",
       R{"Plugin 'p' requires a restart", "q", std::nullopt, std::nullopt}},
      {R"({"code":"blocked","reason":"pending-restart"})",
       R{R"({"code":"blocked","reason":"pending-restart"})", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"code":"blocked","reason":"quarantined","message":"requires a restart"})",
       ie::Unknown{R"({"code":"blocked","reason":"quarantined","message":"requires a restart"})"}},
      {R"({"code":"blocked","message":"no"})", ie::Unknown{R"({"code":"blocked","message":"no"})"}},
      {R"({"code":""})", ie::Install{R"({"code":""})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_error_from_load_error(c.text), c.marketplace) << c.text;
    // The file install passes coded JSON through and writes everything else.
    const bool passes_through = std::holds_alternative<ie::Unknown>(c.marketplace);
    EXPECT_EQ(load_error_to_install_text(c.text), passes_through ? c.text : install_error_to_text(c.marketplace))
        << c.text;
  }
  // Coded means a JSON object, after any leading whitespace, whose code member is a string. An
  // array or a numeric code does not count.
  EXPECT_TRUE(is_coded_error_json(" \n{\"code\":\"x\"}"));
  EXPECT_FALSE(is_coded_error_json("[{\"code\":\"x\"}]"));
  EXPECT_FALSE(is_coded_error_json("{\"code\":1}"));
}

}  // namespace
}  // namespace zelk::plugin_install
