/*
 * Converts between a nanosecond-resolution UTC time point and text: RFC 3339 output and parsing,
 * compact UTC stamps, local-time display strings, and Unix second, millisecond and nanosecond
 * counts. The UTC formatters share split, which breaks a time into calendar date and time of day.
 * The local formatters share local_parts, which goes through localtime_r and so follows the
 * process's time zone. Parsing makes one left-to-right pass with a Reader cursor and range-checks
 * each field, then folds the offset and any leap second into a single UTC count.
 */
#include "zelk/core/datetime.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace zelk::core {
namespace {

using namespace std::chrono;

struct Split {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

// Flooring to whole days, not truncating, keeps the time of day within 0 to 24 hours for instants
// before 1970: one nanosecond before the epoch gives 1969-12-31 and 23:59:59.999999999.
Split split(UtcTime t) {
  const auto day = floor<days>(t);
  return {year_month_day{day}, hh_mm_ss<nanoseconds>{t - day}};
}

// Prints the shortest of 3, 6 or 9 fraction digits that loses nothing, and nothing at all for a
// whole second. For example, 1'500'000 ns is not a whole count of milliseconds but is 1'500 µs, so
// it prints ".001500".
std::string fraction(nanoseconds sub) {
  const auto ns = sub.count();
  if (ns == 0) return {};
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

struct LocalParts {
  std::tm tm{};
  std::int64_t millis = 0;
};

// Splits the time into whole seconds, which localtime_r turns into calendar fields in the system
// time zone, and the milliseconds left over. Flooring keeps millis in 0..999 for instants before
// the epoch as well.
LocalParts local_parts(UtcTime t) {
  const auto secs = floor<seconds>(t);
  LocalParts parts;
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &parts.tm);
  parts.millis = duration_cast<milliseconds>(t - secs).count();
  return parts;
}

// A cursor over the text that produces error texts naming the offset.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly count decimal digits into an int and advances past them. On failure, fail names
  // the offset of the missing or non-digit character.
  std::expected<int, std::string> digits(std::size_t count, std::string_view what) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) return fail(fmt::format("premature end of input in {}", what));
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail(fmt::format("expected a digit of {}", what));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // Consumes one character if it is any of choices, so "Tt" accepts either case.
  std::expected<void, std::string> expect(std::string_view choices, std::string_view what) {
    if (pos_ >= text_.size()) return fail(fmt::format("premature end of input, expected {}", what));
    if (choices.find(text_[pos_]) == std::string_view::npos) return fail(fmt::format("expected {}", what));
    ++pos_;
    return {};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Only valid while at_end() is false; every caller checks that first.
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // The offset is wherever the cursor stands, so a range error from a field points just past that
  // field's digits.
  std::unexpected<std::string> fail(std::string_view reason) const {
    return std::unexpected(fmt::format("invalid RFC 3339 date-time: {} at offset {}", reason, pos_));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// Takes the fraction from fraction(). UtcSuffix::Z gives a trailing "Z", and any other value gives
// the equivalent "+00:00".
std::string format_rfc3339(UtcTime t, UtcSuffix suffix) {
  const auto [date, time] = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction(time.subseconds()),
                     suffix == UtcSuffix::Z ? "Z" : "+00:00");
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  // Reads n digits and checks them against lo..hi. Here day is allowed 1..31; it is checked
  // against its actual month further down.
  auto field = [&](std::size_t n, std::string_view what, int lo, int hi) -> std::expected<int, std::string> {
    auto v = r.digits(n, what);
    if (!v) return v;
    if (*v < lo || *v > hi) return r.fail(fmt::format("{} {} out of range", what, *v));
    return v;
  };
// Declares var from expr and, on failure, returns its error from the enclosing function. It is
// undefined again after the offset, so the name stays local to this parser.
#define ZELK_TRY(var, expr)          \
  auto var = (expr);                 \
  if (!var) return std::unexpected(std::move(var).error())

  ZELK_TRY(y, field(4, "year", 0, 9999));
  ZELK_TRY(s1, r.expect("-", "'-' after the year"));
  ZELK_TRY(mo, field(2, "month", 1, 12));
  ZELK_TRY(s2, r.expect("-", "'-' after the month"));
  ZELK_TRY(d, field(2, "day", 1, 31));
  // year_month_day::ok() rejects days the month lacks, including 29 February outside leap years,
  // such as 2023-02-29.
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return r.fail(fmt::format("day {} does not exist in {:04}-{:02}", *d, *y, *mo));
  ZELK_TRY(sep, r.expect("Tt", "'T' between date and time"));
  ZELK_TRY(hh, field(2, "hour", 0, 23));
  ZELK_TRY(s3, r.expect(":", "':' after the hour"));
  ZELK_TRY(mm, field(2, "minute", 0, 59));
  ZELK_TRY(s4, r.expect(":", "':' after the minute"));
  // Second 60 passes this check and is accepted further down only as a leap second.
  ZELK_TRY(ss, field(2, "second", 0, 60));

  // Any number of fraction digits is allowed, but only the first nine are kept before scaling to
  // nanoseconds. For example, ".5" reads 5 and is multiplied by ten eight times, giving
  // 500'000'000.
  std::int64_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.advance();
    int count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + (r.peek() - '0');
      ++count;
      r.advance();
    }
    if (count == 0) return r.fail("expected a digit after the decimal point");
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  // The offset is mandatory, and a lowercase z counts as Z.
  int offset_minutes = 0;
  if (r.at_end()) return r.fail("premature end of input, expected an offset");
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.advance();
  } else if (r.peek() == '+' || r.peek() == '-') {
    const int sign = r.peek() == '-' ? -1 : 1;
    r.advance();
    ZELK_TRY(oh, field(2, "offset hour", 0, 23));
    ZELK_TRY(s5, r.expect(":", "':' in the offset"));
    ZELK_TRY(om, field(2, "offset minute", 0, 59));
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return r.fail("expected 'Z' or a '+hh:mm' / '-hh:mm' offset");
  }
  if (!r.at_end()) return r.fail("trailing characters");
#undef ZELK_TRY

