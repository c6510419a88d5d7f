#pragma once
// The runtime authority: the gate every call from a page passes before any command runs.
//
// A call is local when its page is one the application serves itself: the asset protocol's
// origin, and the development server's address where the build enables it. Every other page,
// the `zelk-pin` scheme's included (it shows a network server's content), is remote. The origin
// comes from the front end that received the call (the browser's request), never from the
// call's payload.
//
// Application commands from a local page pass without a table entry; a plugin command passes
// only when the access table grants its key "plugin:<plugin>|<command>" to the calling window
// or web view for that kind of page; a remote page can call nothing. A refused call is answered
// "Command {} not allowed by ACL" and nothing runs. A passing call carries the scope entries of
// the grants that admitted it.
//
// Threads. `RuntimeAuthority::start` runs the table builder on its own thread with an 8 MiB
// stack; the first `decide` waits for it. Every `decide` takes the authority's one lock, so
// concurrent checks are serialised; any thread may call it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/os/threads.hpp"
#include "zelk/shell/acl.hpp"
#include "zelk/shell/invoke.hpp"

namespace zelk::shell {

struct LocalOrigins {
  std::string asset_scheme = "zelk";
  std::string asset_host = "localhost";
  // The development server ("http://127.0.0.1:1420/"); set only by development and test builds.
  std::optional<std::string> dev_url{};
};

struct CallOrigin {
  bool local = true;
  std::string url{};  // the page's full address, for remote origins
  friend bool operator==(const CallOrigin&, const CallOrigin&) = default;
};

// Compares scheme, host and port exactly (after the URL parser's case folding of scheme and
// host); an address that does not parse is remote.
CallOrigin classify_origin(std::string_view page_url, const LocalOrigins& local);

// "Command {} not allowed by ACL"
std::string not_allowed_by_acl_text(std::string_view cmd);
// "plugin {} not found"
std::string plugin_not_found_text(std::string_view plugin);

struct AuthorityTables {
  acl::AclManifests manifests;
  acl::AccessTable access;
};
// Called once, on the builder thread.
using AuthorityBuilder = std::function<AuthorityTables()>;

class CommandAuthority {
 public:
  explicit CommandAuthority(AuthorityTables tables);

  // The entries of `granted` that admit the call (under the full name, then under its
  // wildcard key), or none. A matching entry in `refused` refuses the call whatever is granted.
  std::optional<std::vector<acl::GrantEntry>> check_command(std::string_view command, std::string_view window,
                                                            std::string_view webview, const CallOrigin& origin) const;
  // The scope entries of the entries that carry a scope number, in entry order.
  acl::ScopeRule scope_of(const std::vector<acl::GrantEntry>& entries) const;

  const acl::AclManifests& manifests() const { return tables_.manifests; }
  const acl::AccessTable& access() const { return tables_.access; }

 private:
  AuthorityTables tables_;
};

// What the gate decided for one call.
struct GateDecision {
  std::optional<std::string> refusal{};  // set: answer the call with it, run nothing
  CallPermissions permissions{};
};

class RuntimeAuthority {
 public:
  // Starts the builder thread. Fails with "failed to spawn runtime authority builder thread".
  static std::expected<std::unique_ptr<RuntimeAuthority>, std::string> start(AuthorityBuilder builder,
                                                                            LocalOrigins origins);
  ~RuntimeAuthority();  // waits for the builder when it still runs
  RuntimeAuthority(const RuntimeAuthority&) = delete;
  RuntimeAuthority& operator=(const RuntimeAuthority&) = delete;

  // Any thread. The first call waits for the builder; when the builder failed, it writes
  // "runtime authority builder thread panicked" to standard error and ends the program.
  GateDecision decide(std::string_view cmd, std::string_view window, std::string_view webview,
                      std::string_view page_url);

 private:
  RuntimeAuthority(LocalOrigins origins) : origins_(std::move(origins)) {}
  CommandAuthority& built();  // with `mutex_` held

  // --- Set once at start. ---
  const LocalOrigins origins_;

  // --- Written by the builder thread only, read after it is joined. ---
  std::optional<AuthorityTables> result_;
  std::string failure_;

  // --- Guarded by `mutex_` (taken alone). ---
  std::mutex mutex_;
  os::NamedThread builder_;
  std::optional<CommandAuthority> authority_;
};

}  // namespace zelk::shell
