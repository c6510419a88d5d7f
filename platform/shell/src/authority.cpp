/*
 * Decides whether a webview may call a command, using tables of granted and refused entries keyed
 * by command name. The page URL is first classified as local (the asset scheme and host, or the
 * dev server) or remote. An entry admits a call only when its origin kind matches and one of its
 * webview or window patterns matches. RuntimeAuthority builds the tables on a separate thread
 * started by `start`; the first `decide` joins that thread under the mutex, and later calls reuse
 * the built tables. A refusal beats any grant, and scopes are gathered from the admitted grants.
 */
#include "zelk/shell/authority.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "log.hpp"

namespace zelk::shell {
namespace {

// Stack size handed to the builder thread at spawn.
constexpr std::size_t kBuilderStackBytes = 8 * 1024 * 1024;
constexpr std::string_view kBuilderPanicked = "runtime authority builder thread panicked";

// Each char goes through unsigned char, because std::tolower on a negative char is undefined; only
// ASCII case is folded.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Address {
  std::string scheme, host, port;
  bool has_host = false;
};

std::optional<Address> parse(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::nullopt;
  const auto sv = [](const auto& part) { return std::string_view(part.data(), part.size()); };
  return Address{lower(sv(url->scheme())), lower(sv(url->encoded_host())), std::string(sv(url->port())),
                 url->has_authority()};
}

// The entry must be for the same origin kind. A remote entry's pattern must also match the page
// URL. Finally, a webview pattern must match the webview label or a window pattern the window
// label. An empty pattern list matches nothing.
bool entry_admits(const acl::GrantEntry& entry, std::string_view window, std::string_view webview,
                  const CallOrigin& origin) {
  const auto& rule = entry.origin_rule;
  if (rule.local != origin.local) return false;
  if (!rule.local && !acl::wildcard_matches(rule.remote_pattern, origin.url)) return false;
  auto matches = [](const std::vector<acl::WindowPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const acl::WindowPattern& p) { return p.matches(label); });
  };
  return matches(entry.webview_patterns, webview) || matches(entry.window_patterns, window);
}

// Copies the entries under `key` that admit this call; an unknown key gives an empty list, which
// callers read as no match.
std::vector<acl::GrantEntry> admitted(const acl::GrantMap& map, std::string_view key, std::string_view window,
                                      std::string_view webview, const CallOrigin& origin) {
  std::vector<acl::GrantEntry> out;
  auto it = map.find(std::string(key));
  if (it == map.end()) return out;
  for (const auto& e : it->second)
    if (entry_admits(e, window, webview, origin)) out.push_back(e);
  return out;
}

}  // namespace

// Any text that fails to parse, or matches neither the asset origin nor the dev server, is remote
// and carries the full URL for remote-pattern matching.
CallOrigin classify_origin(std::string_view page_url, const LocalOrigins& local) {
  const CallOrigin remote{false, std::string(page_url)};
  auto page = parse(page_url);
  if (!page) return remote;
  // A page on the asset scheme is decided here and never reaches the dev-server check. With an
  // authority it must name the asset host; without one it is local only when the configured asset
  // host is empty.
  if (page->scheme == lower(local.asset_scheme)) {
    if (page->has_host ? page->host == lower(local.asset_host) : local.asset_host.empty()) return CallOrigin{};
    return remote;
  }
  // The dev URL is reparsed on each call, and one that does not parse never matches. The page must
  // have a host, so a hostless URL on the dev scheme stays remote.
  if (local.dev_url) {
    auto dev = parse(*local.dev_url);
    if (dev && page->scheme == dev->scheme && page->has_host && page->host == dev->host && page->port == dev->port)
      return CallOrigin{};
  }
  return remote;
}

std::string not_allowed_by_acl_text(std::string_view cmd) { return fmt::format("Command {} not allowed by ACL", cmd); }
std::string plugin_not_found_text(std::string_view plugin) { return fmt::format("plugin {} not found", plugin); }

CommandAuthority::CommandAuthority(AuthorityTables tables) : tables_(std::move(tables)) {}

