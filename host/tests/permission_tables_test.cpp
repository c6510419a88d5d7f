/*
 * Checks the generated permission tables: the per-plugin ACL manifests, the main window's resolved
 * capability, and the runtime authority built from them. The tests pin the keys, command counts,
 * default set sizes, scopes and key order. They also resolve named sets and permissions through
 * resolve_permission and confirm that each build function returns an equal table on every call.
 * The last test starts a RuntimeAuthority with no local origins and checks which combinations of
 * command, window and page URL are refused with the ACL text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/generated_context.hpp"

namespace zelk::host {
namespace {

using nlohmann::ordered_json;
using shell::acl::resolve_permission;
using Texts = std::vector<std::string>;

// Flattens a resolved reference into "plugin|command" texts. value() throws when the reference
// does not resolve, so it is only used with references expected to exist.
std::set<std::string> allowed_by(const shell::acl::AclManifests& m, std::string_view ref) {
  std::set<std::string> out;
  const auto resolved = resolve_permission(m, ref).value();
  for (const auto& p : resolved)
    for (const auto& c : p.allowed_commands) out.insert(p.plugin + "|" + c);
  return out;
}

TEST(PermissionManifests, KeysCountsAndSets) {
  const auto m = build_acl_manifests();
  Texts keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // Keys come out in the map's iteration order, and the expected list is in byte order, so the
  // order is checked as well as the set.
  EXPECT_EQ(keys, (Texts{"auth", "auth-session", "core", "core:app", "core:event", "core:image", "core:menu",
                         "core:path", "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
                         "dialog", "global-shortcut", "http", "ios-navigation", "log", "native-player",
                         "native-render", "oauth", "opener", "playback-immersive", "playback-queue", "process",
                         "store", "updater"}));

  struct Row {
    const char* key;
    std::size_t commands;
    int default_members;  // -1: no default set
    std::size_t permissions, sets;
  };
  // Each row gives the command count, the default set's size (or -1), then the counts of
  // permissions and sets. For example, core has no commands of its own but a default set of nine
  // members.
  const Row rows[] = {
      {"auth", 5, 5, 0, 0},        {"auth-session", 1, 1, 0, 0},   {"core", 0, 9, 0, 0},
      {"core:app", 15, 8, 0, 0},   {"core:event", 4, 4, 0, 0},     {"core:image", 5, 5, 0, 0},
      {"core:menu", 22, 22, 0, 0}, {"core:path", 8, 8, 0, 0},      {"core:resources", 1, 1, 0, 0},
      {"core:tray", 12, 12, 0, 0}, {"core:webview", 18, 4, 0, 0},  {"core:window", 78, 28, 0, 0},
      {"deep-link", 4, 1, 0, 0},   {"dialog", 3, 3, 4, 0},         {"global-shortcut", 4, 0, 0, 0},
      {"http", 5, 5, 0, 0},        {"ios-navigation", 0, -1, 0, 0}, {"log", 1, 1, 0, 0},
      {"native-player", 25, 23, 0, 1}, {"native-render", 26, 26, 0, 0}, {"oauth", 2, -1, 0, 0},
      {"opener", 3, 3, 1, 0},      {"playback-immersive", 4, 4, 0, 0}, {"playback-queue", 3, 3, 0, 0},
      {"process", 2, 2, 0, 0},     {"store", 14, 14, 0, 0},        {"updater", 4, 4, 0, 0},
  };
  // Summed over all 27 rows and checked against 269 commands and 196 default members below.
  std::size_t commands = 0, members = 0;
  for (const auto& r : rows) {
    const auto& man = m.at(r.key);
    EXPECT_EQ(man.plugin_commands.size(), r.commands) << r.key;
    EXPECT_TRUE(std::ranges::is_sorted(man.plugin_commands)) << r.key;
    if (r.default_members < 0) {
      EXPECT_FALSE(man.default_permission) << r.key;
    } else {
      ASSERT_TRUE(man.default_permission) << r.key;
      EXPECT_EQ(man.default_permission->permissions.size(), static_cast<std::size_t>(r.default_members)) << r.key;
      // A default set's description is an empty text, whereas a permission's is absent; both cases
      // are checked.
      EXPECT_EQ(man.default_permission->identifier, "default");
      EXPECT_EQ(man.default_permission->description, "") << "a set's description is an empty text";
      members += man.default_permission->permissions.size();
    }
    EXPECT_EQ(man.permissions.size(), r.permissions) << r.key;
    EXPECT_EQ(man.permission_sets.size(), r.sets) << r.key;
    EXPECT_FALSE(man.global_scope_schema) << r.key;
    commands += man.plugin_commands.size();
  }
  EXPECT_EQ(commands, 269u);
  EXPECT_EQ(members, 196u);

  for (const auto& [id, p] : m.at("dialog").permissions) {
    EXPECT_FALSE(p.description) << "a permission's description is absent";
    EXPECT_FALSE(p.denied_scopes || p.platforms || p.version) << id;
  }
  // deny-confirm denies the message command, which matches allow-confirm below resolving to
  // dialog|message.
  EXPECT_EQ(m.at("dialog").permissions.at("deny-confirm").denied_commands, Texts{"message"});
  EXPECT_EQ(m.at("opener").permissions.at("allow-default-urls").allowed_scopes,
            (std::vector<ordered_json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                       {{"url", "https://*"}}}));
}

TEST(PermissionManifests, NamedSetsAndPermissionsResolve) {
  const auto m = build_acl_manifests();

  // core:default expands into the nine core modules' defaults. Each per-module count equals that
  // module's default size above, and 8+4+28+4+8+5+1+22+12 is 92.
  const auto core = allowed_by(m, "core:default");
  EXPECT_EQ(core.size(), 92u);
  std::map<std::string, int> per_module;
  for (const auto& c : core) ++per_module[c.substr(0, c.find('|'))];
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"core:path", 8}, {"core:event", 4}, {"core:window", 28},
                                                    {"core:webview", 4}, {"core:app", 8}, {"core:image", 5},
                                                    {"core:resources", 1}, {"core:menu", 22}, {"core:tray", 12}}));

  const auto player = allowed_by(m, "native-player:default");
  EXPECT_EQ(player.size(), 23u);
  // The two diagnostic commands are left out of the default and form their own set, which is why
  // 25 commands give 23 default members.
  EXPECT_FALSE(player.contains("native-player|native_player_debug_compositor"));
  EXPECT_FALSE(player.contains("native-player|native_player_set_diagnostics"));
  EXPECT_EQ(allowed_by(m, "native-player:diagnostics"),
            (std::set<std::string>{"native-player|native_player_debug_compositor",
                                   "native-player|native_player_set_diagnostics"}));

  EXPECT_EQ(allowed_by(m, "opener:default"),
            (std::set<std::string>{"opener|open_url", "opener|reveal_item_in_dir"}));
  // A permission made only of URL scopes, and a default with no members, both resolve to an empty
  // command set rather than failing.
  EXPECT_TRUE(allowed_by(m, "opener:allow-default-urls").empty());
  EXPECT_TRUE(allowed_by(m, "global-shortcut:default").empty());
  EXPECT_EQ(allowed_by(m, "oauth:allow-start"), std::set<std::string>{"oauth|start"});
  EXPECT_EQ(allowed_by(m, "oauth:allow-cancel"), std::set<std::string>{"oauth|cancel"});
  EXPECT_EQ(allowed_by(m, "dialog:allow-confirm"), std::set<std::string>{"dialog|message"});

  // None of these names is among the explicit permissions counted above, yet each one resolves.
  for (const char* implied : {"core:window:allow-set-fullscreen", "core:window:deny-close", "opener:allow-open-path",
                              "deep-link:allow-register", "global-shortcut:allow-unregister-all",
                              "core:app:allow-shell-version"})
    EXPECT_TRUE(resolve_permission(m, implied)) << implied;
  // oauth and ios-navigation have no default set, and these two native-render names do not resolve
  // even though native-render has 26 commands.
  for (const char* nothing : {"oauth:default", "ios-navigation:default",
                              "native-render:allow-native-render-dump-gpu-policy",
                              "native-render:allow-native-render-get-surface-ready"})
    EXPECT_FALSE(resolve_permission(m, nothing)) << nothing;

  EXPECT_EQ(build_acl_manifests(), m) << "every call builds an equal, separate table";
}

TEST(MainWindowCapability, AccessTableKeysEntriesAndScopes) {
  const auto t = build_resolved_capability();
  std::size_t entries = 0, scoped = 0;
  Texts doubled;
  // Each key maps to a list of entries; keys with exactly two entries are collected for
  // comparison.
  for (const auto& [key, list] : t.granted) {
    entries += list.size();
    if (list.size() == 2) doubled.push_back(key);
    for (const auto& e : list) {
      scoped += e.scope_number.has_value();
      EXPECT_EQ(e.window_patterns.size(), 1u);
      EXPECT_EQ(e.window_patterns.at(0).text(), "main");
      EXPECT_TRUE(e.webview_patterns.empty());
      // Every entry is bound to window main only, with no webview patterns and a local origin
      // rule.
      EXPECT_TRUE(e.origin_rule.local);
    }
  }
  // 182 keys hold 187 entries, the difference being the five keys that have two entries each.
  EXPECT_EQ(t.granted.size(), 182u);
  EXPECT_EQ(entries, 187u);
  EXPECT_EQ(scoped, 7u);
  EXPECT_EQ(doubled, (Texts{"plugin:dialog|open", "plugin:event|emit", "plugin:event|listen", "plugin:opener|open_url",
                            "plugin:window|is_fullscreen"}));
  const auto& open_url = t.granted.at("plugin:opener|open_url");
  EXPECT_EQ(open_url[0].scope_number, std::nullopt);
  EXPECT_EQ(open_url[1].scope_number, 2u);
  // auth-session sorts before auth| because '-' (0x2D) is below '|' (0x7C).
  EXPECT_LT(std::distance(t.granted.begin(), t.granted.find("plugin:auth-session|start")),
            std::distance(t.granted.begin(), t.granted.find("plugin:auth|cancel_embedded")))
      << "keys sort by their bytes";

  std::map<std::string, int> per_plugin;
  // substr(7, ...) drops the seven-character "plugin:" prefix and keeps the name up to '|'.
  for (const auto& [key, list] : t.granted) ++per_plugin[key.substr(7, key.find('|') - 7)];
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{
                            {"app", 8},     {"auth", 5},          {"auth-session", 1},  {"deep-link", 1},
                            {"dialog", 3},  {"event", 4},          {"http", 5},          {"log", 1},
                            {"menu", 22},   {"native-player", 25}, {"native-render", 26}, {"oauth", 2},
                            {"opener", 3},  {"path", 8},           {"playback-queue", 3}, {"process", 1},
                            {"resources", 1}, {"store", 14},       {"tray", 12},         {"updater", 4},
                            {"webview", 4}, {"window", 29}}));

  // The gate test below relies on these absences to refuse commands such as set_title and
  // native_render_get_surface_ready.
  for (const char* absent : {"plugin:image|new", "plugin:process|exit", "plugin:window|set_title",
                             "plugin:native-render|native_render_get_surface_ready",
                             "plugin:native-render|native_render_dump_gpu_policy", "invoke_plugin_command",
                             "plugin:deep-link|register", "plugin:global-shortcut|register"})
    EXPECT_FALSE(t.granted.contains(absent)) << absent;
  EXPECT_TRUE(t.granted.contains("plugin:window|set_fullscreen"));

  // Each http command has its own scope number, from 3 to 7. Every one of those scopes allows the
  // same two host patterns with an empty second list.
  const std::map<std::string, std::uint64_t> http = {{"fetch", 3}, {"fetch_cancel", 4}, {"fetch_send", 5},
                                                     {"fetch_read_body", 6}, {"fetch_cancel_body", 7}};
  const std::vector<ordered_json> hosts{{{"url", "https://auth.zelk.app/*"}}, {{"url", "https://api.zelk.app/*"}}};
  for (const auto& [command, number] : http) {
    EXPECT_EQ(t.granted.at("plugin:http|" + command).at(0).scope_number, number) << command;
    EXPECT_EQ(t.scopes.at(number), (shell::acl::ScopeRule{hosts, {}})) << command;
  }
  EXPECT_EQ(t.granted.at("plugin:opener|open_path").at(0).scope_number, 1u);
  EXPECT_EQ(t.scopes.at(1).allow, (std::vector<ordered_json>{{{"app", "vlc"}, {"path", "$DOWNLOAD/**"}},
                                                             {{"app", "vlc"}, {"path", "$HOME/**"}}}));
  EXPECT_EQ(t.scopes.at(2).allow,
            (std::vector<ordered_json>{{{"url", "https://*"}}, {{"url", "http://*"}}, {{"url", "zelk.qorvi://*"}},
                                       {{"url", "zelk.standalone://*"}}}));
  // Seven scopes in all: 1 for open_path, 2 for open_url, and 3 to 7 for http.
  EXPECT_EQ(t.scopes.size(), 7u);
  EXPECT_TRUE(t.refused.empty());
  EXPECT_TRUE(t.plugin_scopes.empty());
  EXPECT_FALSE(t.checks_app_commands);
  EXPECT_EQ(build_resolved_capability(), t);
}

// The gate over the real tables, as the interface's calls meet it.
TEST(MainWindowCapability, GateDecisionsOverTheBuiltTables) {
  // value() throws if the authority fails to start, which fails the test.
  auto authority = shell::RuntimeAuthority::start(build_runtime_authority, shell::LocalOrigins{}).value();
  const std::string page(shell::kAppPageUrl);
  // Builds the exact text the gate uses when it refuses a command.
  const auto acl = [](const char* cmd) { return std::optional<std::string>(shell::not_allowed_by_acl_text(cmd)); };
  struct Case {
    const char* cmd;
    const char* window;
    std::string url;
    std::optional<std::string> refusal;
  };
  // The same command can pass or be refused depending on the page URL or the window.
  // invoke_plugin_command passes only from the app page. playback_dispatch is refused from window
  // settings and from a foreign URL.
  const Case cases[] = {
      {"invoke_plugin_command", "main", page, std::nullopt},
      {"invoke_plugin_command", "main", "https://evil.example/", acl("invoke_plugin_command")},
      {"invoke_plugin_command", "main", "zelk-pin://192.0.2.1/index.html", acl("invoke_plugin_command")},
      {"plugin:window|set_fullscreen", "main", page, std::nullopt},
      {"plugin:window|set_title", "main", page, acl("plugin:window|set_title")},
      {"plugin:native-render|native_render_get_surface_ready", "main", page,
       acl("plugin:native-render|native_render_get_surface_ready")},
      {"plugin:native-player|playback_dispatch", "settings", page, acl("plugin:native-player|playback_dispatch")},
      {"plugin:native-player|playback_dispatch", "main", "https://evil.example/",
       acl("plugin:native-player|playback_dispatch")},
      {"plugin:http|fetch", "main", page, std::nullopt},
      {"plugin:auth|present_session", "main", page, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authority->decide(c.cmd, c.window, c.window, c.url).refusal, c.refusal) << c.cmd << " " << c.url;

  auto open = authority->decide("plugin:opener|open_url", "main", "main", page);
  // Both open_url entries match, so there are two grants. The unscoped first entry adds no
  // patterns, so the merged scope equals scope 2 alone.
  EXPECT_EQ(open.permissions.grants.size(), 2u);
  EXPECT_EQ(open.permissions.scope, build_resolved_capability().scopes.at(2)) << "scope 2's four patterns only";
}

}  // namespace
}  // namespace zelk::host
