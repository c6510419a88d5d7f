#pragma once
// Number and string spellings shared by the reader's texts, the writer and the
// debug rendering. Pure functions; any thread.

#include <string>
#include <string_view>
#include <system_error>

namespace zelk::core::json::detail {

// Shortest round-trip digits laid out as JSON text is written: "1.0", "0.1",
// "1e20", "1.5e-7" (wider plain range for doubles than for floats).
[[nodiscard]] std::string shortest_f64(double v);
[[nodiscard]] std::string shortest_f32(float v);
// Plain decimal notation with at least one fractional digit: "1.0",
// "100000000000000000000.0", "0.0000001".
[[nodiscard]] std::string display_f64(double v);
// Decimal between 1e-4 and 1e16, exponent notation outside: "1.0", "1e16", "1e-7".
[[nodiscard]] std::string debug_f64(double v);
[[nodiscard]] std::string debug_f32(float v);

// The shortest digits that read back as v, in scientific notation as
// std::to_chars writes it ("1.5e-07"); v finite. Where the standard library
// has no floating-point to_chars (emscripten's), the shortest precision that
// round-trips through strtod/strtof is searched: the correctly rounded
// decimal of that length is the same one to_chars picks.
[[nodiscard]] std::string scientific_shortest(double v);
[[nodiscard]] std::string scientific_shortest(float v);
// A number token's nearest double, as std::from_chars reads it: on
// result_out_of_range `out` is left as it was.
[[nodiscard]] std::errc parse_double(std::string_view token, double& out);

}  // namespace zelk::core::json::detail
