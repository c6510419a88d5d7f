#include "zelk/native_player_edge/crash_marker.hpp"

#include <string>

namespace zelk::native_player_edge {

std::string_view url_kind_name(UrlKind kind) {
  switch (kind) {
    case UrlKind::Hls: return "hls";
    case UrlKind::Progressive: return "progressive";
    case UrlKind::File: return "file";
    case UrlKind::Unknown: break;
  }
  return "unknown";
}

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

}  // namespace zelk::native_player_edge
