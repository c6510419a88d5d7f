/*
 * Tests reading and writing plugin metadata JSON. Writing fills in defaults, and round trips drop
 * unknown keys and accept a positional array form. Refusals give exact error texts with line and
 * column, and there is a nesting depth limit. Debug text rendering and extension manifests built
 * from metadata and a data directory are also covered. Expected outputs are compared byte for
 * byte, so key order and which fields are left out both matter.
 */
#include "zelk/plugin_api/metadata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::plugin_api {
namespace {

// Holds only the five required string fields plus an unknown key `x`; reading must accept it, and
// `x` never shows up when the record is written back.
constexpr const char* kMinimal = R"({"id":"a","name":"A","version":"1.0.0","description":"","author":"","x":1})";
// The capabilities object as written when the input gives none: all four flags false, in this
// exact key order.
constexpr const char* kFalseCaps =
    R"("capabilities":{"providesDownloads":false,"providesStreaming":false,"providesSearch":false,"providesCasting":false})";

// The required fields in written form, left unclosed so each case can append its own tail and
// closing brace.
std::string head() { return R"({"id":"a","name":"A","version":"1.0.0","description":"","author":"")"; }

TEST(PluginMetadata, MinimalRecordWritesDefaultsBack) {
  auto m = read_plugin_metadata(kMinimal);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->capabilities, PluginCapabilities{});
  EXPECT_FALSE(m->i18n);
  EXPECT_FALSE(m->extensions);
  EXPECT_FALSE(m->remote_command_proxy);
  EXPECT_TRUE(m->platforms.empty());
  // Writing fills in the default capabilities and an empty platforms list, but leaves out i18n,
  // extensions and the proxy while they are unset.
  EXPECT_EQ(write_plugin_metadata(*m), head() + "," + kFalseCaps + R"(,"platforms":[]})");
}

