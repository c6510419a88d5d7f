/*
 * Holds the data of one command call: plugin, command name, JSON arguments, window, app handle and
 * the permissions granted to it. Also provides the error texts and small JSON readers that
 * handlers use to check their arguments. Each `read` helper returns the value or an invalid-type
 * text describing what arrived. CommandSet collects named sync or async handlers in the order they
 * are added.
 */
#include "zelk/shell/invoke.hpp"

#include <fmt/format.h>

namespace zelk::shell {

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found_text(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

Invoke::Invoke(std::string plugin, std::string command, nlohmann::ordered_json args, std::string window, AppHandle app,
               std::shared_ptr<const CallPermissions> permissions)
    : plugin_(std::move(plugin)),
      command_(std::move(command)),
      args_(std::move(args)),
      window_(std::move(window)),
      app_(std::move(app)),
      permissions_(std::move(permissions)) {
  // A missing permission set is replaced by one shared empty set, so grants() and scope() can
  // always dereference permissions_.
  if (!permissions_) {
    static const auto none = std::make_shared<const CallPermissions>();
    permissions_ = none;
  }
}

const std::vector<acl::GrantEntry>& Invoke::grants() const { return permissions_->grants; }
const acl::ScopeRule& Invoke::scope() const { return permissions_->scope; }

// Non-object arguments (array, null and the like) have no named keys and give nullptr. The pointer
// stays valid only while this Invoke's args do.
const nlohmann::ordered_json* Invoke::find_arg(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

namespace read {

namespace {
// How the deserialiser names a value it did not expect.
std::string unexpected_value(const nlohmann::ordered_json& v) {
  using nlohmann::ordered_json;
  // Names scalars with their value, e.g. integer `5`, floating point `1.5`, or string "a" with
  // dump's quotes and escapes. Arrays and objects are named by kind only; other types become
  // "value".
  switch (v.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case ordered_json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case ordered_json::value_t::string:
      return fmt::format("string {}", v.dump());
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::object:
      return "map";
    default:
      return "value";
  }
}
}  // namespace

// For example, the number 3 where a string was expected gives "invalid type: integer `3`, expected
// a string".
std::string invalid_type(const nlohmann::ordered_json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_value(got), expected);
}

// Accepts any value, null included, unchanged.
std::expected<nlohmann::ordered_json, std::string> value(const nlohmann::ordered_json& v) { return v; }

std::expected<nlohmann::ordered_json, std::string> object(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  return v;
}

std::expected<std::string, std::string> string(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> boolean(const nlohmann::ordered_json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

}  // namespace read

// Names are not checked, and duplicates are kept in order.
CommandSet& CommandSet::add_sync(std::string name, SyncCommand handler) {
  entries_.push_back({std::move(name), std::move(handler)});
  return *this;
}

CommandSet& CommandSet::add_async(std::string name, AsyncCommand handler) {
  entries_.push_back({std::move(name), std::move(handler)});
  return *this;
}

}  // namespace zelk::shell
