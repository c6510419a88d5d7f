#pragma once
// The steps of call_plugin_command (call.cpp) that catch what plugin code throws.

#include <string>
#include <string_view>

#include "zelk/core/oneshot.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::plugin_runtime::detail {

// A synchronous handler call with a thrown exception turned into a panic.
[[nodiscard]] PluginCallResult call_sync_catching(const PluginCommand& command, std::string_view args) noexcept;

// Starts an asynchronous command; its one result arrives on the receiver. A
// starter that throws, or a command with no starter, completes at once.
[[nodiscard]] core::OneShotReceiver<PluginCallResult> start_async_catching(const PluginCommand& command,
                                                                           std::string_view args);

// Compact JSON text of an argument; invalid UTF-8 is replaced, never thrown.
[[nodiscard]] std::string args_text(const nlohmann::ordered_json& args);

}  // namespace zelk::plugin_runtime::detail
