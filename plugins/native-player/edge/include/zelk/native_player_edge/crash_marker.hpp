#pragma once
// What the next run needs to notice that this one died during a native session.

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

}  // namespace zelk::native_player_edge
