#pragma once
// Strict JSON parsing into a tree that remembers what the text said.
//
// `parse` accepts exactly one RFC 8259 value over UTF-8 bytes, with whitespace
// around it. Unlike nlohmann's parser it keeps every repeated member (in text
// order), the kind and spelling of each number token and where each value sits
// in the text, and it refuses what the strict readers refuse: a byte-order mark,
// invalid UTF-8 inside strings, lone surrogate escapes, trailing data and
// nesting of 128 arrays/objects or more. Its error texts are the ones the record
// readers (reader.hpp) produce, e.g. "trailing characters at line 2 column 1".
//
// Lines count from 1; a column is the number of bytes before the place on its
// line, so a value's `start` column is its first byte (1-based) and its `end`
// column is its last byte. Values built from nlohmann carry no position (line 0).
//
// The nesting limit holds for nlohmann values too: `from_ordered_json` refuses a
// value nested 128 levels deep with the same "recursion limit exceeded", and its
// recursion stops there, so even a value built a million levels deep in memory
// cannot overflow the stack.
//
// Everything here is a pure function of its input and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/expected.hpp"

namespace zelk::core::json {

enum class ValueKind : std::uint8_t { null, boolean, number, string, array, object };

// How a number token was written: a plain non-negative integer that fits u64, a
// negative integer that fits i64, or anything else (fraction, exponent, "-0",
// an integer too large for 64 bits).
enum class NumberKind : std::uint8_t { unsigned_integer, negative_integer, floating };

struct Position {
  std::size_t line = 0;  // 0: unknown
  std::size_t column = 0;
};

class Value {
 public:
  struct Member;

  ValueKind kind = ValueKind::null;
  bool boolean = false;
  NumberKind number_kind = NumberKind::unsigned_integer;
  std::uint64_t unsigned_value = 0;  // valid for unsigned_integer
  std::int64_t signed_value = 0;     // valid for negative_integer
  double float_value = 0;            // the number's value as a double, for every kind
  std::string text;                  // a string's content; a number's token as written
  std::vector<Value> items;          // array elements
  std::vector<Member> members;       // object members in text order, repeats included

  Position start;       // first byte of the value
  Position end;         // last byte of the value
  std::size_t offset = 0;  // byte offset of the first byte in the parsed text

  [[nodiscard]] bool is_null() const { return kind == ValueKind::null; }
  [[nodiscard]] bool is_object() const { return kind == ValueKind::object; }
  [[nodiscard]] bool is_array() const { return kind == ValueKind::array; }
  [[nodiscard]] bool is_string() const { return kind == ValueKind::string; }
  [[nodiscard]] bool is_number() const { return kind == ValueKind::number; }

  // The last member named `key`, or nullptr (objects only).
  [[nodiscard]] const Value* find(std::string_view key) const;
};

struct Value::Member {
  std::string key;
  Value value;
};

// One JSON value from `text`, or the error text with its line and column.
[[nodiscard]] core::expected<Value, std::string> parse(std::string_view text);

// `parse` followed by `to_ordered_json`.
[[nodiscard]] core::expected<nlohmann::ordered_json, std::string> parse_ordered(std::string_view text);

// Repeated members collapse to one: the last value wins, in the place of the
// first occurrence. Numbers keep their kind (unsigned, negative, float).
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const Value& value);

// The tree of an nlohmann value; positions are unknown. A non-negative signed
// integer counts as unsigned, as it would had it been parsed from text. Nesting
// of 128 arrays/objects fails with "recursion limit exceeded".
[[nodiscard]] core::expected<Value, std::string> from_ordered_json(const nlohmann::ordered_json& value);

// The deepest nesting `parse` and `from_ordered_json` refuse: 127 levels read.
inline constexpr int nesting_limit = 128;

// Line and column of byte `offset` in `text`, counted as in the error texts.
[[nodiscard]] Position position_of(std::string_view text, std::size_t offset);

}  // namespace zelk::core::json
