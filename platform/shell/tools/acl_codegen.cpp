// Build step: resolves the authored permission manifests and capabilities into C++ source
// that builds the two permission tables from constants, so the program reads no capability
// definition at run time.
//
//   zelk_acl_codegen <manifests.json> <out.cpp> <namespace> <capability.json>...
//
// The output defines, in <namespace>, `build_acl_manifests()` and `build_resolved_capability()`.
// Any fault in the data (unknown permission, commands out of order, bad pattern) fails the build.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk/shell/acl.hpp"

namespace {

using nlohmann::ordered_json;
using namespace zelk::shell::acl;

// Builds a C++ string literal. Quote and backslash get a backslash, and bytes below 0x20 or from
// 0x7f up become three-digit octal escapes, so UTF-8 passes byte for byte. A newline becomes \012,
// and because an octal escape stops after three digits, a digit that follows cannot join it.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A braced list of literals; an empty list gives "{}".
std::string texts(const std::vector<std::string>& list) {
  std::string out = "{";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + literal(list[i]);
  return out + "}";
}

// Rebuilds a scope value as C++ source. Objects and arrays are rebuilt member by member in their
// stored order, and strings and null are written directly. Any other kind goes through its JSON
// text, so 3 becomes ScopeValue::parse("3").
std::string value(const ScopeValue& v) {
  switch (v.type()) {
    case ordered_json::value_t::object: {
      std::string out = "ScopeValue::object({";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += fmt::format("{}{{{}, {}}}", first ? "" : ", ", literal(k), value(item));
        first = false;
      }
      return out + "})";
    }
    case ordered_json::value_t::array: {
      std::string out = "ScopeValue::array({";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + value(v[i]);
      return out + "})";
    }
    case ordered_json::value_t::string:
      return fmt::format("ScopeValue({})", literal(v.get_ref<const std::string&>()));
    case ordered_json::value_t::null:
      return "ScopeValue(nullptr)";
    default:
      return fmt::format("ScopeValue::parse({})", literal(v.dump()));
  }
}

std::string values(const std::vector<ScopeValue>& list) {
  std::string out = "std::vector<ScopeValue>{";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + value(list[i]);
  return out + "}";
}

// nullopt stays apart from an empty list, which values() would write as an empty vector.
std::string optional_values(const std::optional<std::vector<ScopeValue>>& list) {
  return list ? values(*list) : "std::nullopt";
}

std::string set(const PermissionSet& s) {
  return fmt::format("PermissionSet{{{}, {}, {}}}", literal(s.identifier), literal(s.description), texts(s.permissions));
}

std::string patterns(const std::vector<WindowPattern>& list) {
  std::string out = "{";
  // Each pattern becomes a call to the generated pattern() helper, which compiles the text again
  // at start-up and calls value() on the result.
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + fmt::format("pattern({})", literal(list[i].text()));
  return out + "}";
}

std::string entries(const std::vector<GrantEntry>& list) {
  std::string out = "std::vector<GrantEntry>{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    // A missing scope number is written as std::nullopt, and the origin rule as either the
    // local-pages rule or a remote pattern.
    out += fmt::format("{}entry({}, {}, {}, {})", i ? ", " : "",
                       e.scope_number ? fmt::format("std::uint64_t{{{}}}", *e.scope_number) : "std::nullopt",
                       patterns(e.window_patterns), patterns(e.webview_patterns),
                       e.origin_rule.local ? "OriginRule::local_pages()"
                                           : fmt::format("OriginRule::remote({})", literal(e.origin_rule.remote_pattern)));
  }
  return out + "}";
}

