/*
 * Exercises parse, which turns JSON text into a Value tree or returns an error string ending in a
 * line and column. It also covers to_ordered_json and from_ordered_json, which convert that tree
 * to and from nlohmann::ordered_json. The tests pin exact error texts and places, and a 128-level
 * nesting limit that both entry points keep. They also check the kind and spelling kept for each
 * number, UTF-8 decoding of escapes, each value's recorded place, and member order when keys
 * repeat.
 */
#include <gtest/gtest.h>

#include <string>

#include "zelk/core/json/parser.hpp"

namespace zelk::core::json {
namespace {

// One table row: the text handed to parse and the whole error string it must produce, place
// included.
struct SyntaxCase {
  std::string input;
  std::string error;
};

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

// Every row must fail; streaming the input into each assertion names the row that broke.
TEST_P(SyntaxErrors, ReportTextAndPlace) {
  auto r = parse(GetParam().input);
  ASSERT_FALSE(r.has_value()) << GetParam().input;
  EXPECT_EQ(r.error(), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Parser, SyntaxErrors,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{}\nx", "trailing characters at line 2 column 1"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[1,\n  x]", "expected value at line 2 column 3"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
        SyntaxCase{"1e99999999999", "number out of range at line 1 column 12"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{"[\"a\",\n\"b\"\n,]", "trailing comma at line 3 column 2"}));

// 127 nested arrays parse; the 128th opening bracket is refused and the error points at it, column
// 128.
TEST(Parser, NestingStopsAt128Levels) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deep_ok).has_value());

  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(too_deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");

  // The leading space puts the first brace at column 2 and each "{"k":" adds five bytes, so the
  // 128th brace sits at 2 + 127 × 5 = 637. The text never closes, yet the limit error is what
  // comes back.
  std::string objects = " ";
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  EXPECT_EQ(parse(objects).error(), "recursion limit exceeded at line 1 column 637");
}

// Object members keep their source order and every repeat of a key.
TEST(Parser, KeepsMembersInOrderWithRepeats) {
  auto r = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].key, "b");
  EXPECT_EQ(r->members[1].key, "a");
  EXPECT_EQ(r->members[2].key, "b");
  // find returns the later of the two "b" members, value 3, and nullptr when no member has the
  // key.
  EXPECT_EQ(r->find("b")->unsigned_value, 3u);
  EXPECT_EQ(r->find("c"), nullptr);

  // One key per name on conversion: the last value, in the first place.
  EXPECT_EQ(to_ordered_json(*r).dump(), R"({"b":3,"a":2})");
}

TEST(Parser, NumberTokensKeepKindAndSpelling) {
  struct Case {
    std::string text;
    NumberKind kind;
    double value;
  };
  // Integers that fit u64 are unsigned_integer, and negatives that fit i64 are negative_integer.
  // One step past either bound, any fraction or exponent, and "-0" all become floating.
  // float_value is filled for every kind and text keeps the spelling as written. 1e-400 underflows
  // to 0 instead of failing the way 1e400 does.
  const Case cases[] = {
      {"0", NumberKind::unsigned_integer, 0},
      {"18446744073709551615", NumberKind::unsigned_integer, 18446744073709551615.0},
      {"-9223372036854775808", NumberKind::negative_integer, -9223372036854775808.0},
      {"-9223372036854775809", NumberKind::floating, -9223372036854775809.0},
      {"18446744073709551616", NumberKind::floating, 18446744073709551616.0},
      {"-0", NumberKind::floating, -0.0},
      {"1.0", NumberKind::floating, 1.0},
      {"6e2", NumberKind::floating, 600.0},
      {"2.5E-3", NumberKind::floating, 0.0025},
      {"1e-400", NumberKind::floating, 0.0},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->kind, ValueKind::number) << c.text;
    EXPECT_EQ(r->number_kind, c.kind) << c.text;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->float_value, c.value) << c.text;
  }
  // -0 must keep its sign bit, which the equality check with -0.0 above cannot tell apart from 0.
  EXPECT_TRUE(std::signbit(parse("-0")->float_value));
  EXPECT_EQ(parse("18446744073709551615")->unsigned_value, 18446744073709551615u);
  EXPECT_EQ(parse("-5")->signed_value, -5);
}

TEST(Parser, DecodesEscapesIntoUtf8) {
  auto r = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "é"])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->items[0].text, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(r->items[1].text, "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(r->items[2].text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(r->items[3].text, "\xC3\xA9");
}