std::optional<std::vector<acl::GrantEntry>> CommandAuthority::check_command(std::string_view command,
                                                                            std::string_view window,
                                                                            std::string_view webview,
                                                                            const CallOrigin& origin) const {
  // A wildcard key is checked besides the exact name: "*" for a name without '|', else the text
  // before the first '|' plus "|*". For example, "a|b" is also looked up as "a|*".
  const auto bar = command.find('|');
  const std::string wildcard = bar == std::string_view::npos ? "*" : std::string(command.substr(0, bar)) + "|*";
  const auto& access = tables_.access;
  // Nothing that a refusal covers passes, whatever is granted beside it.
  if (!admitted(access.refused, command, window, webview, origin).empty() ||
      !admitted(access.refused, wildcard, window, webview, origin).empty())
    return std::nullopt;
  // Exact-name grants come first in the result, then wildcard grants; an empty union becomes
  // nullopt, meaning not granted.
  auto kept = admitted(access.granted, command, window, webview, origin);
  auto wild = admitted(access.granted, wildcard, window, webview, origin);
  kept.insert(kept.end(), wild.begin(), wild.end());
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Appends the allow and deny rules of each entry's scope in entry order; entries without a scope
// number add nothing, and rules of a scope shared by two entries are added twice.
acl::ScopeRule CommandAuthority::scope_of(const std::vector<acl::GrantEntry>& entries) const {
  acl::ScopeRule out;
  for (const auto& e : entries) {
    if (!e.scope_number) continue;
    auto rule = tables_.access.scopes.find(*e.scope_number);
    if (rule == tables_.access.scopes.end()) continue;  // the tables are made together; cannot happen
    out.allow.insert(out.allow.end(), rule->second.allow.begin(), rule->second.allow.end());
    out.deny.insert(out.deny.end(), rule->second.deny.begin(), rule->second.deny.end());
  }
  return out;
}

// The object is made first so the builder thread can write its result or failure text straight
// into it through a raw pointer. Any exception from the builder is caught there and kept as text.
std::expected<std::unique_ptr<RuntimeAuthority>, std::string> RuntimeAuthority::start(AuthorityBuilder builder,
                                                                                     LocalOrigins origins) {
  std::unique_ptr<RuntimeAuthority> self(new RuntimeAuthority(std::move(origins)));
  auto* target = self.get();
  auto thread = os::spawn_named_thread(
      "zelk-acl-builder",
      [target, build = std::move(builder)] {
        try {
          target->result_ = build();
        } catch (const std::exception& e) {
          target->failure_ = e.what();
        } catch (...) {
          target->failure_ = "unknown exception";
        }
      },
      kBuilderStackBytes);
  // On a failed spawn `self` is destroyed with no joinable thread and the error is returned.
  if (!thread) return std::unexpected(std::string("failed to spawn runtime authority builder thread"));
  // `builder_` is stored under the mutex because `built` and the destructor touch it under the
  // same lock.
  std::lock_guard lock(self->mutex_);
  self->builder_ = std::move(*thread);
  return {std::move(self)};
}

// Joining keeps the builder thread from writing into a freed object when the authority is dropped
// before any decision.
RuntimeAuthority::~RuntimeAuthority() {
  std::lock_guard lock(mutex_);
  if (builder_.joinable()) builder_.join();
}

// Caller holds `mutex_`. The first use waits for the builder and moves its result into
// `authority_`; later calls return that without joining. A failed build is logged, echoed to
// stderr, and ends the process.
CommandAuthority& RuntimeAuthority::built() {
  if (authority_) return *authority_;
  if (builder_.joinable()) builder_.join();
  if (!result_) {
    shell_log()->critical("{}: {}", kBuilderPanicked, failure_);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kBuilderPanicked.size()), kBuilderPanicked.data());
    std::fflush(stderr);
    // The tables come from constants; without them no call can be decided.
    std::terminate();
  }
  authority_.emplace(std::move(*result_));
  result_.reset();
  return *authority_;
}

// Origin classification happens before the lock; only table use is serialised, and the first call
// may block until the builder finishes.
GateDecision RuntimeAuthority::decide(std::string_view cmd, std::string_view window, std::string_view webview,
                                      std::string_view page_url) {
  const auto origin = classify_origin(page_url, origins_);
  const bool plugin_call = cmd.starts_with("plugin:");
  GateDecision decision;
  std::lock_guard lock(mutex_);
  auto& authority = built();
  auto entries = authority.check_command(cmd, window, webview, origin);
  // A local call to an app command (no "plugin:" prefix) passes when app commands are not checked;
  // matching grants are attached but no scope is computed. Every other call needs at least one
  // admitting grant, else it is refused with a text naming the command.
  if (!plugin_call && origin.local && !authority.access().checks_app_commands) {
    if (entries) decision.permissions.grants = std::move(*entries);
    return decision;
  }
  if (!entries) {
    decision.refusal = not_allowed_by_acl_text(cmd);
    return decision;
  }
  decision.permissions.scope = authority.scope_of(*entries);
  decision.permissions.grants = std::move(*entries);
  return decision;
}

}  // namespace zelk::shell
