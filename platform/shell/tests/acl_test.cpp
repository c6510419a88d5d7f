/*
 * Tests the access-control resolver against one shared manifest vocabulary: permission identifiers
 * resolving to allowed or denied commands and scopes, authoring errors that fail the manifest
 * read, window label patterns, capabilities resolving into a grant table with numbered scopes, and
 * path scopes matched after lexical normalisation. Each test walks a table of cases and streams
 * the case into the failure message.
 */
#include <gtest/gtest.h>

#include "zelk/shell/acl.hpp"

namespace zelk::shell::acl {
namespace {

using nlohmann::ordered_json;

// A small vocabulary with every shape the resolver meets: a default set reaching into another
// manifest, a named set, explicit permissions with commands, denials and scope entries, and a
// manifest without a default set.
const char* kManifests = R"({
  "core": {"default": ["core:win:default"]},
  "core:win": {"commands": ["close", "set_title", "title"], "default": ["allow-title"]},
  "player": {
    "commands": ["debug", "get_state", "set_volume"],
    "default": ["allow-set-volume", "allow-get-state"],
    "sets": {"diag": {"description": "", "permissions": ["allow-debug"]}}
  },
  "dialog": {
    "commands": ["message"],
    "default": ["allow-message"],
    "permissions": {"allow-ask": {"commands": {"allow": ["message"]}},
                    "deny-ask": {"commands": {"deny": ["message"]}}}
  },
  "opener": {
    "commands": ["open_url"],
    "default": ["allow-open-url", "allow-default-urls"],
    "permissions": {"allow-default-urls": {"scope": {"allow": [{"url": "https://*"}]}}}
  },
  "oauth": {"commands": ["start"]}
})";

// value() throws if the vocabulary fails to read, so every test using it fails outright.
AclManifests manifests() { return manifests_from_json(ordered_json::parse(kManifests)).value(); }

// Concatenates the allowed commands of every permission a reference resolves to, in resolution
// order; value() throws on an unknown reference.
std::vector<std::string> allowed(const AclManifests& m, std::string_view ref) {
  std::vector<std::string> out;
  const auto resolved = resolve_permission(m, ref).value();
  for (const auto& p : resolved)
    out.insert(out.end(), p.allowed_commands.begin(), p.allowed_commands.end());
  return out;
}

TEST(AclManifests, IdentifiersResolveToWhatTheyStandFor) {
  const auto m = manifests();
  using V = std::vector<std::string>;
  struct Case {
    const char* ref;
    V commands;
  };
  const Case cases[] = {
      {"core:default", {"title"}},                      // through another manifest's set
      {"player:default", {"set_volume", "get_state"}},  // set order, not command order
      {"player:diag", {"debug"}},
      {"player:allow-debug", {"debug"}},                // implied, though no set but diag has it
      {"core:win:allow-set-title", {"set_title"}},
      {"dialog:allow-ask", {"message"}},
      {"oauth:allow-start", {"start"}},  // no default set, still reachable
      {"opener:allow-default-urls", {}},
      {"opener:default", {"open_url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(m, c.ref), c.commands) << c.ref;

  // A deny- identifier is implied from the command list like allow-, giving one permission that
  // carries only the denial.
  const auto deny = resolve_permission(m, "core:win:deny-close").value();
  ASSERT_EQ(deny.size(), 1u);
  EXPECT_TRUE(deny[0].allowed_commands.empty());
  EXPECT_EQ(deny[0].denied_commands, V{"close"});
  EXPECT_EQ(resolve_permission(m, "dialog:deny-ask").value()[0].denied_commands, V{"message"});
  // Scope values compare as JSON objects.
  const std::vector<ScopeValue> https{ordered_json{{"url", "https://*"}}};
  EXPECT_EQ(resolve_permission(m, "opener:allow-default-urls").value()[0].allowed_scopes, https);

  // Each fails for its own reason: oauth has no default set, nobody is no manifest, the next two
  // name no command (the underscore form is not the hyphenated one), a bare set name lacks its
  // manifest, and debug is a player command, not a core:win one.
  for (const char* unknown : {"oauth:default", "nobody:default", "player:allow-set-volume-x", "player:allow_get_state",
                              "default", "core:win:allow-debug"})
    EXPECT_EQ(resolve_permission(m, unknown).error(), std::string("unknown permission `") + unknown + "`") << unknown;
}

// A single fault fails the whole read with that error; commands must strictly ascend, so a
// duplicate is reported like a misordering, and a set naming itself is a cycle.
TEST(AclManifests, AuthoringFaultsFailTheRead) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"p": {"commands": ["b", "a"]}})", "manifest `p`: commands not ascending at `a`"},
      {R"({"p": {"commands": ["a", "a"]}})", "manifest `p`: commands not ascending at `a`"},
      {R"({"p": {"commands": ["a"], "default": ["allow-b"]}})", "set `p:default`: unknown permission `p:allow-b`"},
      {R"({"p": {"commands": ["a"], "permissions": {"x": {"commands": {"allow": ["b"]}}}}})",
       "permission `p:x` names unknown command `b`"},
      {R"({"p": {"commands": ["a"], "sets": {"s": ["s"]}}})", "set `p:s`: permission set cycle at `p:s`"},
      {R"({"p": {"command": ["a"]}})", "manifest `p`: unknown key `command`"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifests_from_json(ordered_json::parse(c.json)).error(), c.error) << c.json;
}

