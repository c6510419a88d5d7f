/*
 * Fetches byte ranges of a media URL over HTTP and retries a 503 with growing waits. Fetched
 * blocks are kept in an ordered map keyed by start offset, which serves as a bounded cache.
 * open_retry_state first picks a client through ServerTrustSlot. It then learns the total length
 * from a bytes=0-0 probe and may prefetch the front and tail of the file. read_at copies from a
 * cached block when one covers the position; otherwise it requests the rest of the range. It
 * checks that the answer starts at the requested byte, then copies and caches the body. Blocks
 * with the lowest offsets are evicted while the cache exceeds its budget.
 */
#include "zelk/native_player_edge/retry_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "log.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::native_player_edge {
namespace {

// Time to wait for an answer's head and then its body beyond the request's own limit, which
// libcurl enforces; this only keeps a reader from hanging on a client that went away.
constexpr std::chrono::seconds kReaderSlack{5};

// Full Unicode lower-casing changes no non-ASCII character into one of the ASCII texts the rules
// look for (the Kelvin sign becomes "k", which none holds; the dotted capital I becomes "i" with a
// combining dot, which breaks "/direct" as the original does), so ASCII lower-casing decides alike.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // A single leading plus is accepted because from_chars rejects it: "+12" gives 12, while "+", ""
  // and "12a" give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first byte a 206's Content-Range names ("bytes 10-19/100" gives 10).
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  value = trim(value);
  if (value.size() < 6) return std::nullopt;
  // The unit is matched case-insensitively, so "Bytes 5-9/10" is accepted.
  if (lower_ascii(value.substr(0, 6)) != "bytes ") return std::nullopt;
  value = trim(value.substr(6));
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = value.substr(0, dash);
  // An explicit sign is refused here even though parse_u64 would accept it, so "bytes +10-19/100"
  // gives nullopt.
  if (first.empty() || first.front() == '+') return std::nullopt;
  return parse_u64(first);
}

