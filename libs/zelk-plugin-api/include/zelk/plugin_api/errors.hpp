#pragma once
// The error record of plugin command invocation and the plugin management commands, and the
// text taken from a caught panic.
//
// `PluginCommandError` reaches the interface as one text: the record as compact JSON, tagged
// by `code` in kebab case, the other keys in a fixed order per variant:
//   not-found | panic | quarantined | invalid-id | lock | lifecycle | unknown: code, message
//   blocked: code, message, reason, pluginId
//   timeout: code, message, timeoutMs
//
// Plain values; any thread.

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::plugin_api {

// Why the plugin store refuses to run a plugin's commands.
enum class BlockReason : std::uint8_t { PendingRestart, Quarantined, Failed, Disabled };

// "pending-restart", "quarantined", "failed", "disabled".
[[nodiscard]] std::string_view block_reason_name(BlockReason reason);
// The reverse; error "unknown variant `x`, expected one of ..." for any other text.
[[nodiscard]] std::expected<BlockReason, std::string> parse_block_reason(std::string_view text);

enum class PluginCommandErrorCode : std::uint8_t {
  NotFound,
  Blocked,
  Panic,
  Timeout,
  Quarantined,
  InvalidId,
  Lock,
  Lifecycle,
  Unknown,
};

// "not-found", "blocked", "panic", "timeout", "quarantined", "invalid-id", "lock", "lifecycle",
// "unknown".
[[nodiscard]] std::string_view command_error_code_name(PluginCommandErrorCode code);

struct PluginCommandError {
  PluginCommandErrorCode code = PluginCommandErrorCode::Unknown;
  std::string message;
  BlockReason reason = BlockReason::Failed;  // Blocked only
  std::string plugin_id;                     // Blocked only
  std::uint64_t timeout_ms = 0;              // Timeout only

  [[nodiscard]] static PluginCommandError not_found(std::string message);
  [[nodiscard]] static PluginCommandError blocked(std::string message, BlockReason reason, std::string plugin_id);
  [[nodiscard]] static PluginCommandError panic(std::string message);
  [[nodiscard]] static PluginCommandError timeout(std::string message, std::uint64_t timeout_ms);
  [[nodiscard]] static PluginCommandError quarantined(std::string message);
  [[nodiscard]] static PluginCommandError invalid_id(std::string message);
  [[nodiscard]] static PluginCommandError lock(std::string message);
  [[nodiscard]] static PluginCommandError lifecycle(std::string message);
  [[nodiscard]] static PluginCommandError unknown(std::string message);

  // The record as a JSON value, keys in the variant's order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // What the interface receives: the compact JSON text.
  [[nodiscard]] std::string to_json_text() const;
  // "not-found: {message}", "timeout ({timeout_ms}ms): {message}", ...
  [[nodiscard]] std::string text() const;

  bool operator==(const PluginCommandError&) const = default;
};

// Reads the compact JSON text back (for tests and for callers that relay the error).
[[nodiscard]] std::expected<PluginCommandError, std::string> read_plugin_command_error(std::string_view text);

// The text of a caught panic: the message of a std::exception, a thrown std::string or
// C string as it is, otherwise "unknown panic payload". Never throws.
[[nodiscard]] std::string panic_payload_text(std::exception_ptr payload) noexcept;

}  // namespace zelk::plugin_api
