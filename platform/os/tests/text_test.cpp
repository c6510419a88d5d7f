#include "zelk/os/text.hpp"

#include <gtest/gtest.h>

namespace zelk::os {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                // truncated at the end
      {"\xE2\x82" "x", r + "x"},                  // truncated three-byte form is one subpart
      {"\xC0\xAF", r + r},                        // overlong lead never starts a sequence
      {"\xE0\x80\x80", r + r + r},                // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\x80\xBF", r + r},                        // lone continuation bytes
      {"\xF0\x9F\x8E" "\xC3\xA9", r + "\xC3\xA9"},  // cut four-byte form before a good one
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelk::os
