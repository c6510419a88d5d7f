#pragma once
// Command permissions as data: the permission manifests of the plugins a capability can name,
// the capability as authored, and the access table a capability resolves to.
//
// A manifest lists a plugin's commands and the permissions and sets defined over them. Every
// command N implies two permissions, "allow-" and "deny-" followed by N with "_" turned into
// "-". Outside its manifest an identifier is written "<plugin key>:<identifier>"
// (`core:window:allow-set-fullscreen`, `native-player:diagnostics`).
//
// The tables are resolved when the program is built (the capability generator calls
// `resolve_capability`); at run time the program only reads them. Everything here is plain
// data and free functions without state: any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::shell::acl {

// A scope entry: null, boolean, number, text, list, or map (its keys kept ascending).
using ScopeValue = nlohmann::ordered_json;

struct Permission {
  std::string identifier;
  std::optional<std::string> description{};
  std::vector<std::string> allowed_commands{};
  std::vector<std::string> denied_commands{};
  std::optional<std::vector<ScopeValue>> allowed_scopes{};
  std::optional<std::vector<ScopeValue>> denied_scopes{};
  std::optional<std::vector<std::uint8_t>> platforms{};
  std::optional<std::uint64_t> version{};  // never 0 when present
  friend bool operator==(const Permission&, const Permission&) = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description{};
  // In authored order; "name" is of the same manifest, "<plugin key>:<name>" of another.
  std::vector<std::string> permissions{};
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_permission{};  // identifier "default"
  std::map<std::string, Permission> permissions{};     // explicit ones only
  std::map<std::string, PermissionSet> permission_sets{};
  std::vector<std::string> plugin_commands{};  // ascending, unique
  std::optional<nlohmann::ordered_json> global_scope_schema{};
  friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

// Plugin key ("core:window", "native-player") to manifest, ascending by bytes.
using AclManifests = std::map<std::string, PermissionManifest>;

// "allow-native-player-set-volume" for `native_player_set_volume`.
std::string implied_allow(std::string_view command);
std::string implied_deny(std::string_view command);

// One permission as a capability grant meets it: which commands it allows and denies and
// what scope entries it carries. A set resolves to its member permissions, in order.
struct ResolvedPermission {
  std::string plugin;      // manifest key
  std::string identifier;  // within that manifest
  std::vector<std::string> allowed_commands{};
  std::vector<std::string> denied_commands{};
  std::vector<ScopeValue> allowed_scopes{};
  std::vector<ScopeValue> denied_scopes{};
};

// The member permissions `reference` ("<plugin key>:<identifier>") stands for, sets
// flattened depth first in authored order. Fails with "unknown permission `{}`" when it
// names nothing, and with "permission set cycle at `{}`" for a set that contains itself.
std::expected<std::vector<ResolvedPermission>, std::string> resolve_permission(const AclManifests& manifests,
                                                                               std::string_view reference);

// `*`, `?` and `[...]` against the whole text, case-sensitively; "/" is an ordinary character.
bool wildcard_matches(std::string_view pattern, std::string_view text);

// Shell-style wildcard pattern (`*`, `?`, `[...]`), matched case-sensitively against a whole
// label. "main" matches only "main".
class WindowPattern {
 public:
  // Fails on an unterminated bracket: "invalid pattern `{}`".
  static std::expected<WindowPattern, std::string> compile(std::string pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const WindowPattern&, const WindowPattern&) = default;

 private:
  explicit WindowPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Which pages a grant applies to: the application's own, or remote pages whose address
// matches the pattern.
struct OriginRule {
  bool local = true;
  std::string remote_pattern{};  // for remote rules
  static OriginRule local_pages() { return {}; }
  static OriginRule remote(std::string pattern) { return {false, std::move(pattern)}; }
  friend bool operator==(const OriginRule&, const OriginRule&) = default;
};

struct GrantEntry {
  std::optional<std::uint64_t> scope_number{};
  std::vector<WindowPattern> window_patterns{};
  std::vector<WindowPattern> webview_patterns{};
  OriginRule origin_rule{};
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

struct ScopeRule {
  std::vector<ScopeValue> allow{};
  std::vector<ScopeValue> deny{};
  friend bool operator==(const ScopeRule&, const ScopeRule&) = default;
};

// Command key: "plugin:<plugin>|<command>", the core modules without their "core:".
using GrantMap = std::map<std::string, std::vector<GrantEntry>>;

struct AccessTable {
  GrantMap granted{};
  GrantMap refused{};
  std::map<std::uint64_t, ScopeRule> scopes{};
  std::map<std::string, ScopeRule> plugin_scopes{};
  bool checks_app_commands = false;
  friend bool operator==(const AccessTable&, const AccessTable&) = default;
};

// Path scopes, for the commands that open files: entries {"path": pattern} with an optional
// "app" (the application a path may be opened with; absent: any). A pattern may begin with a
// variable of `vars` ("$HOME", "$DOWNLOAD"); `**` matches any run of characters, `*` and `?`
// stay within one path segment. The path must be absolute and is normalised lexically before
// matching, so "/home/u/../../etc" is "/etc", never something under "$HOME". A matching deny
// entry refuses whatever the allow entries say.
using PathVariables = std::map<std::string, std::string>;
bool path_scope_allows(const ScopeRule& rule, std::string_view path, std::optional<std::string_view> app,
                       const PathVariables& vars);

// The plugin name under which the shell addresses a manifest's commands ("window" for
// "core:window").
std::string plugin_name_of(std::string_view manifest_key);

// A capability as authored.
struct CapabilityGrant {
  std::string permission;                 // "<plugin key>:<identifier>"
  std::vector<ScopeValue> allow{};        // scope entries given with the grant
  std::vector<ScopeValue> deny{};
};
struct Capability {
  std::string identifier;
  std::vector<std::string> windows{};
  std::vector<std::string> webviews{};
  std::vector<std::string> remote_urls{};  // empty: local pages only
  std::vector<CapabilityGrant> permissions{};
};

// Resolves the grants in order. A member permission takes an entry under every command it
// allows (in `granted`) or denies (in `refused`); when it carries scope entries, its own or
// the grant's, it takes the next scope number from 1, each member of a scoped set its own.
// A member with scope entries but no commands adds them to its plugin's `plugin_scopes`.
std::expected<AccessTable, std::string> resolve_capability(const AclManifests& manifests,
                                                           const std::vector<Capability>& capabilities);

// Reading the authored JSON (build time). Manifests: an object from plugin key to
// {"commands": [..], "default": [..] (optional), "permissions": {id: {"commands": {"allow": [..],
// "deny": [..]}, "scope": {"allow": [..]}}}, "sets": {id: {"description": "", "permissions": [..]}}}.
// A capability: {"identifier", "windows", "webviews", "remote", "permissions": [ref or
// {"identifier": ref, "allow": [..], "deny": [..]}]}. Each fails with a text naming the fault,
// including a command list out of order and a set member that names nothing.
std::expected<AclManifests, std::string> manifests_from_json(const nlohmann::ordered_json& document);
std::expected<Capability, std::string> capability_from_json(const nlohmann::ordered_json& document);

}  // namespace zelk::shell::acl
