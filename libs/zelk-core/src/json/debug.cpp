/*
 * Renders values as debug text. Strings go through the shared debug_string quoting and floats
 * through the number_text spellings. An ordered_json tree becomes nested Null, Bool, Number,
 * String, Array and Object forms. DebugStruct builds a `Name { a: x, b: y }` style text by
 * appending each rendered field to out_, and any_ records whether a field has been written yet.
 */
#include "zelk/core/json/debug.hpp"

#include "json/number_text.hpp"
#include "zelk/core/debug_list.hpp"

namespace zelk::core::json {

std::string debug_text(std::string_view text) { return zelk::core::debug_string(text); }
std::string debug_text(bool value) { return value ? "true" : "false"; }
std::string debug_text(float value) { return detail::debug_f32(value); }
std::string debug_text(double value) { return detail::debug_f64(value); }

std::string debug_text(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  // A discarded value prints as Null, the same as null.
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return "Null";
    case T::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case T::number_unsigned:
      return "Number(" + std::to_string(value.get<std::uint64_t>()) + ")";
    case T::number_integer:
      return "Number(" + std::to_string(value.get<std::int64_t>()) + ")";
    case T::number_float:
      // Floats use the JSON-writing layout and not the debug one, so 0.00001 prints as
      // Number(0.00001), while debug_text(double) gives 1e-5 because it is below 1e-4.
      return "Number(" + detail::shortest_f64(value.get<double>()) + ")";
    case T::string:
      return "String(" + zelk::core::debug_string(value.get_ref<const std::string&>()) + ")";
    case T::array:
    case T::binary: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += debug_text(item);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "Object {";
      bool first = true;
      // items() walks ordered_json members in their stored order, so the rendering keeps that
      // order.
      for (const auto& [k, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += zelk::core::debug_string(k) + ": " + debug_text(item);
      }
      return out + "}";
    }
  }
  // Reached only if type() returns a value outside the enumerators handled above.
  return "Null";
}

DebugStruct& DebugStruct::rendered(std::string_view name, std::string_view text) {
  // The first field opens the brace and every later one is separated by a comma.
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += text;
  return *this;
}

// With no fields the brace was never opened, so no closing brace is added and the text is out_
// unchanged.
std::string DebugStruct::finish() const { return any_ ? out_ + " }" : out_; }

}  // namespace zelk::core::json
