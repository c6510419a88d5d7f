/*
 * Converts between this library's Value tree and nlohmann::ordered_json and provides the
 * whole-text entry points. parse runs the stream reader over the text through run_text and reports
 * any fault as a message string. parse_ordered goes through a Value first. from_ordered_json walks
 * an ordered_json with a depth budget of nesting_limit, so over-deep input fails with the
 * recursion-limit message instead of recursing without bound. position_of turns a byte offset into
 * a line and column.
 */
#include "zelk/core/json/parser.hpp"

#include <cmath>

#include "json/number_text.hpp"
#include "json/stream.hpp"

namespace zelk::core::json {

// Searches from the back, so with repeated keys the last member wins; this agrees with
// to_ordered_json, which also keeps the last value.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Position position_of(std::string_view text, std::size_t offset) {
  // An offset past the end is clamped to the end of the text.
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line;
  }
  return Position{line, offset - line_start};
}

core::expected<Value, std::string> parse(std::string_view text) {
  Value out;
  // After the body succeeds, run_text also calls the stream's end check, and it appends a position
  // to the message when the fault has one.
  if (auto error = detail::run_text(text, [&](detail::Stream& s) { return detail::read_any(s, out); }))
    return core::unexpected(std::move(*error));
  return out;
}

core::expected<nlohmann::ordered_json, std::string> parse_ordered(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return core::unexpected(std::move(tree.error()));
  return to_ordered_json(*tree);
}

nlohmann::ordered_json to_ordered_json(const Value& value) {
  switch (value.kind) {
    case ValueKind::null:
      return nullptr;
    case ValueKind::boolean:
      return value.boolean;
    case ValueKind::number:
      switch (value.number_kind) {
        case NumberKind::unsigned_integer:
          return value.unsigned_value;
        case NumberKind::negative_integer:
          return value.signed_value;
        case NumberKind::floating:
          return value.float_value;
      }
      // Reached only for a number_kind outside the three listed.
      return nullptr;
    case ValueKind::string:
      return value.text;
    case ValueKind::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const Value& item : value.items) out.push_back(to_ordered_json(item));
      return out;
    }
    case ValueKind::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // operator[] keeps the first place of a repeated key; assignment keeps the last value.
      for (const Value::Member& m : value.members) out[m.key] = to_ordered_json(m.value);
      return out;
    }
  }
  return nullptr;
}

namespace {

// Each array or object takes one level of `remaining`; the recursion ends where the
// text parser's would, so its depth is bounded whatever the value's.
bool convert(const nlohmann::ordered_json& value, Value& out, int remaining) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out.kind = ValueKind::null;
      break;
    case T::boolean:
      out.kind = ValueKind::boolean;
      out.boolean = value.get<bool>();
      break;
    case T::number_unsigned:
      out.kind = ValueKind::number;
      out.number_kind = NumberKind::unsigned_integer;
      out.unsigned_value = value.get<std::uint64_t>();
      // float_value and text are filled for integers too, so a reader that asks for the double or
      // the spelling of any number finds one.
      out.float_value = static_cast<double>(out.unsigned_value);
      out.text = std::to_string(out.unsigned_value);
      break;
    case T::number_integer: {
      const auto i = value.get<std::int64_t>();
      out.kind = ValueKind::number;
      // Non-negative signed integers are stored as unsigned_integer, so an integer gets the same
      // kind whichever nlohmann type held it.
      if (i >= 0) {
        out.number_kind = NumberKind::unsigned_integer;
        out.unsigned_value = static_cast<std::uint64_t>(i);
      } else {
        out.number_kind = NumberKind::negative_integer;
        out.signed_value = i;
      }
      out.float_value = static_cast<double>(i);
      out.text = std::to_string(i);
      break;
    }
    case T::number_float:
      out.kind = ValueKind::number;
      out.number_kind = NumberKind::floating;
      out.float_value = value.get<double>();
      // text takes the writer's shortest layout, e.g. 1e20 becomes "1e20" and 2.5 becomes "2.5".
      out.text = detail::shortest_f64(out.float_value);
      break;
    case T::string:
      out.kind = ValueKind::string;
      out.text = value.get_ref<const std::string&>();
      break;
    case T::array:
      // remaining is decremented before the test, so the top-level container already uses one
      // unit. At most nesting_limit - 1 nested containers are accepted, and the next one fails.
      if (--remaining == 0) return false;
      out.kind = ValueKind::array;
      out.items.reserve(value.size());
      for (const auto& item : value) {
        // emplace_back supplies a default Value that convert fills in place; on failure the partly
        // built tree is left as it is, and the error propagates up.
        if (!convert(item, out.items.emplace_back(), remaining)) return false;
      }
      break;
    case T::object:
      if (--remaining == 0) return false;
      out.kind = ValueKind::object;
      out.members.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        Value::Member& m = out.members.emplace_back();
        m.key = key;
        if (!convert(item, m.value, remaining)) return false;
      }
      break;
    case T::binary: {
      if (--remaining == 0) return false;
      out.kind = ValueKind::array;
      // Each byte becomes one unsigned number item, with its double and decimal text filled as for
      // other integers.
      for (const std::uint8_t byte : value.get_binary()) {
        Value& b = out.items.emplace_back();
        b.kind = ValueKind::number;
        b.unsigned_value = byte;
        b.float_value = byte;
        b.text = std::to_string(byte);
      }
      break;
    }
  }
  return true;
}

}  // namespace

core::expected<Value, std::string> from_ordered_json(const nlohmann::ordered_json& value) {
  Value out;
  // The only failure convert reports is running out of depth, hence the fixed recursion-limit
  // message.
  if (!convert(value, out, nesting_limit)) return core::unexpected(std::string(detail::msg::recursion_limit));
  return out;
}

}  // namespace zelk::core::json
