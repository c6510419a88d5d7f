/*
 * Keeps a crash marker so that a start-up can tell whether an earlier player session died without
 * cleaning up. Arming writes the session's pid into the active-session file and writes a JSON
 * breadcrumb (URL kind, start time, adapter, decode tier) into the last-crash file. Disarming
 * unlinks the active-session file. check_dirty_session_marker treats a marker holding any pid
 * other than its own as a run that died. It removes the marker, copies the breadcrumb to a
 * time-stamped forensic file and counts a failure against the adapter through demote_adapter. A
 * session that ends without disarm_crash_marker is therefore read as dirty by the next check.
 */
#include "zelk/native_player_edge/crash_marker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "zelk/core/json/debug.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/native_player_edge/decode_policy.hpp"
#include "zelk/os/files.hpp"

namespace zelk::native_player_edge {
namespace {

// Built once, on first use, as a function-local static. It maps the same strings that
// url_kind_name writes back to UrlKind values, so a breadcrumb written by write_breadcrumb reads
// back to the same kind.
const core::json::Reader<UrlKind>& url_kind_reader() {
  static const auto r = core::json::EnumSpec<UrlKind>("UrlKind")
                            .unit("hls", UrlKind::Hls)
                            .unit("progressive", UrlKind::Progressive)
                            .unit("file", UrlKind::File)
                            .unit("unknown", UrlKind::Unknown)
                            .build();
  return r;
}

const core::json::Reader<SessionBreadcrumb>& breadcrumb_reader() {
  // adapterDescription is written only when it is set, and both it and decodeTier are followed by
  // defaulted(), so a breadcrumb without them is still accepted.
  static const auto r = core::json::RecordSpec<SessionBreadcrumb>("SessionBreadcrumb")
                            .field("pid", &SessionBreadcrumb::pid)
                            .field("urlKind", &SessionBreadcrumb::url_kind, url_kind_reader())
                            .field("startedAtUnixMs", &SessionBreadcrumb::started_at_unix_ms)
                            .field("adapterDescription", &SessionBreadcrumb::adapter_description)
                            .defaulted()
                            .field("decodeTier", &SessionBreadcrumb::decode_tier)
                            .defaulted()
                            .build();
  return r;
}

// Turns an errno value into its text through the generic category, for log lines after unlink
// fails.
std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

// Written beside and renamed over, so a reader (the start-up check of another process, or an
// environment query of this one) never sees a file cut short or empty.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text) {
  // Mode 0600 gives read and write to the owner only.
  return os::write_file_replacing(path, text, 0600);
}

// The marker is written before the breadcrumb. If the breadcrumb write fails, the marker still
// stands, and a later check takes its no-breadcrumb branch, which only warns.
std::expected<void, std::string> arm(const std::filesystem::path& dir, const SessionBreadcrumb& breadcrumb) {
  const auto marker_path = dir / kActiveSessionFile;
  if (marker_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(marker_path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The marker holds just the pid as decimal text; check_dirty_session_marker compares it byte for
  // byte with its own pid written the same way.
  if (auto w = write_file_replacing(marker_path, std::to_string(breadcrumb.pid)); !w) return w;
  return write_file_replacing(dir / kLastCrashFile, write_breadcrumb(breadcrumb));
}

// Reads the whole file. It returns nullopt when the file cannot be opened or the stream goes bad;
// an empty file gives an empty string, not nullopt.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

// These lower-case names are what the breadcrumb JSON stores. Unknown, and any value outside the
// listed cases, falls through to "unknown" after the switch.
std::string_view url_kind_name(UrlKind kind) {
  switch (kind) {
    case UrlKind::Hls: return "hls";
    case UrlKind::Progressive: return "progressive";
    case UrlKind::File: return "file";
    case UrlKind::Unknown: break;
  }
  return "unknown";
}

// Capitalised names used only in log lines, with the same fall-through to "Unknown".
std::string_view url_kind_log_name(UrlKind kind) {
  switch (kind) {
    case UrlKind::Hls: return "Hls";
    case UrlKind::Progressive: return "Progressive";
    case UrlKind::File: return "File";
    case UrlKind::Unknown: break;
  }
  return "Unknown";
}

UrlKind classify_url_kind(std::string_view url) {
  // ASCII folding only: a locale must not change what a URL is.
  std::string lower(url);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string_view text(lower);
  if (text.find(".m3u8") != std::string_view::npos || text.find("/api/hls/") != std::string_view::npos)
    return UrlKind::Hls;
  if (text.starts_with("file:")) return UrlKind::File;
  if (text.starts_with("http://") || text.starts_with("https://")) return UrlKind::Progressive;
  return UrlKind::Unknown;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Times before the epoch give a negative count, which is clamped to 0 so the unsigned result
  // cannot wrap.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string forensic_breadcrumb_name(std::chrono::system_clock::time_point at) {
  // Second resolution: 12345678 ms gives "...crash-12345.json". Two crashes stamped in the same
  // second share a name, and the later write replaces the earlier one.
  return fmt::format("native-player-linux.crash-{}.json", unix_millis(at) / 1000);
}

std::string write_breadcrumb(const SessionBreadcrumb& breadcrumb) {
  // ordered_json keeps insertion order, so the file lists keys in the order written here; an unset
  // adapter_description leaves that key out.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["pid"] = breadcrumb.pid;
  doc["urlKind"] = std::string(url_kind_name(breadcrumb.url_kind));
  doc["startedAtUnixMs"] = breadcrumb.started_at_unix_ms;
  if (breadcrumb.adapter_description) doc["adapterDescription"] = *breadcrumb.adapter_description;
  doc["decodeTier"] = breadcrumb.decode_tier;
  return core::json::write_pretty(doc);
}

std::expected<SessionBreadcrumb, std::string> read_breadcrumb(std::string_view text) {
  // A parse or shape error comes back as the reader's message string.
  auto read = core::json::read_text(text, breadcrumb_reader());
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

void arm_crash_marker(const std::filesystem::path& dir, const SessionBreadcrumb& breadcrumb) {
  // A failure is only logged. Playback goes on without a marker, so a crash in that session will
  // not be seen by the next check.
  if (auto armed = arm(dir, breadcrumb); !armed)
    edge_log()->warn("[native-player] linux failed to arm crash marker: {}", armed.error());
}

void disarm_crash_marker(const std::filesystem::path& dir) {
  // ENOENT is ignored, so disarming twice, or without having armed, stays silent.
  if (::unlink((dir / kActiveSessionFile).c_str()) != 0 && errno != ENOENT)
    edge_log()->warn("[native-player] linux failed to disarm crash marker: {}", os_error(errno));
}

// A missing file and a bad breadcrumb both collapse to nullopt.
std::optional<SessionBreadcrumb> read_last_crash_breadcrumb(const std::filesystem::path& dir) {
  auto text = read_small_file(dir / kLastCrashFile);
  if (!text) return std::nullopt;
  auto read = read_breadcrumb(*text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Returns true when an earlier run died (the log says MSE is then forced), and false when there is
// no marker or the marker is this run's own.
bool check_dirty_session_marker(const std::filesystem::path& dir, const DirtyMarkerCheck& check) {
  const auto marker = dir / kActiveSessionFile;
  struct stat info {};
  // lstat only tests that the path exists, without following a symlink. Any failure, including
  // ENOENT, counts as clean.
  if (::lstat(marker.c_str(), &info) != 0) return false;
  // This run's own live session; any other content is a run that died.
  if (auto held = read_small_file(marker); held && *held == std::to_string(check.own_pid)) return false;

  const auto& log = edge_log();
  // The marker is removed before anything else so the dirty verdict is given once. If the unlink
  // fails, it is logged, true is still returned, and the next start-up sees the same marker again.
  if (::unlink(marker.c_str()) != 0)
    log->warn("[native-player] linux failed to clear stale crash marker: {}", os_error(errno));
  // Without a readable breadcrumb there is no adapter to demote, so only the warning is logged.
  auto breadcrumb = read_last_crash_breadcrumb(dir);
  if (!breadcrumb) {
    log->warn("[native-player] linux found dirty session marker from a prior run — forcing MSE for this session");
    return true;
  }
  // The name comes from check.now(), so the forensic file name follows whatever clock the caller
  // supplies.
  const auto forensic = dir / forensic_breadcrumb_name(check.now());
  auto stamped = write_file_replacing(forensic, write_breadcrumb(*breadcrumb));
  if (!stamped) log->warn("[native-player] linux failed to stamp forensic breadcrumb: {}", stamped.error());
  // Counts this crash against the breadcrumb's adapter and returns the tier it now falls in, which
  // is logged as next_adapter_tier.
  const auto next_tier = demote_adapter(dir, breadcrumb->adapter_description);
  log->warn(
      "[native-player] linux found dirty session marker from a prior run — forcing MSE for this session "
      "(url_kind={}, adapter={}, decode_tier={}, next_adapter_tier={})",
      url_kind_log_name(breadcrumb->url_kind), core::json::debug_text(breadcrumb->adapter_description),
      breadcrumb->decode_tier, next_tier);
  return true;
}

}  // namespace zelk::native_player_edge