// Texts read and written back: the written form is what each case expects (the input itself
// when empty).
TEST(PluginMetadata, RoundTrips) {
  struct Case {
    const char* name;
    std::string input;
    std::string written;
  };
  // These are the pieces every rewritten default record shares: the capabilities come right after
  // the head, and an empty platforms list closes the record.
  const std::string caps = std::string(",") + kFalseCaps;
  const std::string tail = R"(,"platforms":[]})";
  // The proxy key is snake_case while the rest are camelCase, so `remoteCommandProxy` is dropped
  // as unknown. An empty localCommands list is written as absent, but empty extensions and an
  // empty routes list are kept. Nested records may also be given as arrays by position: extensions
  // as component slots, routes, navigation, settings, file handlers; a route as id, path,
  // exportName, exact; settings as six values starting with mode. The i32 priorities at both ends
  // of the range pass.
  const Case cases[] = {
      {"proxy with empty local commands keeps enabled alone",
       head() + R"(,"remote_command_proxy":{"enabled":true,"localCommands":[]}})",
       head() + caps + R"(,"remote_command_proxy":{"enabled":true})" + tail},
      {"camelCase proxy key is unknown", head() + R"(,"remoteCommandProxy":{"enabled":true}})", head() + caps + tail},
      {"null optionals read as none", head() + R"(,"i18n":null,"extensions":null,"remote_command_proxy":null})",
       head() + caps + tail},
      {"empty capabilities object", head() + R"(,"capabilities":{}})", head() + caps + tail},
      {"empty extensions stay an empty object", head() + R"(,"extensions":{}})",
       head() + caps + R"(,"extensions":{})" + tail},
      {"empty routes list is kept", head() + R"(,"extensions":{"routes":[]}})",
       head() + caps + R"(,"extensions":{"routes":[]})" + tail},
      {"full record in table order",
       head() +
           R"(,"capabilities":{"providesDownloads":true,"providesStreaming":false,"providesSearch":true,"providesCasting":false},)"
           R"("i18n":{"namespace":"demo","translationsPath":"tr/"},)"
           R"("extensions":{"componentSlots":[{"id":"c","slot":"player-overlay","exportName":"C","priority":-2147483648}],)"
           R"("routes":[{"id":"r","path":"/x","exportName":"R","exact":false,"layout":"fullscreen"}],)"
           R"("navigation":[{"id":"n","label":"N","labelKey":"k","path":"/n","icon":"star","position":"header","priority":2147483647,)"
           R"("children":[{"id":"m","label":"M","path":"/m","children":[{"id":"o","label":"O","path":"/o"}]}]}],)"
           R"("settings":{"mode":"schema","exportName":"S","schema":{"b":[1,2.5,"t",true,null],"a":{}},"displayName":"D","description":"E","slug":"s"},)"
           R"("fileHandlers":[{"extensions":[".mkv","__directory__"],"description":"F","command":"open","icon":"film"}]},)"
           R"("remote_command_proxy":{"enabled":false,"localCommands":["a","b"]},"platforms":["desktop","web"]})",
       ""},
      {"unknown keys at every depth are dropped",
       head() + R"(,"extensions":{"settings":{"mode":"basic","zz":[{"deep":1}]},"other":1},"i18n":{"namespace":"n","q":null}})",
       head() + caps + R"(,"i18n":{"namespace":"n"},"extensions":{"settings":{"mode":"basic"}})" + tail},
      {"schema of any shape kept verbatim", head() + R"(,"extensions":{"settings":{"mode":"schema","schema":"text"}}})",
       head() + caps + R"(,"extensions":{"settings":{"mode":"schema","schema":"text"}})" + tail},
      {"null schema is none", head() + R"(,"extensions":{"settings":{"mode":"basic","schema":null}}})",
       head() + caps + R"(,"extensions":{"settings":{"mode":"basic"}})" + tail},
      {"array form with eight values", R"(["a","A","1.0.0","","",{},null,null])", head() + caps + tail},
      {"nested records by position", head() + R"(,"extensions":[null,[["r","/r","R",true]],null,["custom","X",null,null,null,null],null]})",
       head() + caps + R"(,"extensions":{"routes":[{"id":"r","path":"/r","exportName":"R","exact":true}],"settings":{"mode":"custom","exportName":"X"}})" + tail},
      {"trailing line feed", std::string(kMinimal) + "\n", head() + caps + tail},
  };
  for (const auto& c : cases) {
    // Each input must read successfully; a failure reports the case name with the reader's own
    // error text.
    auto m = read_plugin_metadata(c.input);
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    EXPECT_EQ(write_plugin_metadata(*m), c.written.empty() ? c.input : c.written) << c.name;
    // A written record reads back to the same value.
    auto again = read_plugin_metadata(write_plugin_metadata(*m));
    ASSERT_TRUE(again) << c.name;
    // This compares values, not text, so it holds even where dropped keys or filled defaults made
    // the written text differ from the input.
    EXPECT_EQ(*again, *m) << c.name;
  }
}

TEST(PluginMetadata, Refusals) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns point at the last character read before the error. For the missing `description`, the
  // record is 47 characters long and column 47 is its closing brace. For the duplicate `id`,
  // column 14 is the closing quote of the second key. Priority 2147483648 is one past the i32
  // maximum, and 1.0 is refused for being a floating point, not for its value.
  const Case cases[] = {
      {R"({"id":"a","id":"b","name":"A","version":"1","description":"","author":""})",
       "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","name":"A","version":"1","author":""})", "missing field `description` at line 1 column 47"},
      {R"({"name":"A","version":"1","description":"","author":""})", "missing field `id` at line 1 column 55"},
      {R"({"id":null,"name":"A","version":"1","description":"","author":""})",
       "invalid type: null, expected a string at line 1 column 10"},
      {head() + R"(,"capabilities":null})", "invalid type: null, expected struct PluginCapabilities at line 1 column 87"},
      // One record, not a list: a list is read by position, its first value as `mode`.
      {head() + R"(,"extensions":{"settings":[{"mode":"basic"}]}})",
       "invalid type: map, expected a string at line 1 column 94"},
      {head() + R"(,"extensions":{"componentSlots":[{"id":"c","slot":"s","exportName":"E","priority":2147483648}]}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 159"},
      {head() + R"(,"extensions":{"componentSlots":[{"id":"c","slot":"s","exportName":"E","priority":1.0}]}})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 152"},
      {std::string(kMinimal) + " x", "trailing characters at line 1 column 76"},
      // Counted as far as the first value that may not be left off (`i18n`).
      {R"(["a","A","1.0.0","",""])", "invalid length 6, expected struct PluginMetadata with 10 elements at line 1 column 23"},
      {head() + R"(,"i18n":["n"]})", "invalid length 1, expected struct PluginI18nConfig with 2 elements at line 1 column 80"},
  };
  for (const auto& c : cases) {
    auto m = read_plugin_metadata(c.input);
    // A refusal must give no value, and the error text must match exactly, including the position.
    ASSERT_FALSE(m) << c.input;
    EXPECT_EQ(m.error(), c.error) << c.input;
  }
}

