#pragma once
// invoke_plugin_command: the interface's calls into plugin code.
//
// call_plugin_command (call.hpp) with the store check, `Timings::invoke_limit`
// for asynchronous commands not marked long-running, and strikes for panics
// and time-outs (strikes.hpp); past the limit the caller is answered with the
// time-out record while the plugin's call runs on.
//
// The answer is the JSON value of the command, or a text: the compact JSON of
// a `PluginCommandError` (not-found, blocked, panic, timeout, lock, unknown),
// or a plain text ("Plugin returned invalid JSON: {}", a plugin error's text).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/core/debug_list.hpp"
#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_runtime/call.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_runtime/strikes.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

using InvokeAnswer = std::expected<nlohmann::ordered_json, std::string>;

// Runs one plugin command for the interface (see above). `store` may be null:
// no store check and no store write. Any executor of the app's runtime; the
// registry and the app must outlive the call (a time-out waiter keeps what it
// needs).
[[nodiscard]] boost::asio::awaitable<InvokeAnswer> invoke_plugin_command(
    std::shared_ptr<SharedPluginRegistry> registry, std::shared_ptr<PluginStoreAccess> store, shell::AppHandle app,
    std::string plugin_id, std::string command, nlohmann::ordered_json args);

// The answer text of a command error record (compact JSON, or its display
// text should writing fail).
[[nodiscard]] std::string command_error_answer(const plugin_api::PluginCommandError& error);

// The old name of core::debug_list, kept for host callers.
using core::debug_list;

}  // namespace zelk::plugin_runtime