void sleep_for(const RetryLoaderOptions& options, std::chrono::milliseconds wait) {
  // A sleeper set in the options replaces the real thread sleep.
  if (options.sleeper) {
    options.sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

std::string status_text(unsigned status) { return fmt::format("HTTP {} {}", status, http::reason_phrase(status)); }

// Whether an answer's body holds the bytes from `p`.
bool answers_from(const http::StreamHead& head, std::uint64_t p) {
  // A 200 carries the whole body from byte 0, so it only fits a request at offset 0. A server that
  // ignored the Range header at a later offset is rejected.
  if (head.status == 200) return p == 0;
  if (head.status != 206) return false;
  const auto range = http::find_header(head.headers, "content-range");
  return range && content_range_start(*range) == p;
}

void trim_cache(RetryByteStream& state) {
  // The map is ordered, so begin() is the block with the lowest offset. The min keeps the counter
  // from going below zero if it drifted under a block's size.
  while (state.cached_bytes > state.cache_budget && !state.blocks.empty()) {
    auto lowest = state.blocks.begin();
    const auto length = static_cast<std::uint64_t>(lowest->second.size());
    state.cached_bytes -= std::min(state.cached_bytes, length);
    edge_log()->debug("[native-player] linux retry loader cache evict start={} len={}", lowest->first, length);
    state.blocks.erase(lowest);
  }
}

}  // namespace

bool is_range_stream_url(std::string_view url) {
  // The query and fragment are ignored. "/Video.MP4?x=1" counts as a range stream. The ".m3u8" and
  // "/api/hls/" checks come first, so they win even when "/direct" also appears in the path.
  const auto cut = url.find_first_of("?#");
  const std::string path = lower_ascii(url.substr(0, cut));
  if (path.ends_with(".m3u8")) return false;
  if (path.find("/api/hls/") != std::string::npos) return false;
  if (path.find("/direct") != std::string::npos) return true;
  return path.ends_with(".mp4") || path.ends_with(".m4v");
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Only printable ASCII and tab are allowed; any control or non-ASCII byte makes the whole
    // value unusable.
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  if (const auto slash = value.rfind('/'); slash != std::string_view::npos) value = value.substr(slash + 1);
  return parse_u64(trim(value));
}

std::expected<RangeResponse, media::HResult> range_get_with_retry(const ServerTrustSlot& trust,
                                                                  const std::shared_ptr<http::HttpClient>& agent,
                                                                  const std::string& url, const std::string& range,
                                                                  const RetryLoaderOptions& options) {
  const std::string log_url = core::redact_url(url);
  // The same limit is both each attempt's request timeout and the base for the head-read wait.
  const auto limit = agent->timings().total;
  for (std::uint32_t i = 0;; ++i) {
    http::HttpRequest request;
    request.url = url;
    // Authorization comes first; the range and client headers are then appended to the request it
    // returns.
    request = trust.authorize_request(std::move(request), url);
    request.headers.emplace_back("Range", range);
    request.headers.emplace_back("User-Agent", "ZelkNativePlayer");
    request.headers.emplace_back("X-Zelk-Client", "native-player");
    request.timeout = limit;

    auto give_up = [&](std::string_view why) {
      edge_log()->warn("[native-player] linux retry loader giving up after {} attempt(s) range={} url={}: {}", i + 1,
                       range, log_url, why);
      return std::unexpected(media::kFail);
    };
    auto stream = agent->open_stream(std::move(request));
    if (!stream) return give_up(stream.error().message);
    auto head = stream->read_head(limit + kReaderSlack);
    if (!head) return give_up(head.error().message);

    const unsigned status = head->status;
    if (status == 503 && i + 1 < kRangeAttempts) {
      // The wait is retry_unit times 2^min(i+1, 4): 2 units after the first attempt, then 4, 8,
      // and 16 from the fourth retry on. A 503 on the last attempt falls through and gives up with
      // its status text.
      const auto wait = options.timings.retry_unit * (1u << std::min<std::uint32_t>(i + 1, 4));
      edge_log()->debug(
          "[native-player] linux retry loader got 503 (SEGMENT_NOT_READY), retrying in {}ms (attempt {}/{}) "
          "range={} url={}",
          wait.count(), i + 1, kRangeAttempts, range, log_url);
      *stream = http::HttpStream(nullptr);  // the answer goes before the wait
      sleep_for(options, wait);
      continue;
    }
    // Any 2xx is returned; read_at then checks that it is a 200 or 206 that starts at the
    // requested byte.
    if (status >= 200 && status <= 299) {
      if (i > 0)
        edge_log()->debug("[native-player] linux retry loader succeeded after {} retries range={} url={}", i, range,
                          log_url);
      return RangeResponse{std::move(*head), std::move(*stream)};
    }
    return give_up(status_text(status));
  }
}

std::expected<std::vector<std::byte>, media::HResult> read_at(RetryByteStream& state, std::uint64_t offset,
                                                              std::uint32_t length) {
  if (length == 0) return std::vector<std::byte>{};
  std::vector<std::byte> out(length);
  std::uint64_t filled = 0;
  // end can shrink to the known total. With a total of 100, an offset of 90 and a length of 20,
  // end becomes 10.
  std::uint64_t end = length;
  while (filled < end) {
    const std::uint64_t p = offset + filled;
    if (state.total_length) {
      // Reaching the known end stops the loop, so the result is shorter than asked.
      if (p >= *state.total_length) break;
      end = std::min(end, *state.total_length - offset);
    }
    // Only the block at or before p is looked at: a later one starting inside the range is not.
    if (auto it = state.blocks.upper_bound(p); it != state.blocks.begin()) {
      --it;
      const auto& [start, block] = *it;
      if (start + block.size() > p) {
        // Copies up to whichever ends first, the block or the request.
        const std::uint64_t n = std::min<std::uint64_t>(end - filled, block.size() - (p - start));
        std::memcpy(out.data() + filled, block.data() + (p - start), n);
        filled += n;
        continue;
      }
    }
    // The request covers the whole rest of the range, even where later bytes are already cached.
    const std::uint64_t n = end - filled;
    // The HTTP range is inclusive: p 10 and n 10 give "bytes=10-19".
    const std::string range = fmt::format("bytes={}-{}", p, p + n - 1);
    auto response = range_get_with_retry(*state.trust, state.agent, state.url, range, state.options);
    if (!response) return std::unexpected(response.error());
    if (!answers_from(response->head, p)) {
      edge_log()->warn("[native-player] linux retry loader answer does not hold the bytes asked range={} url={}: {}",
                       range, core::redact_url(state.url), status_text(response->head.status));
      return std::unexpected(media::kFail);
    }
    auto body = response->body.read_body(static_cast<std::size_t>(n), state.agent->timings().total + kReaderSlack);
    if (!body) {
      edge_log()->warn("[native-player] linux retry loader body read failed range={} url={}: {}", range,
                       core::redact_url(state.url), body.error().message);
      return std::unexpected(media::kFail);
    }
    // An empty body ends the read with what was filled so far, rather than looping forever on the
    // same request.
    if (body->empty()) break;
    const std::uint64_t received = body->size();
    // The min guards against a body longer than the n bytes asked for. The full body is still what
    // gets cached.
    std::memcpy(out.data() + filled, body->data(), std::min(n, received));
    filled += std::min(n, received);

    bool covered = false;
    if (auto it = state.blocks.upper_bound(p); it != state.blocks.begin()) {
      --it;
      // The body is skipped only when the block at or before p already reaches past p + received.
      // Otherwise the body is stored at p, replacing any block with that same start.
      covered = it->first + it->second.size() >= p + received;
    }
    if (!covered) {
      const auto* bytes = reinterpret_cast<const std::byte*>(body->data());
      state.blocks[p] = std::vector<std::byte>(bytes, bytes + received);
      state.cached_bytes += received;
    }
    // The trim may evict the block that was just stored, if it is the lowest one while the cache
    // is over budget.
    trim_cache(state);
  }
  out.resize(filled);
  return out;
}

std::expected<RetryByteStream, NativePlayerError> open_retry_state(std::shared_ptr<ServerTrustSlot> trust,
                                                                   std::string url, RetryLoaderOptions options) {
  const std::string log_url = core::redact_url(url);
  auto agent = trust->agent_for_url(url);
  if (!agent) {
    edge_log()->warn("[native-player] linux retry loader has no usable trust for {}: {}", log_url,
                     agent.error().display());
    return std::unexpected(agent.error());
  }

  std::optional<std::uint64_t> total;
  // A failed probe does not fail the open; it only leaves the total length unknown.
  if (auto probe = range_get_with_retry(*trust, *agent, url, "bytes=0-0", options)) {
    if (const auto range = http::find_header(probe->head.headers, "content-range")) total = content_range_total(*range);
  }

  RetryByteStream state;
  state.total_length = total;
  state.url = std::move(url);
  state.agent = std::move(*agent);
  state.trust = std::move(trust);
  state.options = std::move(options);

  // Without a total, read_at cannot clamp to the end, and no prefetch is tried.
  if (!total) {
    edge_log()->debug("[native-player] linux retry loader skip prefetch — unknown Content-Length url={}", log_url);
    return state;
  }
  const std::uint64_t length = *total;
  if (length == 0 || !state.options.prefetch) return state;
  const auto front = static_cast<std::uint32_t>(std::min(length, kFrontPrefetch));
  // A prefetch failure is only logged; the state is still returned, and later reads fetch the
  // bytes again.
  if (auto got = read_at(state, 0, front)) {
    edge_log()->info("[native-player] linux retry loader prefetched front {}B url={}", got->size(), log_url);
  } else {
    edge_log()->warn("[native-player] linux retry loader front prefetch failed url={}: {}", log_url,
                     media::to_string(got.error()));
  }
  if (length > kFrontPrefetch) {
    const std::uint64_t n = std::min(length, kTailPrefetch);
    const std::uint64_t start = length - n;
    // The tail is fetched only when it starts past the front block, so the two never overlap. With
    // length L, the tail is min(L, kTailPrefetch) bytes starting at L minus that count.
    if (start >= kFrontPrefetch) {
      if (auto got = read_at(state, start, static_cast<std::uint32_t>(n))) {
        edge_log()->info("[native-player] linux retry loader prefetched tail {}B at {} url={}", got->size(), start,
                         log_url);
      } else {
        edge_log()->warn("[native-player] linux retry loader tail prefetch failed url={}: {}", log_url,
                         media::to_string(got.error()));
      }
    }
  }
  return state;
}

}  // namespace zelk::native_player_edge