// Patterns match the whole label with case kept: `*` may match nothing and crosses `/`, `?` takes
// exactly one character, brackets give a class.
TEST(AclPatterns, MatchWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},       {"main", "Main", false},     {"main", "main2", false},
      {"main", "xmain", false},     {"main-*", "main-2", true},  {"main-*", "main-", true},
      {"win?", "win1", true},       {"win?", "win12", false},    {"[ab]x", "bx", true},
      {"[ab]x", "cx", false},       {"*", "a/b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WindowPattern::compile(c.pattern).value().matches(c.label), c.matches) << c.pattern << " " << c.label;
  // The six-byte label with an embedded NUL does not match, so the label is not cut at the NUL.
  EXPECT_FALSE(WindowPattern::compile("main").value().matches(std::string_view("main\0x", 6)));
  // An unclosed bracket fails compilation rather than matching literally.
  EXPECT_EQ(WindowPattern::compile("win[").error(), "invalid pattern `win[`");
}

TEST(AclCapability, GrantsResolveToEntriesAndNumberedScopes) {
  const auto m = manifests();
  const auto capability = capability_from_json(ordered_json::parse(R"({
    "identifier": "default", "windows": ["main"],
    "permissions": [
      "core:default", "player:default", "player:diag", "dialog:default", "dialog:allow-ask",
      {"identifier": "opener:allow-open-url", "allow": [{"url": "zelk.qorvi://*"}]},
      "opener:allow-open-url",
      {"identifier": "player:default", "allow": [{"z": 1, "a": "sorted"}]}
    ]})"))
                              .value();
  const auto table = resolve_capability(m, {capability}).value();

  // Keys take the form plugin:name|command, where the core:win command shows as plugin:win, and
  // come out ascending.
  std::vector<std::string> keys;
  for (const auto& [k, v] : table.granted) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:dialog|message", "plugin:opener|open_url", "plugin:player|debug",
                                            "plugin:player|get_state", "plugin:player|set_volume", "plugin:win|title"}));
  const auto& message = table.granted.at("plugin:dialog|message");
  // Granted once through dialog:default and once through dialog:allow-ask.
  ASSERT_EQ(message.size(), 2u) << "granted twice, two entries";
  // An unscoped grant has no scope number, the capability's window pattern and the local-pages
  // origin rule.
  const GrantEntry plain{std::nullopt, {WindowPattern::compile("main").value()}, {}, OriginRule::local_pages()};
  EXPECT_EQ(message[0], plain);

  // Scoped grants number in resolution order; a scoped set gives each member its own number.
  const auto& open = table.granted.at("plugin:opener|open_url");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].scope_number, 1u);
  EXPECT_EQ(open[1].scope_number, std::nullopt);
  EXPECT_EQ(table.granted.at("plugin:player|set_volume").back().scope_number, 2u);
  EXPECT_EQ(table.granted.at("plugin:player|get_state").back().scope_number, 3u);
  ASSERT_EQ(table.scopes.size(), 3u);
  const std::vector<ScopeValue> deep_link{ordered_json{{"url", "zelk.qorvi://*"}}};
  EXPECT_EQ(table.scopes.at(1).allow, deep_link);
  // Both come from the one scoped player:default entry, so their scope bodies are equal.
  EXPECT_EQ(table.scopes.at(2), table.scopes.at(3));
  // The scope was written with z before a, yet it serialises with keys ascending.
  EXPECT_EQ(table.scopes.at(2).allow.at(0).dump(), R"({"a":"sorted","z":1})") << "scope map keys ascending";
  EXPECT_TRUE(table.refused.empty());
  EXPECT_TRUE(table.plugin_scopes.empty());
  EXPECT_FALSE(table.checks_app_commands);

  // A denial lands in `refused`; scope entries without commands go to the plugin's own rule.
  Capability more{"more", {"main"}, {}, {}, {{"dialog:deny-ask"}, {"opener:default"}}};
  const auto denied = resolve_capability(m, {more}).value();
  EXPECT_EQ(denied.refused.count("plugin:dialog|message"), 1u);
  const std::vector<ScopeValue> https{ordered_json{{"url", "https://*"}}};
  EXPECT_EQ(denied.plugin_scopes.at("opener").allow, https);

  // Errors inside a capability are prefixed with the capability's identifier.
  Capability bad{"bad", {"main"}, {}, {}, {{"player:nope"}}};
  EXPECT_EQ(resolve_capability(m, {bad}).error(), "capability `bad`: unknown permission `player:nope`");
}

