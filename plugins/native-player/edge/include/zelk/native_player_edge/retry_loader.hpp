#pragma once
// Reading a media file from the media server over HTTP byte ranges, for the media engine.
//
// `open_retry_stream` probes the file's length ("bytes=0-0"), prefetches its first megabyte and,
// for files of 3 MiB or more, its last two into a block cache, and hands back the stream object
// (range_byte_stream.hpp). Every read lands in `read_at`: what the cache holds is copied, the rest
// of the read is fetched in one ranged GET by `range_get_with_retry`, which waits and asks again
// while the server answers 503 (the part is not ready yet), twelve requests at most. Every
// request takes its agent and bearer token from the server trust.
//
// An answer counts as the bytes from p only when it is a 206 whose Content-Range starts at p, or
// a 200 for p = 0; a server that ignores the range cannot put a whole file at the wrong offset.
//
// Everything here blocks its calling thread (the engine thread at open, the demux thread on
// reads); 503 waits go through the injected sleeper.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/http/http_client.hpp"
#include "zelk/media/hresult.hpp"
#include "zelk/native_player_edge/server_trust.hpp"

namespace zelk::native_player_edge {

inline constexpr std::uint32_t kRangeAttempts = 12;
inline constexpr std::uint64_t kRangeCacheBudget = 8388608;  // 8 MiB
inline constexpr std::uint64_t kFrontPrefetch = 1048576;
inline constexpr std::uint64_t kTailPrefetch = 2097152;

struct RetryLoaderTimings {
  // The wait after attempt i (from 0) answered 503: unit << min(i + 1, 4), so 200, 400, 800 ms,
  // then 1600 ms.
  std::chrono::milliseconds retry_unit{100};
};

struct RetryLoaderOptions {
  RetryLoaderTimings timings;
  // Called on the reading thread for each 503 wait; empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleeper;
  // Off for the URLs the engine opens piece by piece (playlists, segments, previews): each of
  // them would fetch the file's front and tail again.
  bool prefetch = true;
};

// Whether the engine reads `url` through the range stream: direct and progressive MP4 URLs, never
// HLS (the path before "?" or "#", lower-cased).
[[nodiscard]] bool is_range_stream_url(std::string_view url);

// The total of a Content-Range value ("bytes 0-0/12345"): the text after the last "/", trimmed,
// as an unsigned 64-bit decimal with an optional "+". None for "*", a sign, an overflow, or a
// value with bytes outside visible ASCII and tab.
[[nodiscard]] std::optional<std::uint64_t> content_range_total(std::string_view value);

// The state of one opened stream; the stream object keeps it behind its one lock.
struct RetryByteStream {
  std::optional<std::uint64_t> total_length;
  std::string url;
  std::shared_ptr<http::HttpClient> agent;
  std::uint64_t position = 0;
  std::map<std::uint64_t, std::vector<std::byte>> blocks;  // start offset -> bytes from there; may overlap
  std::uint64_t cached_bytes = 0;
  std::uint64_t cache_budget = kRangeCacheBudget;
  std::uint32_t last_read = 0;
  // Besides the state proper: where each request takes its token, and how it waits.
  std::shared_ptr<ServerTrustSlot> trust;
  RetryLoaderOptions options;
};

// One answer whose body is not read yet.
struct RangeResponse {
  http::StreamHead head;
  http::HttpStream body;
};

// One logical GET of `range` ("bytes=a-b"), repeated on 503. kFail on a transport error, any
// other status outside 2xx, or the twelfth 503.
[[nodiscard]] std::expected<RangeResponse, media::HResult> range_get_with_retry(
    const ServerTrustSlot& trust, const std::shared_ptr<http::HttpClient>& agent, const std::string& url,
    const std::string& range, const RetryLoaderOptions& options);

// Up to `length` bytes from `offset`: shorter only at the known end or on an empty answer. The
// caller holds the state exclusively for the whole call.
[[nodiscard]] std::expected<std::vector<std::byte>, media::HResult> read_at(RetryByteStream& state,
                                                                            std::uint64_t offset,
                                                                            std::uint32_t length);

// Probes and prefetches; fails only when the trust has no agent for `url` (the error's text is
// logged and returned).
[[nodiscard]] std::expected<RetryByteStream, NativePlayerError> open_retry_state(
    std::shared_ptr<ServerTrustSlot> trust, std::string url, RetryLoaderOptions options = {});

}  // namespace zelk::native_player_edge
