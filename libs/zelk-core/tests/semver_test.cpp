/*
 * Tests the semantic version parser, its writer and both orderings. Case tables run parse_version
 * under a given VersionPrefix mode. The v helper parses with the default mode and turns a failure
 * into a non-fatal test error plus a default Version, so later comparisons still run. Precedence
 * tests compare every pair of an ascending list. The build tests show that compare_precedence
 * ignores build identifiers while <=> uses them to break ties.
 */
#include "zelk/core/semver.hpp"

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(Version{});
}

TEST(Semver, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    VersionPrefix prefix;
    const char* written;
  };
  // The written form drops any accepted prefix but keeps pre-release and build text as given,
  // including the leading zero in build identifier 05. The last case is the largest 64-bit
  // unsigned major, and one more is refused below.
  const Case cases[] = {
      {"1.2.3", VersionPrefix::None, "1.2.3"},
      {"0.0.0", VersionPrefix::None, "0.0.0"},
      {"v1.2.3", VersionPrefix::OptionalV, "1.2.3"},
      {"V1.2.3", VersionPrefix::OptionalV, "1.2.3"},
      {"vv1.2.0", VersionPrefix::LowercaseVs, "1.2.0"},
      {"1.0.0-alpha.1+build.05", VersionPrefix::None, "1.0.0-alpha.1+build.05"},
      {"1.0.0-0.3.7", VersionPrefix::None, "1.0.0-0.3.7"},
      {"1.0.0-x-y-z.--", VersionPrefix::None, "1.0.0-x-y-z.--"},
      {"1.0.0+21AF26D3----117B344092BD", VersionPrefix::None, "1.0.0+21AF26D3----117B344092BD"},
      {"18446744073709551615.0.0", VersionPrefix::None, "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text, c.prefix);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(to_string(*parsed), c.written);
  }
  const auto full = v("3.14.159-rc.1+sha.abc");
  EXPECT_EQ(full.major, 3u);
  EXPECT_EQ(full.minor, 14u);
  EXPECT_EQ(full.patch, 159u);
  EXPECT_EQ(full.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"sha", "abc"}));
}

TEST(Semver, RefusesMalformedText) {
  struct Case {
    const char* text;
    VersionPrefix prefix;
    const char* error;
  };
  // Only part of each message is matched, through find, so most cases omit the quoted input. The
  // same prefix passes or fails by mode: OptionalV takes one v but not vv, and None takes none.
  const Case cases[] = {
      {"1.2", VersionPrefix::OptionalV, "invalid version '1.2': expected '.' and a patch number"},
      {" 1.2.3", VersionPrefix::OptionalV, "unexpected ' ' where the major number belongs"},
      {"1.2.3 ", VersionPrefix::OptionalV, "unexpected ' ' after the patch number"},
      {"1.2.3.4", VersionPrefix::OptionalV, "unexpected '.' after the patch number"},
      {"01.2.3", VersionPrefix::OptionalV, "major number has a leading zero"},
      {"1.2.3-01", VersionPrefix::OptionalV, "numeric identifier '01' in pre-release has a leading zero"},
      {"1.2.3-", VersionPrefix::OptionalV, "empty identifier in pre-release"},
      {"1.2.3-a..b", VersionPrefix::OptionalV, "empty identifier in pre-release"},
      {"1.2.3+", VersionPrefix::OptionalV, "empty identifier in build metadata"},
      {"1.2.3-a_b", VersionPrefix::OptionalV, "unexpected character '_' in pre-release"},
      {"18446744073709551616.0.0", VersionPrefix::OptionalV, "major number is too large"},
      {"", VersionPrefix::OptionalV, "empty version"},
      {"v", VersionPrefix::OptionalV, "empty version"},
      {"vv1.2.0", VersionPrefix::OptionalV, "unexpected 'v' where the major number belongs"},
      {"v1.2.0", VersionPrefix::None, "unexpected 'v'"},
      {"V1.2.0", VersionPrefix::LowercaseVs, "unexpected 'V'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text, c.prefix);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << ": " << parsed.error();
  }
}

TEST(Semver, PrecedenceFollowsSemver) {
  // Listed in strictly rising precedence. Numeric identifiers sort below alphanumeric ones
  // (alpha.1 < alpha.beta), numbers compare by value (beta.2 < beta.11), a pre-release sorts below
  // its release, and 1.10.0 is above 1.1.0.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  const auto n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto a = v(ascending[i]), b = v(ascending[j]);
      EXPECT_EQ(compare_precedence(a, b), i <=> j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(a <=> b, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Semver, BuildMetadataOnlyBreaksTies) {
  EXPECT_EQ(compare_precedence(v("1.5.3"), v("1.5.3+5")), std::strong_ordering::equal);
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Build identifiers order by value, numbers below text and shorter lists first (5 < 10, 9 < a, a
  // < a.b). Yet 5 sorts below 05 and B below a. The last two pairs show that build text counts
  // only when precedence is equal.
  const Case cases[] = {
      {"1.5.3", "1.5.3+5"},        {"1.5.3+5", "1.5.3+05"},   {"1.5.3+5", "1.5.3+10"},
      {"1.5.3+9", "1.5.3+a"},      {"1.5.3+a", "1.5.3+a.b"},  {"1.5.3+B", "1.5.3+a"},
      {"1.5.3-beta.1+z", "1.5.3"}, {"1.5.3+zzz", "1.5.4"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(v(c.lower), v(c.higher)) << c.lower << " < " << c.higher;
    EXPECT_GT(v(c.higher), v(c.lower));
  }
  // The prefix is not part of the value, but build metadata is, so == tells 1.2.3+x from 1.2.3
  // even though their precedence is equal.
  EXPECT_EQ(v("v1.2.3+x"), v("1.2.3+x"));
  EXPECT_NE(v("1.2.3+x"), v("1.2.3"));
}

}  // namespace
}  // namespace zelk::core