// The helper namespace comes first because both generated functions call pattern() and entry().
std::string emit(const AclManifests& manifests, const AccessTable& table, const std::string& ns) {
  std::ostringstream o;
  o << "// Generated from config/capabilities at build time; edit the JSON there, not this file.\n"
       "#include <cstdint>\n#include <optional>\n\n#include \"zelk/shell/acl.hpp\"\n\n"
    << "namespace " << ns << " {\n"
    << "using namespace zelk::shell::acl;\n\nnamespace {\n"
       "WindowPattern pattern(const char* text) { return WindowPattern::compile(text).value(); }\n"
       "GrantEntry entry(std::optional<std::uint64_t> scope, std::vector<WindowPattern> windows,\n"
       "                 std::vector<WindowPattern> webviews, OriginRule origin) {\n"
       "  return GrantEntry{scope, std::move(windows), std::move(webviews), std::move(origin)};\n}\n"
       "}  // namespace\n\n";

  o << "AclManifests build_acl_manifests() {\n  AclManifests m;\n";
  for (const auto& [key, man] : manifests) {
    o << "  {\n    auto& p = m[" << literal(key) << "];\n";
    if (man.default_permission) o << "    p.default_permission = " << set(*man.default_permission) << ";\n";
    for (const auto& [id, perm] : man.permissions)
      o << "    p.permissions.emplace(" << literal(id) << ", Permission{" << literal(perm.identifier) << ", "
        << (perm.description ? literal(*perm.description) : "std::nullopt") << ", " << texts(perm.allowed_commands)
        << ", " << texts(perm.denied_commands) << ", " << optional_values(perm.allowed_scopes) << ", "
        << optional_values(perm.denied_scopes) << ", std::nullopt, std::nullopt});\n";
    for (const auto& [id, s] : man.permission_sets)
      o << "    p.permission_sets.emplace(" << literal(id) << ", " << set(s) << ");\n";
    o << "    p.plugin_commands = " << texts(man.plugin_commands) << ";\n  }\n";
  }
  o << "  return m;\n}\n\n";

  o << "AccessTable build_resolved_capability() {\n  AccessTable t;\n";
  for (const auto& [key, list] : table.granted)
    o << "  t.granted.emplace(" << literal(key) << ", " << entries(list) << ");\n";
  for (const auto& [key, list] : table.refused)
    o << "  t.refused.emplace(" << literal(key) << ", " << entries(list) << ");\n";
  for (const auto& [n, rule] : table.scopes)
    o << "  t.scopes.emplace(" << n << ", ScopeRule{" << values(rule.allow) << ", " << values(rule.deny) << "});\n";
  for (const auto& [name, rule] : table.plugin_scopes)
    o << "  t.plugin_scopes.emplace(" << literal(name) << ", ScopeRule{" << values(rule.allow) << ", "
      << values(rule.deny) << "});\n";
  // The flag is written as a literal true or false.
  o << "  t.checks_app_commands = " << (table.checks_app_commands ? "true" : "false") << ";\n  return t;\n}\n\n}  // namespace "
    << ns << "\n";
  return o.str();
}

// The whole file is read before parsing, so a parse error comes back with the path in front
// instead of escaping as an exception.
std::expected<ordered_json, std::string> read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return ordered_json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", path, e.what()));
  }
}

// Returns 1 so that main can return fail(...) as its exit status.
int fail(const std::string& text) {
  std::fprintf(stderr, "zelk_acl_codegen: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Three fixed arguments plus at least one capability file makes five or more.
  if (argc < 5) return fail("usage: zelk_acl_codegen <manifests.json> <out.cpp> <namespace> <capability.json>...");
  auto manifest_doc = read(argv[1]);
  if (!manifest_doc) return fail(manifest_doc.error());
  auto manifests = manifests_from_json(*manifest_doc);
  if (!manifests) return fail(manifests.error());
  std::vector<Capability> capabilities;
  // Capability files start at argv[4]. Their errors get the file name in front, since
  // capability_from_json sees only the parsed document.
  for (int i = 4; i < argc; ++i) {
    auto doc = read(argv[i]);
    if (!doc) return fail(doc.error());
    auto capability = capability_from_json(*doc);
    if (!capability) return fail(fmt::format("{}: {}", argv[i], capability.error()));
    capabilities.push_back(std::move(*capability));
  }
  // Resolution runs only after every file has loaded, and the output file is opened only after
  // emit. A failure therefore leaves any earlier output file as it was.
  auto table = resolve_capability(*manifests, capabilities);
  if (!table) return fail(table.error());
  const auto source = emit(*manifests, *table, argv[3]);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << source;
  // A stream that failed to open stays failed, so this check also catches an output file that
  // could not be created.
  if (!out.flush()) return fail(fmt::format("cannot write {}", argv[2]));
  return 0;
}
