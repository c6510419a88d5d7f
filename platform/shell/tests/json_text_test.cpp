#include "json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk::shell {
namespace {

// `levels` arrays, one inside the other, as the value of "a", then one more member: a deep
// value an object has to keep while it grows.
std::string deep_member(std::size_t levels) {
  return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"b":1})";
}

// `levels` objects opened, one inside the other, and never closed.
std::string objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"k":)";
  return text;
}

TEST(JsonText, RefusesNestingAtTheStrictReadersLimit) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {deep_member(126), ""},  // the object is the first level
      {deep_member(127), "recursion limit exceeded"},
      {deep_member(100'000), "recursion limit exceeded"},
      {objects(1'000'000), "recursion limit exceeded"},
      {R"([1,{"x":[]}])", ""},
      {"nope", "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"[1e400]", "number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) {
    auto value = parse_json_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(value) << c.text.substr(0, 40) << ": " << value.error();
      EXPECT_EQ(value->dump(), nlohmann::ordered_json::parse(c.text).dump());
    } else {
      ASSERT_FALSE(value) << c.text.substr(0, 40);
      EXPECT_EQ(value.error(), c.error) << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace zelk::shell
