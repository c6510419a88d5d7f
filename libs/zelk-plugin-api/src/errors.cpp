/*
 * Models plugin command errors as one flat struct whose code decides which extra members matter.
 * Blocked uses a reason and a plugin id, Timeout uses a timeout in milliseconds, and every other
 * code uses only the message. Factory functions set the code and its members, to_json and text
 * render them, and read_plugin_command_error parses a flat wire record before requiring the
 * members that its code needs. Code names and block reason names live in tables indexed by enum
 * value, and code_reader builds its enum mapping straight from kCodeNames, so both tables must
 * follow their enum order.
 */
#include "zelk/plugin_api/errors.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "zelk/core/blocking.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::plugin_api {

namespace json = core::json;
using nlohmann::ordered_json;

namespace {

// Indexed by BlockReason value, so PendingRestart is 0 and Disabled is 3. block_reason_reader
// lists the same names by hand, so the table and that reader must change together.
constexpr std::array<std::string_view, 4> kBlockReasonNames = {"pending-restart", "quarantined", "failed",
                                                                "disabled"};
// The order must match PluginCommandErrorCode exactly, because code_reader casts each index to the
// enum; for example, index 4 becomes the code named "quarantined".
constexpr std::array<std::string_view, 9> kCodeNames = {"not-found", "blocked",  "panic",     "timeout", "quarantined",
                                                        "invalid-id", "lock",    "lifecycle", "unknown"};

const json::Reader<BlockReason>& block_reason_reader() {
  static const auto reader = json::EnumSpec<BlockReason>("BlockReason")
                                 .unit("pending-restart", BlockReason::PendingRestart)
                                 .unit("quarantined", BlockReason::Quarantined)
                                 .unit("failed", BlockReason::Failed)
                                 .unit("disabled", BlockReason::Disabled)
                                 .build();
  return reader;
}

const json::Reader<PluginCommandErrorCode>& code_reader() {
  // Built in a lambda because the units come from a loop over kCodeNames rather than from a chain
  // of calls. The result is constructed once and kept for the life of the program.
  static const auto reader = [] {
    json::EnumSpec<PluginCommandErrorCode> spec("PluginCommandError");
    for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
      spec.unit(std::string(kCodeNames[i]), static_cast<PluginCommandErrorCode>(i));
    }
    return spec.build();
  }();
  return reader;
}

// The flat shape the JSON text has; the variant decides which members it needs.
struct WireError {
  PluginCommandErrorCode code = PluginCommandErrorCode::Unknown;
  std::string message;
  // Optional so that read_plugin_command_error can tell an absent member from a present one before
  // checking it against the code.
  std::optional<BlockReason> reason;
  std::optional<std::string> plugin_id;
  std::optional<std::uint64_t> timeout_ms;
};

const json::Reader<WireError>& wire_reader() {
  static const auto reader = json::RecordSpec<WireError>("PluginCommandError")
                                 .field("code", &WireError::code, code_reader())
                                 .field("message", &WireError::message)
                                 .field("reason", &WireError::reason, json::optional_of(block_reason_reader()))
                                 .optional()
                                 .field("pluginId", &WireError::plugin_id)
                                 .optional()
                                 .field("timeoutMs", &WireError::timeout_ms)
                                 .optional()
                                 .without_array_form()
                                 .build();
  return reader;
}

// Sets only the code and the message. The variant members keep their PluginCommandError defaults,
// and to_json ignores them for codes that don't use them.
PluginCommandError with(PluginCommandErrorCode code, std::string message) {
  PluginCommandError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

}  // namespace

std::string_view block_reason_name(BlockReason reason) { return kBlockReasonNames.at(static_cast<std::size_t>(reason)); }

std::expected<BlockReason, std::string> parse_block_reason(std::string_view text) {
  // The text is wrapped as a JSON string so that the enum reader does the matching. Only the four
  // lowercase names are accepted, because this reader registers no alternate spellings.
  return json::read_value<BlockReason>(ordered_json(std::string(text)), block_reason_reader());
}

std::string_view command_error_code_name(PluginCommandErrorCode code) {
  return kCodeNames.at(static_cast<std::size_t>(code));
}

