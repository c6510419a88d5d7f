#pragma once
// Date-time text used by stored documents, records and log lines.
//
// `UtcTime` is a system-clock instant with nanosecond precision (1678..2262).
// Every function here is pure and may be called from any thread; the local
// time forms read the process time zone through localtime_r.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zelk::core {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the UTC offset of a written date-time is spelled.
enum class UtcSuffix {
  Z,         // 2026-01-02T03:04:05Z
  PlusZero,  // 2026-01-02T03:04:05+00:00
};

// Current system time.
[[nodiscard]] UtcTime utc_now();

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", then a fraction only when the
// sub-second part is not zero (3, 6 or 9 digits, the fewest that hold it
// exactly), then the suffix.
[[nodiscard]] std::string format_rfc3339(UtcTime t, UtcSuffix suffix = UtcSuffix::Z);

// Reads RFC 3339 with any offset ("Z", "z", "+hh:mm", "-hh:mm") and either "T"
// or "t" between date and time; keeps the instant in UTC. Fractions may have any
// number of digits; digits past the ninth are dropped. A leap second
// (23:59:60 UTC) reads as the first instant of the next day. The error text
// says what is wrong and where.
[[nodiscard]] std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// "%Y%m%d%H%M%S" in UTC, fourteen digits (names of moved-aside files).
[[nodiscard]] std::string format_stamp(UtcTime t);

// Local time "YYYY-MM-DD HH:MM:SS.mmm".
[[nodiscard]] std::string format_local_millis(UtcTime t);

// Local time as log lines start: "[YYYY-MM-DD][HH:MM:SS]".
[[nodiscard]] std::string format_log_stamp(UtcTime t);

// Unix time, floored (an instant before 1970 gives a negative value).
[[nodiscard]] std::int64_t unix_seconds(UtcTime t);
[[nodiscard]] std::int64_t unix_millis(UtcTime t);
[[nodiscard]] std::int64_t unix_nanos(UtcTime t);
// Whole seconds since 1970, 0 for an instant before 1970 (payload stamps).
[[nodiscard]] std::uint64_t unix_seconds_or_zero(UtcTime t);

[[nodiscard]] UtcTime from_unix_seconds(std::int64_t seconds);
[[nodiscard]] UtcTime from_unix_millis(std::int64_t millis);

}  // namespace zelk::core