TEST(Parser, RecordsWhereEachValueSits) {
  auto r = parse("{\n  \"a\": [10, true],\n  \"b\": \"xy\"\n}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->start.line, 1u);
  EXPECT_EQ(r->start.column, 1u);
  EXPECT_EQ(r->end.line, 4u);
  EXPECT_EQ(r->end.column, 1u);
  const Value& a = r->members[0].value;
  EXPECT_EQ(a.start.line, 2u);
  EXPECT_EQ(a.start.column, 8u);
  EXPECT_EQ(a.end.column, 17u);
  EXPECT_EQ(a.items[0].start.column, 9u);
  EXPECT_EQ(a.items[0].end.column, 10u);
  const Value& b = r->members[1].value;
  EXPECT_EQ(b.start.line, 3u);
  EXPECT_EQ(b.start.column, 8u);
  EXPECT_EQ(b.end.column, 11u);
}

// Each number kind maps to its own nlohmann number type, member order survives through
// ordered_json, and the trip back restores the kinds.
TEST(Parser, ConvertsToAndFromNlohmann) {
  auto r = parse(R"({"s":"x","u":1,"n":-2,"f":1.5,"z":null,"t":true,"l":[{}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const nlohmann::ordered_json j = to_ordered_json(*r);
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_TRUE(j["n"].is_number_integer());
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_EQ(j.dump(), R"({"s":"x","u":1,"n":-2,"f":1.5,"z":null,"t":true,"l":[{}]})");

  const auto converted = from_ordered_json(j);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const Value& back = *converted;
  EXPECT_EQ(back.members[1].value.number_kind, NumberKind::unsigned_integer);
  EXPECT_EQ(back.members[2].value.number_kind, NumberKind::negative_integer);
  EXPECT_EQ(back.members[3].value.number_kind, NumberKind::floating);
  // Values made from nlohmann carry no source place, so their line is 0.
  EXPECT_EQ(back.start.line, 0u);
  EXPECT_EQ(to_ordered_json(back), j);

  // A signed integer that is not negative counts as unsigned.
  EXPECT_EQ(from_ordered_json(nlohmann::ordered_json(5))->number_kind, NumberKind::unsigned_integer);
}

// `levels` containers inside each other, built without recursion; nlohmann
// destroys them without recursion too.
nlohmann::ordered_json nested(int levels, bool objects) {
  using J = nlohmann::ordered_json;
  // root is the first level, so the loop adds levels - 1 more containers, each inside the previous
  // one.
  J root = objects ? J::object() : J::array();
  J* inner = &root;
  for (int i = 1; i < levels; ++i) {
    if (objects) {
      // The assignment returns a reference to the stored member, and inner moves down to it.
      inner = &((*inner)["k"] = J::object());
    } else {
      inner->push_back(J::array());
      // back() is the array just pushed; the next pass nests inside it.
      inner = &inner->back();
    }
  }
  return root;
}

// from_ordered_json refuses trees of 128 levels or more with the same text as parse but without a
// place, and what it accepts must convert back unchanged.
TEST(Parser, FromNlohmannKeepsTheNestingLimit) {
  struct DepthCase {
    int levels;
    bool objects;
    bool accepted;
  };
  const DepthCase cases[] = {
      {127, false, true}, {127, true, true}, {128, false, false}, {128, true, false},
      // Far deeper than any stack could recurse.
      {1'000'000, false, false}, {100'000, true, false},
  };
  for (const DepthCase& c : cases) {
    const auto value = nested(c.levels, c.objects);
    auto tree = from_ordered_json(value);
    if (c.accepted) {
      ASSERT_TRUE(tree.has_value()) << c.levels << ": " << tree.error();
      EXPECT_EQ(to_ordered_json(*tree), value) << c.levels;
    } else {
      ASSERT_FALSE(tree.has_value()) << c.levels;
      EXPECT_EQ(tree.error(), "recursion limit exceeded") << c.levels;
    }
  }

  // The deep part may sit anywhere, after shallow members.
  nlohmann::ordered_json wide = {{"a", 1}, {"b", {1, 2}}};
  // The root object is level 1, so 127 nested arrays under "c" reach level 128 and are refused
  // even though "a" and "b" are shallow.
  wide["c"] = nested(127, false);
  EXPECT_EQ(from_ordered_json(wide).error(), "recursion limit exceeded");
}

}  // namespace
}  // namespace zelk::core::json
