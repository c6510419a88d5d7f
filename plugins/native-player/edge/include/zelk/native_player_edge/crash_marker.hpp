#pragma once
// What the next run needs to notice that this one died during a native session.
//
// A marker file exists exactly while a native session is armed, and a
// breadcrumb describes the most recently armed session. At start-up a marker
// left by another process means that run died during playback: the check
// removes it, keeps a forensic copy of the breadcrumb, blames the adapter in
// the decode policy and answers that native playback is off for this run. A
// marker holding this process's own id is this run's live session and is
// passed over, so the check may be asked at any time.
//
// All files lie directly in the application data directory, which callers
// pass in. Nothing here fails its caller; failures become warning lines.
// Blocking file work, on the load's or the environment query's thread.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::native_player_edge {

// The kind of a session's media URL; the URL itself is never stored.
enum class UrlKind { Hls, Progressive, File, Unknown };

// "hls", "progressive", "file", "unknown": the stored form.
[[nodiscard]] std::string_view url_kind_name(UrlKind kind);
// "Hls", "Progressive", "File", "Unknown": the form of log lines.
[[nodiscard]] std::string_view url_kind_log_name(UrlKind kind);

// Pure: an HLS marker anywhere in the URL wins over its scheme.
[[nodiscard]] UrlKind classify_url_kind(std::string_view url);

inline constexpr std::string_view kActiveSessionFile = "native-player-linux.active-session";
inline constexpr std::string_view kLastCrashFile = "native-player-linux.last-crash.json";
// "native-player-linux.crash-{unix seconds}.json"
[[nodiscard]] std::string forensic_breadcrumb_name(std::chrono::system_clock::time_point at);

struct SessionBreadcrumb {
  std::uint32_t pid = 0;
  UrlKind url_kind = UrlKind::Unknown;
  std::uint64_t started_at_unix_ms = 0;
  std::optional<std::string> adapter_description;  // none when unknown; the key is then left out
  std::string decode_tier;                         // "hardware" or "software"
  friend bool operator==(const SessionBreadcrumb&, const SessionBreadcrumb&) = default;
};

// Pretty JSON in key order, no final newline.
[[nodiscard]] std::string write_breadcrumb(const SessionBreadcrumb& breadcrumb);
// Strict: a repeated key, an unknown url kind or trailing text fails; the array form is accepted.
[[nodiscard]] std::expected<SessionBreadcrumb, std::string> read_breadcrumb(std::string_view text);

// Milliseconds since the Unix epoch; 0 before 1970.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point at);

// Writes the marker (this breadcrumb's pid, flushed to disk) and then the breadcrumb.
void arm_crash_marker(const std::filesystem::path& dir, const SessionBreadcrumb& breadcrumb);
// Removes the marker; a missing one is fine. The breadcrumb stays.
void disarm_crash_marker(const std::filesystem::path& dir);

// The breadcrumb on disk, or none when it is missing or does not parse.
[[nodiscard]] std::optional<SessionBreadcrumb> read_last_crash_breadcrumb(const std::filesystem::path& dir);

struct DirtyMarkerCheck {
  pid_t own_pid = ::getpid();
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// True when a marker left by another process was found (and handled as above).
[[nodiscard]] bool check_dirty_session_marker(const std::filesystem::path& dir, const DirtyMarkerCheck& check = {});

}  // namespace zelk::native_player_edge
