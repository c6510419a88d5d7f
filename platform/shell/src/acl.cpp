/*
 * Reads access-control documents into lookup tables and checks file paths against their scopes.
 * Permission manifests, one JSON object per manifest key, are read and cross-checked into
 * `AclManifests`. A capability names permissions as `key:id` references, and `Lookup::resolve`
 * flattens each one through sets, explicit permissions and the `allow-`/`deny-` names implied by
 * each command. `resolve_capability` turns every resolved permission into grant or refusal entries
 * keyed `plugin:<name>|<command>`, one per origin rule. Each entry's scope is either numbered or
 * folded into a plugin-wide rule, which `path_scope_allows` later tests with the glob matcher and
 * `$` expansion below.
 */
#include "zelk/shell/acl.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

namespace zelk::shell::acl {
namespace {

using nlohmann::ordered_json;

// Turns underscores into dashes, so the command `read_file` gives the implied names
// `allow-read-file` and `deny-read-file`.
std::string dashed(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

// Scope maps keep their keys ascending, whatever order they were written in.
ScopeValue sorted(const ScopeValue& value) {
  // Arrays keep their element order; only objects inside them are reordered.
  if (value.is_array()) {
    ScopeValue out = ScopeValue::array();
    for (const auto& v : value) out.push_back(sorted(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  std::ranges::sort(keys);
  ScopeValue out = ScopeValue::object();
  for (const auto& k : keys) out[k] = sorted(value.at(k));
  return out;
}

// Appends the plain permissions behind one reference to `out`, in the order met; `open` is the
// stack of set references being expanded right now.
struct Lookup {
  const AclManifests& manifests;
  std::vector<std::string> open;  // sets being expanded, for cycle detection

  std::expected<void, std::string> resolve(std::string_view reference, std::vector<ResolvedPermission>& out) {
    // Splits at the last colon, so `core:window:default` gives manifest key `core:window` and id
    // `default`.
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(fmt::format("unknown permission `{}`", reference));
    const std::string key(reference.substr(0, colon));
    const std::string id(reference.substr(colon + 1));
    auto manifest = manifests.find(key);
    if (manifest == manifests.end()) return std::unexpected(fmt::format("unknown permission `{}`", reference));
    const auto& m = manifest->second;

    const PermissionSet* set = nullptr;
    // The id `default` names only the manifest's default set; with none, the reference fails
    // without looking among permissions.
    if (id == "default") {
      if (!m.default_permission) return std::unexpected(fmt::format("unknown permission `{}`", reference));
      set = &*m.default_permission;
    } else if (auto s = m.permission_sets.find(id); s != m.permission_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      // A reference already on the stack means a set reaches itself. On this error the stack is
      // left unpopped, as each `resolve_permission` call uses a fresh `Lookup`.
      if (std::ranges::find(open, reference) != open.end())
        return std::unexpected(fmt::format("permission set cycle at `{}`", reference));
      open.emplace_back(reference);
      for (const auto& member : set->permissions) {
        // A member without a colon is an id in the set's own manifest, so `read` inside set
        // `core:fs:all` becomes `core:fs:read`; a member with a colon is used whole and may name
        // another manifest.
        const auto full = member.find(':') == std::string::npos ? key + ":" + member : member;
        if (auto done = resolve(full, out); !done) return done;
      }
      // Popped only after every member succeeds. A set reached twice through sibling sets is
      // therefore no cycle, and its permissions are appended twice.
      open.pop_back();
      return {};
    }

    if (auto p = m.permissions.find(id); p != m.permissions.end()) {
      const auto& perm = p->second;
      out.push_back(ResolvedPermission{key, id, perm.allowed_commands, perm.denied_commands,
                                       perm.allowed_scopes.value_or(std::vector<ScopeValue>{}),
                                       perm.denied_scopes.value_or(std::vector<ScopeValue>{})});
      return {};
    }
    // Implied names are tried only after sets and explicit permissions. For command `set_title`,
    // `allow-set-title` yields a permission allowing just it and `deny-set-title` one denying it.
    for (const auto& command : m.plugin_commands) {
      if (id == implied_allow(command)) {
        out.push_back(ResolvedPermission{key, id, {command}, {}, {}, {}});
        return {};
      }
      if (id == implied_deny(command)) {
        out.push_back(ResolvedPermission{key, id, {}, {command}, {}, {}});
        return {};
      }
    }
    return std::unexpected(fmt::format("unknown permission `{}`", reference));
  }
};

// --- Reading the authored documents. ---

std::expected<std::vector<std::string>, std::string> texts(const ordered_json& v, std::string_view what) {
  // Accepts only an array of strings; an empty array gives an empty list.
  if (!v.is_array()) return std::unexpected(fmt::format("{}: expected a list of texts", what));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(fmt::format("{}: expected a list of texts", what));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::vector<ScopeValue>, std::string> scope_list(const ordered_json& v, std::string_view what) {
  if (!v.is_array()) return std::unexpected(fmt::format("{}: expected a list of scope entries", what));
  std::vector<ScopeValue> out;
  for (const auto& item : v) out.push_back(sorted(item));
  return out;
}

// Points into `object`, valid while it lives, or nullptr when the key is absent.
const ordered_json* member(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Fails on the first key not in `keys`, naming it, so a misspelled key is reported rather than
// ignored.
std::expected<void, std::string> check_known(const ordered_json& object, std::initializer_list<std::string_view> keys,
                                             std::string_view what) {
  for (const auto& [k, v] : object.items())
    if (std::ranges::find(keys, k) == keys.end()) return std::unexpected(fmt::format("{}: unknown key `{}`", what, k));
  return {};
}

// A set is either a bare list of member references or an object with an optional text
// `description` and a required `permissions` list.
std::expected<PermissionSet, std::string> read_set(std::string id, const ordered_json& v, std::string_view what) {
  PermissionSet set{std::move(id)};
  const ordered_json* members = &v;
  if (v.is_object()) {
    if (auto known = check_known(v, {"description", "permissions"}, what); !known) return std::unexpected(known.error());
    if (const auto* d = member(v, "description")) {
      if (!d->is_string()) return std::unexpected(fmt::format("{}: description must be a text", what));
      set.description = d->get<std::string>();
    }
    members = member(v, "permissions");
    if (members == nullptr) return std::unexpected(fmt::format("{}: missing `permissions`", what));
  }
  auto list = texts(*members, what);
  if (!list) return std::unexpected(list.error());
  set.permissions = std::move(*list);
  return set;
}

std::expected<Permission, std::string> read_permission(std::string id, const ordered_json& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(fmt::format("{}: expected an object", what));
  if (auto known = check_known(v, {"description", "commands", "scope"}, what); !known)
    return std::unexpected(known.error());
  Permission p{std::move(id)};
  // A `description` that is not a text is skipped here, whereas a set's must be a text.
  if (const auto* d = member(v, "description"); d != nullptr && d->is_string()) p.description = d->get<std::string>();
  if (const auto* c = member(v, "commands")) {
    if (const auto* a = member(*c, "allow")) {
      auto list = texts(*a, what);
      if (!list) return std::unexpected(list.error());
      p.allowed_commands = std::move(*list);
    }
    if (const auto* d = member(*c, "deny")) {
      auto list = texts(*d, what);
      if (!list) return std::unexpected(list.error());
      p.denied_commands = std::move(*list);
    }
  }
  if (const auto* s = member(v, "scope")) {
    if (const auto* a = member(*s, "allow")) {
      auto list = scope_list(*a, what);
      if (!list) return std::unexpected(list.error());
      p.allowed_scopes = std::move(*list);
    }
    if (const auto* d = member(*s, "deny")) {
      auto list = scope_list(*d, what);
      if (!list) return std::unexpected(list.error());
      p.denied_scopes = std::move(*list);
    }
  }
  return p;
}

std::expected<PermissionManifest, std::string> read_manifest(const std::string& key, const ordered_json& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("manifest `{}`: expected an object", key));
  if (auto known = check_known(v, {"commands", "default", "permissions", "sets"}, "manifest `" + key + "`"); !known)
    return std::unexpected(known.error());
  PermissionManifest m;
  if (const auto* c = member(v, "commands")) {
    auto list = texts(*c, "manifest `" + key + "` commands");
    if (!list) return std::unexpected(list.error());
    m.plugin_commands = std::move(*list);
  }
  // Commands must be strictly ascending, so duplicates fail too: `["close","open","open"]` fails
  // at the second `open`. This order lets the binary search below test allowed commands.
  for (std::size_t i = 1; i < m.plugin_commands.size(); ++i)
    if (!(m.plugin_commands[i - 1] < m.plugin_commands[i]))
      return std::unexpected(fmt::format("manifest `{}`: commands not ascending at `{}`", key, m.plugin_commands[i]));
  if (const auto* d = member(v, "default")) {
    auto set = read_set("default", *d, "manifest `" + key + "` default");
    if (!set) return std::unexpected(set.error());
    m.default_permission = std::move(*set);
  }
  if (const auto* ps = member(v, "permissions")) {
    for (const auto& [id, p] : ps->items()) {
      auto perm = read_permission(id, p, fmt::format("permission `{}:{}`", key, id));
      if (!perm) return std::unexpected(perm.error());
      // Only allowed commands are checked against the declared list; denied ones are not.
      for (const auto& c : perm->allowed_commands)
        if (!std::ranges::binary_search(m.plugin_commands, c))
          return std::unexpected(fmt::format("permission `{}:{}` names unknown command `{}`", key, id, c));
      // Set members are not checked here but in `manifests_from_json`, once every manifest is
      // read.
      m.permissions.emplace(id, std::move(*perm));
    }
  }
  if (const auto* ss = member(v, "sets")) {
    for (const auto& [id, s] : ss->items()) {
      auto set = read_set(id, s, fmt::format("set `{}:{}`", key, id));
      if (!set) return std::unexpected(set.error());
      m.permission_sets.emplace(id, std::move(*set));
    }
  }
  return m;
}

// `**` any run, `*` and `?` within a segment, everything else literal.
bool glob_path(std::string_view p, std::string_view t) {
  // An empty pattern matches only an empty text.
  if (p.empty()) return t.empty();
  // `**` tries every suffix of the text, slashes included, down to the empty one.
  if (p.starts_with("**")) {
    for (std::size_t i = 0; i <= t.size(); ++i)
      if (glob_path(p.substr(2), t.substr(i))) return true;
    return false;
  }
  if (p[0] == '*') {
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (glob_path(p.substr(1), t.substr(i))) return true;
      if (i < t.size() && t[i] == '/') break;
    }
    return false;
  }
  if (t.empty()) return false;
  // `?` is any one character except a slash.
  if (p[0] == '?') return t[0] != '/' && glob_path(p.substr(1), t.substr(1));
  return p[0] == t[0] && glob_path(p.substr(1), t.substr(1));
}

std::optional<std::string> expand(std::string_view pattern, const PathVariables& vars) {
  if (!pattern.starts_with('$')) return std::string(pattern);
  const auto end = pattern.find('/');
  const auto name = pattern.substr(0, end);
  auto var = vars.find(std::string(name));
  if (var == vars.end() || var->second.empty()) return std::nullopt;  // an unknown directory allows nothing
  auto dir = std::filesystem::path(var->second).lexically_normal().string();
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  return dir + std::string(end == std::string_view::npos ? "" : pattern.substr(end));
}

bool entry_matches(const ScopeValue& entry, const std::string& path, std::optional<std::string_view> app,
                   const PathVariables& vars) {
  if (!entry.is_object()) return false;
  auto p = entry.find("path");
  if (p == entry.end() || !p->is_string()) return false;
  // An entry with `app` matches only when the caller passes that same app name; with no app given,
  // such entries never match.
  if (auto a = entry.find("app"); a != entry.end()) {
    if (!a->is_string() || !app || *app != a->get_ref<const std::string&>()) return false;
  }
  auto pattern = expand(p->get_ref<const std::string&>(), vars);
  return pattern && glob_path(*pattern, path);
}

// Manifest key `core:window` with command `set_title` gives `plugin:window|set_title`, so `window`
// and `core:window` produce the same keys.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin_name_of(manifest_key), command);
}

}  // namespace

std::string implied_allow(std::string_view command) { return "allow-" + dashed(command); }
std::string implied_deny(std::string_view command) { return "deny-" + dashed(command); }

std::string plugin_name_of(std::string_view manifest_key) {
  constexpr std::string_view core = "core:";
  if (manifest_key.starts_with(core)) manifest_key.remove_prefix(core.size());
  return std::string(manifest_key);
}

std::expected<std::vector<ResolvedPermission>, std::string> resolve_permission(const AclManifests& manifests,
                                                                               std::string_view reference) {
  // Each call starts with an empty cycle stack.
  Lookup lookup{manifests, {}};
  std::vector<ResolvedPermission> out;
  if (auto done = lookup.resolve(reference, out); !done) return std::unexpected(done.error());
  return out;
}

std::expected<WindowPattern, std::string> WindowPattern::compile(std::string pattern) {
  // fnmatch takes an unclosed "[" literally; a pattern meant as a set must be well formed.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    auto close = pattern.find(']', i + 2);
    if (close == std::string::npos) return std::unexpected(fmt::format("invalid pattern `{}`", pattern));
    i = close;
  }
  return WindowPattern(std::move(pattern));
}

bool wildcard_matches(std::string_view pattern, std::string_view text) {
  const std::string p(pattern), t(text);
  // A NUL inside either would cut the C string short and match a prefix.
  if (p.find('\0') != std::string::npos || t.find('\0') != std::string::npos) return false;
  // With no flags, `*` and `?` also match `/` and a leading dot, so `main*` matches `main/child`.
  return ::fnmatch(p.c_str(), t.c_str(), 0) == 0;
}

bool WindowPattern::matches(std::string_view label) const { return wildcard_matches(text_, label); }

bool path_scope_allows(const ScopeRule& rule, std::string_view path, std::optional<std::string_view> app,
                       const PathVariables& vars) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::filesystem::path given{std::string(path)};
  // Relative paths are refused. Normalization is lexical only, so `/a/b/../c` is checked as `/a/c`
  // and symbolic links are not followed.
  if (!given.is_absolute()) return false;
  const auto normal = given.lexically_normal().string();
  // Deny entries are tested first and any match refuses. An empty allow list then refuses every
  // path.
  if (std::ranges::any_of(rule.deny, [&](const ScopeValue& e) { return entry_matches(e, normal, std::nullopt, vars) ||
                                                                       entry_matches(e, normal, app, vars); }))
    return false;
  return std::ranges::any_of(rule.allow, [&](const ScopeValue& e) { return entry_matches(e, normal, app, vars); });
}

std::expected<AccessTable, std::string> resolve_capability(const AclManifests& manifests,
                                                           const std::vector<Capability>& capabilities) {
  AccessTable table;
  // Scope numbers start at 1 and keep counting across all capabilities of one call.
  std::uint64_t next_scope = 1;
  for (const auto& capability : capabilities) {
    GrantEntry base;
    for (const auto& w : capability.windows) {
      auto p = WindowPattern::compile(w);
      // One malformed window or webview pattern fails the whole table.
      if (!p) return std::unexpected(p.error());
      base.window_patterns.push_back(std::move(*p));
    }
    for (const auto& w : capability.webviews) {
      auto p = WindowPattern::compile(w);
      if (!p) return std::unexpected(p.error());
      base.webview_patterns.push_back(std::move(*p));
    }
    std::vector<OriginRule> origins;
    // Without remote URLs a capability covers local pages only. With them it covers each listed
    // URL and not local pages.
    if (capability.remote_urls.empty()) origins.push_back(OriginRule::local_pages());
    for (const auto& url : capability.remote_urls) origins.push_back(OriginRule::remote(url));

    for (const auto& grant : capability.permissions) {
      auto members = resolve_permission(manifests, grant.permission);
      if (!members) return std::unexpected(fmt::format("capability `{}`: {}", capability.identifier, members.error()));
      for (auto& m : *members) {
        // The permission's own scopes come first, then the grant's extra allow and deny entries.
        ScopeRule rule{m.allowed_scopes, m.denied_scopes};
        rule.allow.insert(rule.allow.end(), grant.allow.begin(), grant.allow.end());
        rule.deny.insert(rule.deny.end(), grant.deny.begin(), grant.deny.end());
        const bool scoped = !rule.allow.empty() || !rule.deny.empty();
        const bool has_commands = !m.allowed_commands.empty() || !m.denied_commands.empty();
        std::optional<std::uint64_t> number;
        // A scoped permission that names commands gets its own numbered rule for its entries to
        // point at. A scoped one without commands is merged into its plugin's shared rule, and an
        // unscoped one gets no number.
        if (scoped && has_commands) {
          number = next_scope++;
          table.scopes.emplace(*number, rule);
        } else if (scoped) {
          auto& global = table.plugin_scopes[plugin_name_of(m.plugin)];
          global.allow.insert(global.allow.end(), rule.allow.begin(), rule.allow.end());
          global.deny.insert(global.deny.end(), rule.deny.begin(), rule.deny.end());
        }
        // One entry per origin per command: two remote URLs and three allowed commands add six
        // granted entries. Entries are appended, so one command can collect entries from several
        // capabilities.
        for (const auto& origin : origins) {
          GrantEntry entry = base;
          entry.scope_number = number;
          entry.origin_rule = origin;
          for (const auto& c : m.allowed_commands) table.granted[command_key(m.plugin, c)].push_back(entry);
          for (const auto& c : m.denied_commands) table.refused[command_key(m.plugin, c)].push_back(entry);
        }
      }
    }
  }
  return table;
}

std::expected<AclManifests, std::string> manifests_from_json(const nlohmann::ordered_json& document) {
  if (!document.is_object()) return std::unexpected(std::string("manifests: expected an object"));
  AclManifests out;
  // Manifests are read in document order, and the first faulty one stops the whole load.
  for (const auto& [key, v] : document.items()) {
    auto m = read_manifest(key, v);
    if (!m) return std::unexpected(m.error());
    out.emplace(key, std::move(*m));
  }
  // Every set member must name something; resolving each set proves it.
  for (const auto& [key, m] : out) {
    // Runs only after every manifest is in, since a member may name another manifest; resolving
    // also catches set cycles.
    std::vector<std::string> sets;
    if (m.default_permission) sets.push_back(key + ":default");
    for (const auto& [id, s] : m.permission_sets) sets.push_back(key + ":" + id);
    for (const auto& s : sets)
      if (auto r = resolve_permission(out, s); !r) return std::unexpected(fmt::format("set `{}`: {}", s, r.error()));
  }
  return out;
}

std::expected<Capability, std::string> capability_from_json(const nlohmann::ordered_json& document) {
  if (!document.is_object()) return std::unexpected(std::string("capability: expected an object"));
  if (auto known = check_known(document, {"identifier", "description", "windows", "webviews", "remote", "permissions"},
                               "capability");
      !known)
    return std::unexpected(known.error());
  Capability c;
  const auto* id = member(document, "identifier");
  if (id == nullptr || !id->is_string()) return std::unexpected(std::string("capability: missing `identifier`"));
  c.identifier = id->get<std::string>();
  // `windows`, `webviews` and `remote` are optional, but when present each must be a list of
  // texts.
  auto list = [&](std::string_view key, std::vector<std::string>& into) -> std::expected<void, std::string> {
    const auto* v = member(document, key);
    if (v == nullptr) return {};
    auto read = texts(*v, fmt::format("capability `{}` {}", c.identifier, key));
    if (!read) return std::unexpected(read.error());
    into = std::move(*read);
    return {};
  };
  if (auto done = list("windows", c.windows); !done) return std::unexpected(done.error());
  if (auto done = list("webviews", c.webviews); !done) return std::unexpected(done.error());
  if (auto done = list("remote", c.remote_urls); !done) return std::unexpected(done.error());
  const auto* grants = member(document, "permissions");
  // The `permissions` array is required, though it may be empty.
  if (grants == nullptr || !grants->is_array())
    return std::unexpected(fmt::format("capability `{}`: missing `permissions`", c.identifier));
  // A grant is either a bare reference text or an object with a text `identifier` and optional
  // `allow` and `deny` scope lists. Other keys of a grant object go unchecked, and references are
  // resolved only later, by `resolve_capability`.
  for (const auto& g : *grants) {
    if (g.is_string()) {
      c.permissions.push_back({g.get<std::string>()});
      continue;
    }
    const auto* ref = g.is_object() ? member(g, "identifier") : nullptr;
    if (ref == nullptr || !ref->is_string())
      return std::unexpected(fmt::format("capability `{}`: a grant needs an identifier", c.identifier));
    CapabilityGrant grant{ref->get<std::string>()};
    if (const auto* a = member(g, "allow")) {
      auto read = scope_list(*a, grant.permission);
      if (!read) return std::unexpected(read.error());
      grant.allow = std::move(*read);
    }
    if (const auto* d = member(g, "deny")) {
      auto read = scope_list(*d, grant.permission);
      if (!read) return std::unexpected(read.error());
      grant.deny = std::move(*read);
    }
    c.permissions.push_back(std::move(grant));
  }
  return c;
}

}  // namespace zelk::shell::acl
