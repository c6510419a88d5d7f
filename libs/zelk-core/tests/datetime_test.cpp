/*
 * Tests for writing and reading timestamps: format_rfc3339 turns a UtcTime into RFC 3339 text with
 * a 'Z' or '+00:00' suffix, and parse_rfc3339 reads text with any offset back into UTC or returns
 * an error message. The round-trip test ties the two together, so a change to one side has to keep
 * the other reading its output. Further tests cover the compact stamp, Unix-epoch conversions and
 * the local-time forms, which depend on the process TZ variable.
 */
#include "zelk/core/datetime.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

using namespace std::chrono;

// The fixed instant 2026-01-02 12:00:00 UTC from which the formatting cases add or subtract
// offsets.
UtcTime noon() { return UtcTime{sys_days{2026y / January / 2} + 12h}; }

// The fraction is written with 0, 3, 6 or 9 digits, the fewest that hold it exactly, so 120ms
// gives ".120" rather than ".12", and 1500ns needs nine digits: ".000001500".
TEST(DateTime, WritesShortestFractionInBothSuffixForms) {
  struct Case {
    nanoseconds past_noon;
    const char* z;
    const char* plus_zero;
  };
  // The last case steps back past midnight: noon minus 12h and 1ns lands on the previous day, at
  // 23:59:59.999999999.
  const Case cases[] = {
      {0ns, "2026-01-02T12:00:00Z", "2026-01-02T12:00:00+00:00"},
      {500ms, "2026-01-02T12:00:00.500Z", "2026-01-02T12:00:00.500+00:00"},
      {120ms, "2026-01-02T12:00:00.120Z", "2026-01-02T12:00:00.120+00:00"},
      {1us, "2026-01-02T12:00:00.000001Z", "2026-01-02T12:00:00.000001+00:00"},
      {1500ns, "2026-01-02T12:00:00.000001500Z", "2026-01-02T12:00:00.000001500+00:00"},
      {1ns, "2026-01-02T12:00:00.000000001Z", "2026-01-02T12:00:00.000000001+00:00"},
      {-12h - 1ns, "2026-01-01T23:59:59.999999999Z", "2026-01-01T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(noon() + c.past_noon), c.z);
    EXPECT_EQ(format_rfc3339(noon() + c.past_noon, UtcSuffix::PlusZero), c.plus_zero);
  }
  // One nanosecond before the epoch must floor to the previous second with a fraction of
  // 999999999, not truncate toward zero to a negative fraction.
  EXPECT_EQ(format_rfc3339(UtcTime{-1ns}), "1969-12-31T23:59:59.999999999Z");
}

TEST(DateTime, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is subtracted to reach UTC, so 14:00+02:00 and 10:30-01:30 both become 12:00Z.
  // Lowercase 't' and 'z' and '-00:00' are accepted, and fraction digits past nine are cut off
  // without rounding.
  const Case cases[] = {
      {"2026-01-02T14:00:00+02:00", "2026-01-02T12:00:00Z"},
      {"2026-01-02T10:30:00-01:30", "2026-01-02T12:00:00Z"},
      {"2026-01-02t12:00:00z", "2026-01-02T12:00:00Z"},
      {"2026-01-02T12:00:00-00:00", "2026-01-02T12:00:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2026-01-02T12:00:00.5Z", "2026-01-02T12:00:00.500Z"},
      {"2026-01-02T12:00:00.123456789987Z", "2026-01-02T12:00:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1998-12-31T23:59:60Z", "1999-01-01T00:00:00Z"},
      {"1998-12-31T15:59:60.5-08:00", "1999-01-01T00:00:00.500Z"},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.text;
  }
}

TEST(DateTime, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Each message only has to contain error_part. A 60th second is checked after conversion to UTC,
  // so 23:59:60+01:00, which is 22:59:60 UTC, is refused.
  const Case cases[] = {
      {"2026-01-02 12:00:00Z", "expected 'T' between date and time at offset 10"},
      {"2026-01-02T12:00:00", "expected an offset"},
      {"2026-01-02T12:00:00Zx", "trailing characters at offset 20"},
      {"2026-02-30T00:00:00Z", "day 30 does not exist in 2026-02"},
      {"2023-02-29T00:00:00Z", "day 29 does not exist"},
      {"2026-13-01T00:00:00Z", "month 13 out of range"},
      {"2026-01-02T24:00:00Z", "hour 24 out of range"},
      {"2026-01-02T12:00:60Z", "second 60 is only valid at 23:59:60 UTC"},
      {"1998-12-31T23:59:60+01:00", "second 60 is only valid"},
      {"2026-01-02T12:00:00.Z", "expected a digit after the decimal point"},
      {"2026-01-02T12:00:00+0200", "expected ':' in the offset"},
      {"2026-01-02T12:00:00+24:00", "offset hour 24 out of range"},
      {"26-01-02T12:00:00Z", "expected a digit of year"},
      {"2026-01-0", "premature end of input in day"},
      {"0001-01-01T00:00:00Z", "outside the years"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().find(c.error_part), std::string::npos) << c.text << ": " << t.error();
  }
}

TEST(DateTime, WrittenTextReadsBackToTheSameInstant) {
  // Both sides of the epoch and the largest fraction in a second must survive writing and reading
  // back with either suffix.
  for (const auto t : {noon(), noon() + 1ns, noon() + 999'999'999ns, UtcTime{-1ns}, UtcTime{0ns}}) {
    for (const auto s : {UtcSuffix::Z, UtcSuffix::PlusZero}) {
      const auto back = parse_rfc3339(format_rfc3339(t, s));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(DateTime, StampAndUnixTimes) {
  // The stamp is fourteen digits with no fraction: the 999ms is dropped, not rounded up to 05.
  EXPECT_EQ(format_stamp(noon() + 3min + 4s + 999ms), "20260102120304");
  const auto before_epoch = UtcTime{-1ns};
  // Each unix_* conversion floors, so -1ns is -1 in seconds, milliseconds and nanoseconds alike.
  EXPECT_EQ(unix_seconds(before_epoch), -1);
  EXPECT_EQ(unix_millis(before_epoch), -1);
  EXPECT_EQ(unix_nanos(before_epoch), -1);
  // The _or_zero form clamps instants before the epoch to 0 and returns an unsigned count.
  EXPECT_EQ(unix_seconds_or_zero(before_epoch), 0u);
  EXPECT_EQ(unix_seconds_or_zero(noon() + 999ms), 1767355200u);
  EXPECT_EQ(unix_millis(from_unix_millis(1767355200123)), 1767355200123);
  EXPECT_EQ(from_unix_seconds(1767355200), noon());
}

// In a POSIX TZ rule the sign is inverted, so "-05:30" is UTC+5:30: 22:40:50 UTC becomes 04:10:50
// on the next day. The millisecond form cuts 123456us to ".123".
TEST(DateTime, LocalTimeForms) {
  // A POSIX zone rule needs no zone database: five and a half hours east.
  ::setenv("TZ", "XYZ-05:30", 1);
  ::tzset();
  const auto t = UtcTime{sys_days{2026y / December / 14} + 22h + 40min + 50s + 123456us};
  EXPECT_EQ(format_local_millis(t), "2026-12-15 04:10:50.123");
  EXPECT_EQ(format_log_stamp(t), "[2026-12-15][04:10:50]");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // Once TZ is reset to UTC0 and tzset has run, the same instant prints as its UTC wall time.
  EXPECT_EQ(format_log_stamp(t), "[2026-12-14][22:40:50]");
}

}  // namespace
}  // namespace zelk::core
