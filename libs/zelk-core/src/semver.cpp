/*
 * Parses, orders and prints semantic versions of the form major.minor.patch, with optional "-"
 * pre-release and "+" build identifiers. Parser walks a view over the text; each step consumes
 * what it accepts from rest_, and every failure quotes the whole input. parse_version drives it in
 * a fixed order: prefix, three numbers, pre-release, build, then the input must be used up.
 * compare_precedence ignores build metadata, and operator<=> uses the build identifiers to break
 * ties that precedence leaves.
 */
#include "zelk/core/semver.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

namespace zelk::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Digit strings of any length compared by value; on equal value the one with
// fewer leading zeros comes first.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // An all-zero string strips to empty, so "000" and "0" have the same value.
  const auto strip = [](std::string_view s) {
    const auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const auto sa = strip(a), sb = strip(b);
  // With leading zeros gone, the longer digit string is the larger number, e.g. "10" beats "9"
  // with no integer conversion, so any length works.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
  return a.size() <=> b.size();
}

// Numeric identifiers rank below alphanumeric ones, and alphanumeric ones compare bytewise, so
// uppercase comes before lowercase. If every shared position is equal, the shorter list comes
// first: "alpha" before "alpha.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool da = all_digits(a[i]), db = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (da && db) {
      c = compare_digits(a[i], b[i]);
    } else if (da != db) {
      c = da ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  std::unexpected<std::string> fail(std::string_view why) const {
    return std::unexpected(fmt::format("invalid version '{}': {}", text_, why));
  }

  std::expected<std::uint64_t, std::string> number(std::string_view what) {
    std::size_t n = 0;
    while (n < rest_.size() && is_digit(rest_[n])) ++n;
    // The message tells apart the end of input and a wrong character where digits were expected.
    if (n == 0) return fail(rest_.empty() ? fmt::format("missing {} number", what)
                                          : fmt::format("unexpected '{}' where the {} number belongs", rest_[0], what));
    // A lone "0" is allowed; "00" or "07" is rejected.
    if (n > 1 && rest_[0] == '0') return fail(fmt::format("{} number has a leading zero", what));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = static_cast<std::uint64_t>(rest_[i] - '0');
      // v * 10 + d fits only if v <= (max - d) / 10. So 18446744073709551615 parses, while
      // 18446744073709551616 fails at its last digit.
      if (v > (UINT64_MAX - d) / 10) return fail(fmt::format("{} number is too large", what));
      v = v * 10 + d;
    }
    rest_.remove_prefix(n);
    return v;
  }

  bool take(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // Dot-separated identifiers up to the next stop character or the end.
  std::expected<std::vector<std::string>, std::string> identifiers(std::string_view what, bool numeric_no_zeros,
                                                                   std::string_view stops) {
    std::vector<std::string> out;
    while (true) {
      std::size_t n = 0;
      // stops lists the characters that end the whole list; '.' only separates identifiers.
      while (n < rest_.size() && rest_[n] != '.' && stops.find(rest_[n]) == std::string_view::npos) {
        const char c = rest_[n];
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
          return fail(fmt::format("unexpected character '{}' in {}", c, what));
        ++n;
      }
      const auto id = rest_.substr(0, n);
      if (id.empty()) return fail(fmt::format("empty identifier in {}", what));
      // The leading-zero rule covers only all-digit identifiers, and only when asked
      // (pre-release). "0a" always passes, and build "01" is accepted.
      if (numeric_no_zeros && id.size() > 1 && id[0] == '0' && all_digits(id))
        return fail(fmt::format("numeric identifier '{}' in {} has a leading zero", id, what));
      out.emplace_back(id);
      rest_.remove_prefix(n);
      // A trailing dot, as in "1.0.0-a.", loops once more and fails on the empty identifier.
      if (!take('.')) return out;
    }
  }

  std::string_view& rest() { return rest_; }

 private:
  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text, VersionPrefix prefix) {
  Parser p(text);
  auto& rest = p.rest();
  // OptionalV drops one 'v' or 'V'. LowercaseVs drops any number of lowercase 'v', so "vv1.2.3"
  // parses. Any other prefix setting strips nothing.
  if (prefix == VersionPrefix::OptionalV && !rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) {
    rest.remove_prefix(1);
  } else if (prefix == VersionPrefix::LowercaseVs) {
    while (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  }
  if (rest.empty()) return p.fail("empty version");

  Version v;
  auto major = p.number("major");
  if (!major) return std::unexpected(major.error());
  if (!p.take('.')) return p.fail("expected '.' and a minor number");
  auto minor = p.number("minor");
  if (!minor) return std::unexpected(minor.error());
  if (!p.take('.')) return p.fail("expected '.' and a patch number");
  auto patch = p.number("patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  if (p.take('-')) {
    // Pre-release stops at '+' so build metadata can follow. Build has no stop characters and runs
    // to the end.
    auto pre = p.identifiers("pre-release", true, "+");
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (p.take('+')) {
    auto build = p.identifiers("build metadata", false, "");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  // Only text right after the patch number that starts with neither '-' nor '+' can remain here,
  // e.g. "1.2.3x".
  if (!rest.empty()) return p.fail(fmt::format("unexpected '{}' after the patch number", rest[0]));
  return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release outranks its pre-releases: 1.0.0-rc.1 comes before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = compare_precedence(a, b); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

// Writes the canonical form: any 'v' prefix is not kept, and identifiers are written exactly as
// parsed.
std::string to_string(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += fmt::format("-{}", fmt::join(v.pre, "."));
  if (!v.build.empty()) out += fmt::format("+{}", fmt::join(v.build, "."));
  return out;
}

}  // namespace zelk::core
