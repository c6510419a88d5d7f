#pragma once
// JSON text in the system's written forms.
//
// Compact: no blanks or line breaks between tokens. Pretty: two spaces of
// indentation per level, one member or element per line, `"key": value`, an
// empty array `[]` and an empty object `{}`, no final line break. Both keep
// member order, write strings with the standard escapes only (`"`, `\`,
// \b \f \n \r \t, other control characters as \u00XX; everything else as it is,
// non-ASCII included), integers in decimal, floats in their shortest
// round-trip form with a ".0" when integral ("1.0", "0.1", "1e20"), and
// non-finite floats as null.
//
// A 32-bit float widened to a double prints its widening noise
// (0.10000000149011612); store f32 fields with `write_f32`, which keeps the
// float's own shortest digits (0.1).
//
// Pure functions; any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::core::json {

[[nodiscard]] std::string write_compact(const nlohmann::ordered_json& value);
[[nodiscard]] std::string write_pretty(const nlohmann::ordered_json& value);
void append_compact(std::string& out, const nlohmann::ordered_json& value);

// A number value for an f32 field that writes as the float's shortest form;
// null when not finite.
[[nodiscard]] nlohmann::ordered_json write_f32(float value);
// A number value for an f64 field (always a float: 8 writes "8.0"); null when
// not finite.
[[nodiscard]] nlohmann::ordered_json write_f64(double value);

// The number texts alone.
[[nodiscard]] std::string format_f32(float value);
[[nodiscard]] std::string format_f64(double value);

// `text` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);

}  // namespace zelk::core::json