  // A leap second is first counted as :59 so the day arithmetic is unchanged. It is then checked
  // and moved on by one second.
  const bool leap = *ss == 60;
  const std::int64_t local_secs = sys_days{date}.time_since_epoch().count() * 86400LL + *hh * 3600LL +
                                  *mm * 60LL + (leap ? 59 : *ss);
  // The offset is positive east of UTC, so it is subtracted: 10:00+05:30 gives offset_minutes 330,
  // which is 19'800 seconds, giving 04:30 UTC.
  std::int64_t utc_secs = local_secs - offset_minutes * 60LL;
  if (leap) {
    // A leap second exists only as the last second of a UTC day.
    if (((utc_secs % 86400) + 86400) % 86400 != 86399) return r.fail("second 60 is only valid at 23:59:60 UTC");
    // 23:59:60Z thus lands on 00:00:00 of the following day, plus any fraction.
    utc_secs += 1;
  }
  // The largest whole-second count whose nanosecond value, plus up to 999'999'999 ns of fraction,
  // still fits in int64. The error text gives the calendar years this bound spans.
  constexpr std::int64_t max_secs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (utc_secs > max_secs || utc_secs < -max_secs) return r.fail("date-time outside the years 1678 to 2261");
  return UtcTime{nanoseconds{utc_secs * 1'000'000'000 + nanos}};
}

// Uses the same fields as format_rfc3339 but without separators, fraction or offset, giving
// fourteen digits for years 0 to 9999.
std::string format_stamp(UtcTime t) {
  const auto [date, time] = split(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Local wall-clock time with milliseconds, adjusting for tm_year counting from 1900 and tm_mon
// counting from 0.
std::string format_local_millis(UtcTime t) {
  const auto p = local_parts(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
}

std::string format_log_stamp(UtcTime t) {
  const auto p = local_parts(t);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

// All three floor rather than truncate, so -1 ns gives -1 second and -1 millisecond.
std::int64_t unix_seconds(UtcTime t) { return floor<seconds>(t).time_since_epoch().count(); }
std::int64_t unix_millis(UtcTime t) { return floor<milliseconds>(t).time_since_epoch().count(); }
std::int64_t unix_nanos(UtcTime t) { return t.time_since_epoch().count(); }
// Instants before the epoch come out as 0.
std::uint64_t unix_seconds_or_zero(UtcTime t) {
  const auto s = unix_seconds(t);
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

UtcTime from_unix_seconds(std::int64_t s) { return UtcTime{seconds{s}}; }
UtcTime from_unix_millis(std::int64_t ms) { return UtcTime{milliseconds{ms}}; }

}  // namespace zelk::core
