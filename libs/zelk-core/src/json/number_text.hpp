#pragma once
// Number and string spellings shared by the reader's texts, the writer and the
// debug rendering. Pure functions; any thread.

#include <string>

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

}  // namespace zelk::core::json::detail
