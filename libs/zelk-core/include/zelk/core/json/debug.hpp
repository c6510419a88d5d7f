#pragma once
// The debug rendering of records in logs:
//
//   PluginI18nConfig { namespace: "demo", translations_path: None }
//
// the type name, then in braces each member as `name: value` separated by ", "
// (a record without members is its name alone). Texts are quoted with \" \\ \n
// \r \t \0 escaped, optional values show as None or Some(...), lists as
// [a, b], maps as {"k": v}, floats with a ".0" when integral. A record type
// renders itself with a `debug_text(const T&)` overload next to it (found by
// argument-dependent lookup), usually built with `DebugStruct`.
//
// Pure functions; any thread.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::core::json {

[[nodiscard]] std::string debug_text(std::string_view text);
[[nodiscard]] inline std::string debug_text(const std::string& text) { return debug_text(std::string_view(text)); }
[[nodiscard]] inline std::string debug_text(const char* text) { return debug_text(std::string_view(text)); }
[[nodiscard]] std::string debug_text(bool value);
[[nodiscard]] std::string debug_text(float value);
[[nodiscard]] std::string debug_text(double value);
// A JSON value as Null, Bool(true), Number(1), String("x"),
// Array [..], Object {"k": ..}.
[[nodiscard]] std::string debug_text(const nlohmann::ordered_json& value);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
[[nodiscard]] std::string debug_text(T value) {
  return std::to_string(value);
}

template <class T>
[[nodiscard]] std::string debug_text(const std::optional<T>& value);
template <class T, class A>
[[nodiscard]] std::string debug_text(const std::vector<T, A>& values);
template <class T, class C, class A>
[[nodiscard]] std::string debug_text(const std::map<std::string, T, C, A>& values);

template <class T>
std::string debug_text(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug_text(*value) + ")";
}

template <class T, class A>
std::string debug_text(const std::vector<T, A>& values) {
  std::string out = "[";
  bool first = true;
  for (const T& v : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(v);
  }
  out += ']';
  return out;
}

template <class T, class C, class A>
std::string debug_text(const std::map<std::string, T, C, A>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(k);
    out += ": ";
    out += debug_text(v);
  }
  out += '}';
  return out;
}

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view type_name) : out_(type_name) {}

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return rendered(name, debug_text(value));
  }
  // A member whose rendering the caller made.
  DebugStruct& rendered(std::string_view name, std::string_view text);
  [[nodiscard]] std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace zelk::core::json
