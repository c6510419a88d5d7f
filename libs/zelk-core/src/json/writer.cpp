/*
 * Turns nlohmann ordered_json trees into compact or two-space-indented JSON text, with its own
 * string escaping and number printing. One recursive template, write, walks the tree and is built
 * once for compact and once for pretty output. It sends strings through append_string and numbers
 * through append_number, which prints integers with std::to_chars and floats as their shortest
 * decimal. Non-finite numbers become null, both here and in the f32/f64 helpers that build tree
 * values. Binary values are written as arrays of byte numbers.
 */
#include "zelk/core/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/number_text.hpp"

namespace zelk::core::json {
namespace {

using Json = nlohmann::ordered_json;

void append_number(std::string& out, const Json& v) {
  // 32 bytes hold any 64-bit integer (at most 20 characters with the sign), so to_chars cannot run
  // out of room and r.ptr is always the end of the digits.
  char buf[32];
  switch (v.type()) {
    case Json::value_t::number_unsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_integer: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    default: {
      const double d = v.get<double>();
      // NaN and the infinities have no JSON spelling, so they are written as null.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += detail::shortest_f64(d);
      }
    }
  }
}

// Two spaces per nesting level.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

template <bool Pretty>
void write(std::string& out, const Json& v, int level) {
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value is written as null too, so every value type yields valid text.
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      append_number(out, v);
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    // Bytes become a JSON array of decimal numbers, e.g. bytes 1 and 255 give "[1,255]".
    case Json::value_t::binary: {
      out += '[';
      bool first = true;
      for (const std::uint8_t byte : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(byte);
      }
      out += ']';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        if constexpr (Pretty) {
          out += '\n';
          indent(out, level + 1);
        }
        first = false;
        write<Pretty>(out, item, level + 1);
      }
      if constexpr (Pretty) {
        // The closing bracket moves to its own line only when at least one element was written, so
        // empty arrays stay "[]" in pretty mode as well.
        if (!first) {
          out += '\n';
          indent(out, level);
        }
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // ordered_json keeps insertion order, so members are written in the order they were added.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        if constexpr (Pretty) {
          out += '\n';
          indent(out, level + 1);
        }
        first = false;
        append_string(out, key);
        out += Pretty ? ": " : ":";
        write<Pretty>(out, item, level + 1);
      }
      if constexpr (Pretty) {
        if (!first) {
          out += '\n';
          indent(out, level);
        }
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Copies each run of bytes that needs no escape with one append. Only bytes below 0x20, '"' and
// '\\' are escaped, so bytes 0x7F and above, and thus UTF-8, pass through unchanged.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush the pending run before this byte; the next run starts just after it.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// Appends to whatever out already holds, unlike write_compact, which starts from an empty string.
void append_compact(std::string& out, const nlohmann::ordered_json& value) { write<false>(out, value, 0); }

std::string write_compact(const nlohmann::ordered_json& value) {
  std::string out;
  write<false>(out, value, 0);
  return out;
}

std::string write_pretty(const nlohmann::ordered_json& value) {
  std::string out;
  write<true>(out, value, 0);
  return out;
}

nlohmann::ordered_json write_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest the float's shortest decimal prints those same digits.
  double widened = 0;
  (void)detail::parse_double(detail::scientific_shortest(value), widened);
  return widened;
}

nlohmann::ordered_json write_f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string format_f32(float value) { return detail::shortest_f32(value); }
std::string format_f64(double value) { return detail::shortest_f64(value); }

}  // namespace zelk::core::json
