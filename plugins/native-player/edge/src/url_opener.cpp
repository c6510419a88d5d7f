/*
 * Builds the UrlOpener that media engines use to turn a URL into a byte stream. The session's own
 * source URL is read straight from disk when it is a local file URL. http and https URLs go
 * through the retry loader with the shared trust slot, with prefetch forced off. Every other URL
 * is refused with kUnsupportedScheme.
 */
#include "zelk/native_player_edge/url_opener.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "log.hpp"
#include "zelk/native_player_edge/range_byte_stream.hpp"
#include "zelk/core/percent_encoding.hpp"

namespace zelk::native_player_edge {
namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// "file:///p" and "file://localhost/p" name the local path /p; any other host is refused.
std::optional<std::filesystem::path> local_path_of(std::string_view url) {
  if (!starts_with_ascii_nocase(url, "file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  if (starts_with_ascii_nocase(rest, "localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto decoded = core::percent_decode(rest);
  // A failed decode, or a decoded path containing NUL, is refused.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*decoded);
}

}  // namespace

media::UrlOpener make_engine_url_opener(std::string source_url, std::shared_ptr<ServerTrustSlot> trust,
                                        RetryLoaderOptions options) {
  // Prefetch is off whatever the caller passed in options.
  options.prefetch = false;
  return [source = std::move(source_url), trust = std::move(trust), options = std::move(options)](
             std::string_view url) -> std::expected<std::unique_ptr<media::ByteStream>, media::HResult> {
    // Only the exact source URL may be read from disk. Any other file URL falls through and is
    // refused below.
    if (url == source) {
      if (const auto path = local_path_of(url)) return media::file_byte_stream(*path);
    }
    // With no trust slot, even http URLs are refused.
    if (trust && (starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://"))) {
      auto stream = open_retry_stream(trust, std::string(url), options);
      if (!stream) return std::unexpected(stream.error());
      return std::unique_ptr<media::ByteStream>(std::move(*stream));
    }
    edge_log()->warn("[native-player] linux media engine refused to open a URL of an unsupported kind");
    return std::unexpected(media::kUnsupportedScheme);
  };
}

}  // namespace zelk::native_player_edge
