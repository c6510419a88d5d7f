#pragma once
// Semantic versions (semver 2.0 syntax): MAJOR.MINOR.PATCH with 64-bit
// numbers and no leading zeros, an optional "-pre.release" and an optional
// "+build.metadata". Values are plain data; every function may be called from
// any thread.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::core {

// What may stand before the first digit.
enum class VersionPrefix {
  None,          // "1.2.3" only
  OptionalV,     // at most one "v" or "V": "v1.2.3", "V1.2.3"
  LowercaseVs,   // any number of lowercase "v": "vv1.2.3" (install gates)
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // identifiers, empty when none
  std::vector<std::string> build;  // identifiers, empty when none

  // Total order: precedence, then build metadata (none below some; identifiers
  // from the left, all-digit ones numerically and below others, the longer list
  // higher). So 1.5.3 < 1.5.3+5, which install gates rely on.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Strict parse; no surrounding white space. The error text names the fault,
// e.g. "invalid version '1.2': expected '.' and a patch number".
[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text,
                                                                VersionPrefix prefix = VersionPrefix::OptionalV);

// Semver 2.0 precedence: numbers, then pre-release (none ranks above any;
// numeric identifiers below alphanumeric ones); build metadata ignored.
[[nodiscard]] std::strong_ordering compare_precedence(const Version& a, const Version& b);

// "major.minor.patch", then "-" and the pre-release, then "+" and the build.
[[nodiscard]] std::string to_string(const Version& v);

}  // namespace zelk::core
