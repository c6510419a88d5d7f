/*
 * Spells doubles and floats as text in three layouts, all built from one shortest round-trip digit
 * string. scientific_shortest produces those digits, through std::to_chars where the library has
 * it and otherwise through a precision search with snprintf and strtod/strtof. shortest_digits
 * splits that text into digits, decimal exponent and sign, and layout, plain or exponential
 * arranges them. parse_double reads a token as std::from_chars would, with a strtod-based variant
 * for the same libraries. Non-finite values never reach digit extraction and become NaN, inf or
 * -inf.
 */
#include "json/number_text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zelk::core::json::detail {

#if defined(__cpp_lib_to_chars)

std::string scientific_shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

std::string scientific_shortest(float v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

std::errc parse_double(std::string_view token, double& out) {
  return std::from_chars(token.data(), token.data() + token.size(), out).ec;
}

#else

namespace {

template <class F>
std::string search_shortest(F v, int max_digits) {
  char buf[64];
  // Tries 1, 2, 3, ... significant digits and stops at the first count that reads back exactly.
  // max_digits (17 for double, 9 for float) caps the loop so it always ends.
  for (int digits = 1;; ++digits) {
    // %.*e takes the count of digits after the point, which is one less than the significant
    // digits.
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, static_cast<double>(v));
    F back;
    // A float is read back with strtof so the round-trip test is made at float precision; a double
    // comparison would ask for more digits than needed.
    if constexpr (sizeof(F) == sizeof(float)) {
      back = std::strtof(buf, nullptr);
    } else {
      back = std::strtod(buf, nullptr);
    }
    if (back == v || digits >= max_digits) return buf;
  }
}

}  // namespace

std::string scientific_shortest(double v) { return search_shortest(v, 17); }
std::string scientific_shortest(float v) { return search_shortest(v, 9); }

std::errc parse_double(std::string_view token, double& out) {
  const std::string text(token);
  // errno is cleared first so that an ERANGE left over from an earlier call is not taken for this
  // one.
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  // strtod also flags a subnormal result, which from_chars reads as any other;
  // only a token that rounds to zero or infinity lies beyond the range.
  if (errno == ERANGE && (v == 0 || std::isinf(v))) return std::errc::result_out_of_range;
  out = v;
  return std::errc{};
}

#endif

namespace {

// Shortest digits of |v| and the decimal exponent of the first digit.
struct Digits {
  std::string digits;
  int exponent = 0;  // v = 0.d1d2... * 10^(exponent + 1)
  bool negative = false;
};

template <class F>
Digits shortest_digits(F v) {
  Digits out;
  // signbit keeps the sign of -0.0, which a comparison with zero would lose, so -0.0 is spelled
  // "-0.0".
  out.negative = std::signbit(v);
  // Digits come from the magnitude, so the text has no leading minus. For example, 1.5e-07 gives
  // digits "15" and exponent -7.
  const std::string text = scientific_shortest(std::fabs(v));
  const std::string_view s(text);
  const std::size_t e = s.find('e');
  // Every character before 'e' except the point is a digit. v is finite here, so the scientific
  // text always contains an 'e'.
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.digits.push_back(s[i]);
  }
  int exponent = 0;
  // Steps over a '+' after 'e', which from_chars does not accept, and leaves a '-' for from_chars
  // to read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  out.exponent = exponent;
  return out;
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// max_plain bounds the integer digits written plainly and min_small bounds the leading zeros of a
// small fraction. With 16 and -5: 123 (digits 123, kk 3, k 0) gives "123.0", 1.25 (kk 1) gives
// "1.25", 0.00001 (kk -4) gives "0.00001", and 1e-6 (kk -5) falls through to "1e-6".
std::string layout(const Digits& d, int max_plain, int min_small) {
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exponent + 1;  // digits before the decimal point
  // k is how many zeros must follow the digits to reach the point; a negative k means some digits
  // lie after the point.
  const int k = kk - length;
  std::string out = d.negative ? "-" : "";
  if (k >= 0 && kk <= max_plain) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_small && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    // kk - 1 is the exponent of the first digit, written with no plus sign and no zero padding.
    out += std::to_string(kk - 1);
  }
  return out;
}

// Never switches to exponent form: 1.5e-7 (digits 15, kk -6) becomes "0.00000015", and digits 12
// with kk 4 become "1200.0".
std::string plain(const Digits& d) {
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exponent + 1;
  std::string out = d.negative ? "-" : "";
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (kk >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

std::string exponential(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // The exponent is the first digit's own exponent, printed without sign padding, e.g. "1.5e-7".
  out += std::to_string(d.exponent);
  return out;
}

template <class F>
std::string debug_float(F v) {
  // non_finite takes a double; widening a float infinity or NaN keeps its kind and sign.
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  const F a = std::fabs(v);
  const Digits d = shortest_digits(v);
  // Zero stays plain even though it is below 1e-4. Both limits are rounded to F, so a float is
  // compared against float thresholds.
  if (a != 0 && (a < static_cast<F>(1e-4) || a >= static_cast<F>(1e16))) return exponential(d);
  return plain(d);
}

}  // namespace

std::string shortest_f64(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return layout(shortest_digits(v), 16, -5);
}

std::string shortest_f32(float v) {
  if (!std::isfinite(v)) return non_finite(v);
  // Floats get a narrower plain range: up to 13 integer digits and up to 5 leading zeros after the
  // point, against 16 and 4 for doubles.
  return layout(shortest_digits(v), 13, -6);
}

std::string display_f64(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return plain(shortest_digits(v));
}

std::string debug_f64(double v) { return debug_float(v); }
std::string debug_f32(float v) { return debug_float(v); }

}  // namespace zelk::core::json::detail