TEST(PluginMetadata, NestingLimit) {
  // Each navigation generation costs two levels (its list and its entry).
  auto nested = [](int generations) {
    std::string open, close;
    for (int i = 0; i < generations; ++i) {
      open += R"([{"id":"n","label":"L","path":"/p","children":)";
      close = "}]" + close;
    }
    // Opens the navigation list once per generation, puts an empty children list innermost, then
    // closes each entry and its list with `}]` in reverse order.
    return head() + R"(,"extensions":{"navigation":)" + open + "[]" + close + "}}";
  };
  // Levels: record 1, extensions 2, then two per generation, then the innermost list.
  EXPECT_TRUE(read_plugin_metadata(nested(62)));  // 2 + 124 + 1 = 127
  // One generation more adds two levels, so depth 127 is accepted and 129 is refused.
  auto deep = read_plugin_metadata(nested(63));   // 129
  ASSERT_FALSE(deep);
  // Only the prefix is pinned, so the rest of the message, such as any position, may vary.
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
}

// Debug text uses snake_case member names in declaration order, None or Some(...) for optionals,
// and quoted strings, unlike the camelCase JSON keys.
TEST(PluginMetadata, DebugRendering) {
  EXPECT_EQ(debug_text(PluginI18nConfig{"demo", std::nullopt}),
            R"(PluginI18nConfig { namespace: "demo", translations_path: None })");
  PluginExtensions ext;
  // A route with exact set and no layout, which shows as Some(true) and None.
  ext.routes = std::vector<RouteDeclaration>{{"r", "/r", "R", true, std::nullopt}};
  EXPECT_EQ(debug_text(ext),
            R"(PluginExtensions { component_slots: None, routes: Some([RouteDeclaration { id: "r", path: "/r", )"
            R"(export_name: "R", exact: Some(true), layout: None }]), navigation: None, settings: None, file_handlers: None })");
}

TEST(ExtensionManifest, FromMetadataAndDisk) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of a
  // std::string is passed.
  std::string pattern = (fs::temp_directory_path() / "zelk-manifest-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path base = pattern;
  auto m = read_plugin_metadata(head() + R"(,"remote_command_proxy":{"enabled":true},"platforms":["web"]})");
  ASSERT_TRUE(m);
  // The manifest spells the proxy key in camelCase and writes null for absent i18n and extensions,
  // where the metadata writer leaves them out. Platforms do not appear at all.
  const std::string common =
      R"({"id":"a","name":"A","version":"1.0.0","description":"","author":"",)" + std::string(kFalseCaps) +
      R"(,"i18n":null,"extensions":null,"remoteCommandProxy":{"enabled":true},)";

  // The script bundle does not exist yet under the data directory, so typescript is written as
  // null.
  EXPECT_EQ(write_manifest(manifest_from_metadata(*m, base)),
            common + R"("typescript":null,"nativeLib":{"enabled":true,"lib_path":null}})");

  // Creating plugins/a/typescript/dist/index.mjs under the base directory makes the entry appear,
  // written relative to the plugin directory, with bundled false.
  fs::create_directories(base / "plugins" / "a" / "typescript" / "dist");
  std::ofstream(base / "plugins" / "a" / "typescript" / "dist" / "index.mjs") << "export {}";
  auto with_entry = manifest_from_metadata(*m, base);
  EXPECT_EQ(write_manifest(with_entry),
            common + R"("typescript":{"entry":"typescript/dist/index.mjs","bundled":false},)"
                     R"("nativeLib":{"enabled":true,"lib_path":null}})");
  // A list of manifests is written as a JSON array of the single written forms.
  EXPECT_EQ(write_manifests({with_entry}), "[" + write_manifest(with_entry) + "]");

  // An unknown data directory only leaves the script entry out.
  EXPECT_FALSE(manifest_from_metadata(*m, std::unexpected(std::string("no home"))).typescript);
  // Removes the temporary directory and everything written under it.
  fs::remove_all(base);
}

}  // namespace
}  // namespace zelk::plugin_api