TEST(AclPathScopes, MatchedAfterLexicalNormalisation) {
  const PathVariables vars{{"$HOME", "/home/u"}, {"$DOWNLOAD", "/home/u/Downloads/"}};
  // Two allow entries pair a path with the vlc app, one app-free entry covers /media, one uses an
  // undefined variable, and one deny covers $HOME/.ssh.
  const ScopeRule rule{{ordered_json{{"app", "vlc"}, {"path", "$DOWNLOAD/**"}}, ordered_json{{"app", "vlc"}, {"path", "$HOME/**"}},
                        ordered_json{{"path", "/media/*.mkv"}}, ordered_json{{"path", "$NOPE/**"}}},
                       {ordered_json{{"path", "$HOME/.ssh/**"}}}};
  struct Case {
    std::string path;
    std::optional<std::string_view> app;
    bool allowed;
  };
  const Case cases[] = {
      {"/home/u/Videos/a.mkv", "vlc", true},
      {"/home/u/Downloads/a.mkv", "vlc", true},
      {"/home/u/./x/../a.mkv", "vlc", true},
      {"/home/u/Videos/a.mkv", std::nullopt, false},  // the entries pair the path with vlc
      {"/home/u/Videos/a.mkv", "mpv", false},
      {"/home/u/../../etc/passwd", "vlc", false},
      {"/home/u/Downloads/../../other/a", "vlc", false},
      {"/home/uother/a.mkv", "vlc", false},
      {"/home/u", "vlc", false},
      {"home/u/a.mkv", "vlc", false},
      {std::string("/home/u/a\0b", 11), "vlc", false},
      {"/home/u/.ssh/id_ed25519", "vlc", false},  // deny wins
      {"/media/film.mkv", std::nullopt, true},
      {"/media/sub/film.mkv", std::nullopt, false},  // `*` stays in its segment
      {"/media/../media/film.mkv", "any", true},
  };
  // Normalisation resolves `.` and `..` before matching, so escapes above $HOME fail, while
  // relative paths, embedded NULs, a sibling prefix such as /home/uother and the bare $HOME do not
  // match; the app-free /media entry admits any app.
  for (const auto& c : cases) EXPECT_EQ(path_scope_allows(rule, c.path, c.app, vars), c.allowed) << c.path;
}

}  // namespace
}  // namespace zelk::shell::acl
