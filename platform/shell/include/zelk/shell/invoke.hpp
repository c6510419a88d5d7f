#pragma once
// Commands: handlers by name, the call context they receive, and argument readers.
//
// A synchronous handler runs on the main thread and returns its result; an asynchronous one is
// a coroutine run on the runtime. Either may fail with a text. A handler that throws is answered
// with an error; the exception never leaves the shell.
//
// Argument reading follows one rule for every command: a required key that is absent fails with
//   invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}
// and a value the reader refuses fails with
//   invalid args `{key}` for command `{cmd}`: {reason}
// An optional argument that is absent or null is none. A reader is any callable
// `const nlohmann::ordered_json& -> std::expected<T, std::string>` whose error is its reason.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/shell/acl.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::shell {

// The address of the interface's own page under the asset protocol.
inline constexpr std::string_view kAppPageUrl = "zelk://localhost/index.html";

struct InvokeRequest {
  std::string cmd{};  // an app command, or "plugin:<plugin>|<command>"
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  std::string window = "main";
  // Set by the front end from what carried the call (the web view and its page's address),
  // never from the call's payload.
  std::string webview = "main";
  std::string url = std::string(kAppPageUrl);
};

// What the permission gate attached to a call it let through: the grants that admitted it and
// the scope entries they carry (empty when the app runs without permission tables).
struct CallPermissions {
  std::vector<acl::GrantEntry> grants{};
  acl::ScopeRule scope{};
};

// Texts of the argument rules above.
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "Command {} not found"
std::string command_not_found_text(std::string_view cmd);

// What one command call gets. Cheap to copy; owns its arguments.
class Invoke {
 public:
  Invoke(std::string plugin, std::string command, nlohmann::ordered_json args, std::string window, AppHandle app,
         std::shared_ptr<const CallPermissions> permissions = {});

  const std::string& command() const { return command_; }  // without the plugin prefix
  const std::string& plugin() const { return plugin_; }    // empty for app commands
  const nlohmann::ordered_json& args() const { return args_; }
  const std::string& window() const { return window_; }
  const AppHandle& app() const { return app_; }
  // The grants and scope entries the gate passed with this call; a command with a scope
  // applies its own rule to `scope().allow` and `scope().deny`.
  const std::vector<acl::GrantEntry>& grants() const;
  const acl::ScopeRule& scope() const;

  // The value under `key`, or nullptr when absent (or when the arguments are not an object).
  const nlohmann::ordered_json* find_arg(std::string_view key) const;

  template <class T, class Reader>
  std::expected<T, std::string> arg(std::string_view key, Reader&& reader) const {
    const auto* value = find_arg(key);
    if (value == nullptr) return std::unexpected(invalid_args_text(command_, key, missing_key_reason(command_, key)));
    auto read = std::invoke(std::forward<Reader>(reader), *value);
    if (!read) return std::unexpected(invalid_args_text(command_, key, read.error()));
    return T(std::move(*read));
  }

  template <class T, class Reader>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key, Reader&& reader) const {
    const auto* value = find_arg(key);
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto read = std::invoke(std::forward<Reader>(reader), *value);
    if (!read) return std::unexpected(invalid_args_text(command_, key, read.error()));
    return std::optional<T>(T(std::move(*read)));
  }

  // Managed state asked for by the parameter name `field`.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state_arg(std::string_view field) const {
    if (auto value = app_.try_state<T>()) return value;
    return std::unexpected(state_not_managed_text(field) + " on command `" + command_ + "`");
  }

 private:
  std::string plugin_;
  std::string command_;
  nlohmann::ordered_json args_;
  std::string window_;
  AppHandle app_;
  std::shared_ptr<const CallPermissions> permissions_;
};

// Trivial readers; typed record readers come from elsewhere with their own texts.
namespace read {
// The "invalid type: {unexpected}, expected {what}" reason.
std::string invalid_type(const nlohmann::ordered_json& got, std::string_view expected);
// Any JSON value, null included.
std::expected<nlohmann::ordered_json, std::string> value(const nlohmann::ordered_json& v);
std::expected<nlohmann::ordered_json, std::string> object(const nlohmann::ordered_json& v);
std::expected<std::string, std::string> string(const nlohmann::ordered_json& v);
std::expected<bool, std::string> boolean(const nlohmann::ordered_json& v);
}  // namespace read

// Main thread.
using SyncCommand = std::function<CommandResult(const Invoke&)>;
// Runs on the runtime.
using AsyncCommand = std::function<boost::asio::awaitable<CommandResult>(Invoke)>;

class CommandSet {
 public:
  struct Entry {
    std::string name{};
    std::variant<SyncCommand, AsyncCommand> handler{};
  };

  CommandSet& add_sync(std::string name, SyncCommand handler);
  CommandSet& add_async(std::string name, AsyncCommand handler);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace zelk::shell
