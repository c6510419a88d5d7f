#pragma once
// Writing one JSON object straight into a text, member by member, in the caller's order.

#include <charconv>
#include <cmath>
#include <concepts>
#include <string>
#include <string_view>

#include "zelk/core/json/writer.hpp"

namespace zelk::native_player_edge::json_text {

template <std::integral T>
void append_int(std::string& out, T value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

inline void append_f32(std::string& out, float value) {
  if (std::isfinite(value)) {
    out += core::json::format_f32(value);
  } else {
    out += "null";
  }
}

// Opens with "{" and closes with "}" on `close`; each member writes its own comma.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }

  // Writes the key and its colon; the caller appends the value.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    core::json::append_string(out_, name);
    out_ += ':';
    return out_;
  }
  void string(std::string_view name, std::string_view value) { core::json::append_string(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  template <std::integral T>
  void integer(std::string_view name, T value) {
    append_int(key(name), value);
  }
  void f32(std::string_view name, float value) { append_f32(key(name), value); }
  void null(std::string_view name) { key(name) += "null"; }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class Range>
void append_string_array(std::string& out, const Range& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    core::json::append_string(out, item);
  }
  out += ']';
}

}  // namespace zelk::native_player_edge::json_text