PluginCommandError PluginCommandError::not_found(std::string message) {
  return with(PluginCommandErrorCode::NotFound, std::move(message));
}
PluginCommandError PluginCommandError::blocked(std::string message, BlockReason reason, std::string plugin_id) {
  auto e = with(PluginCommandErrorCode::Blocked, std::move(message));
  e.reason = reason;
  e.plugin_id = std::move(plugin_id);
  return e;
}
PluginCommandError PluginCommandError::panic(std::string message) {
  return with(PluginCommandErrorCode::Panic, std::move(message));
}
PluginCommandError PluginCommandError::timeout(std::string message, std::uint64_t timeout_ms) {
  auto e = with(PluginCommandErrorCode::Timeout, std::move(message));
  e.timeout_ms = timeout_ms;
  return e;
}
PluginCommandError PluginCommandError::quarantined(std::string message) {
  return with(PluginCommandErrorCode::Quarantined, std::move(message));
}
PluginCommandError PluginCommandError::invalid_id(std::string message) {
  return with(PluginCommandErrorCode::InvalidId, std::move(message));
}
PluginCommandError PluginCommandError::lock(std::string message) {
  return with(PluginCommandErrorCode::Lock, std::move(message));
}
PluginCommandError PluginCommandError::lifecycle(std::string message) {
  return with(PluginCommandErrorCode::Lifecycle, std::move(message));
}
PluginCommandError PluginCommandError::unknown(std::string message) {
  return with(PluginCommandErrorCode::Unknown, std::move(message));
}

ordered_json PluginCommandError::to_json() const {
  ordered_json out = ordered_json::object();
  out["code"] = command_error_code_name(code);
  out["message"] = message;
  // Extra members are written only for the codes that use them, matching the checks that
  // read_plugin_command_error makes when reading them back.
  if (code == PluginCommandErrorCode::Blocked) {
    out["reason"] = block_reason_name(reason);
    out["pluginId"] = plugin_id;
  } else if (code == PluginCommandErrorCode::Timeout) {
    out["timeoutMs"] = timeout_ms;
  }
  return out;
}

std::string PluginCommandError::to_json_text() const {
  // Writing a value tree cannot fail short of running out of memory; the text form is the
  // fallback the interface understands then.
  try {
    return json::write_compact(to_json());
  } catch (...) {
    return text();
  }
}

std::string PluginCommandError::text() const {
  // Timeout puts the limit into the prefix: code Timeout with 500 and "slow" gives "timeout
  // (500ms): slow", while NotFound with "x" gives "not-found: x".
  if (code == PluginCommandErrorCode::Timeout) return fmt::format("timeout ({}ms): {}", timeout_ms, message);
  return fmt::format("{}: {}", command_error_code_name(code), message);
}

std::expected<PluginCommandError, std::string> read_plugin_command_error(std::string_view text) {
  auto wire = json::read_text<WireError>(text, wire_reader());
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Members that the code does not use are dropped here, so a panic record carrying timeoutMs
  // yields an error with the default timeout.
  PluginCommandError e = with(wire->code, std::move(wire->message));
  if (e.code == PluginCommandErrorCode::Blocked) {
    // Presence is checked only once the code is known. {"code":"timeout","message":"x"} passes the
    // flat read and then fails here with "missing field `timeoutMs`".
    if (!wire->reason) return std::unexpected(std::string("missing field `reason`"));
    if (!wire->plugin_id) return std::unexpected(std::string("missing field `pluginId`"));
    e.reason = *wire->reason;
    e.plugin_id = std::move(*wire->plugin_id);
  } else if (e.code == PluginCommandErrorCode::Timeout) {
    if (!wire->timeout_ms) return std::unexpected(std::string("missing field `timeoutMs`"));
    e.timeout_ms = *wire->timeout_ms;
  }
  return e;
}

std::string panic_payload_text(std::exception_ptr payload) noexcept {
  // Delegates to core::exception_text, with "unknown panic payload" as the fallback message.
  return core::exception_text(std::move(payload), "unknown panic payload");
}

}  // namespace zelk::plugin_api
