#pragma once
// The range stream as the media engine's byte stream: read-only, seekable, remote.
//
// A `RangeByteStream` owns one `RetryByteStream` state (retry_loader.hpp) behind one lock; reads
// fetch at the position through `read_at` while holding it, network waits included, and move the
// position and the last-read count in that same hold, so two reads never start at one position.
// Besides the `media::ByteStream` calls the engine makes, it answers the other operations a
// media engine's byte stream has (capabilities, begin/end read, seek by origin, writes refused).
//
// Threads: any thread, concurrently; every operation but `capabilities` takes the lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/media/byte_stream.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/retry_loader.hpp"

namespace zelk::native_player_edge {

enum class SeekOrigin : std::int32_t { Begin = 0, Current = 1 };  // any other value: from the end

// Readable (1), seekable (4) and remote (8).
inline constexpr std::uint32_t kRangeStreamCapabilities = 13;
inline constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};

class RangeByteStream final : public media::ByteStream {
 public:
  explicit RangeByteStream(RetryByteStream state);

  // Up to `buffer.size()` bytes at the position; a failure moves nothing.
  [[nodiscard]] std::expected<std::size_t, media::HResult> read(std::span<std::byte> buffer) override;
  // Sets the position as given, past the end included.
  [[nodiscard]] media::HResult seek(std::uint64_t position) override;
  [[nodiscard]] std::optional<std::uint64_t> length() override;
  [[nodiscard]] std::uint64_t position() override;

  [[nodiscard]] std::uint32_t capabilities() const { return kRangeStreamCapabilities; }
  // The length, or all ones while it is not known.
  [[nodiscard]] std::uint64_t reported_length();
  // Never while the length is not known.
  [[nodiscard]] bool is_end_of_stream();
  // Reads as `read` does, then calls `callback` on this thread before returning (the lock no
  // longer held, so it may call `end_read`); a failed read calls nothing. The callback's own
  // failure is the result.
  [[nodiscard]] media::HResult begin_read(std::span<std::byte> buffer, const std::function<media::HResult()>& callback);
  // The count of the most recent read by either road.
  [[nodiscard]] std::uint32_t end_read();
  // From the start, the position or (any other origin) the known length, else 0; below 0 gives 0.
  [[nodiscard]] std::uint64_t seek_from(SeekOrigin origin, std::int64_t offset);
  [[nodiscard]] media::HResult write(std::span<const std::byte>) const { return media::kNotImplemented; }
  [[nodiscard]] media::HResult set_length(std::uint64_t) const { return media::kNotImplemented; }
  [[nodiscard]] media::HResult flush() const { return media::kOk; }
  // Releases nothing: the state goes with the object.
  [[nodiscard]] media::HResult close() const { return media::kOk; }

 private:
  core::PoisonableMutex<RetryByteStream> state_;
};

// Probes, prefetches and wraps; fails only when the trust has no agent for the URL (kFail).
[[nodiscard]] std::expected<std::unique_ptr<RangeByteStream>, media::HResult> open_retry_stream(
    std::shared_ptr<ServerTrustSlot> trust, std::string url, RetryLoaderOptions options = {});

// The session's one call: the range stream of `url` as the engine's byte stream, or the trust's
// error ("playback host: failed to build HTTP client: ...").
[[nodiscard]] std::expected<std::unique_ptr<media::ByteStream>, NativePlayerError> open_range_byte_stream(
    std::shared_ptr<ServerTrustSlot> trust, std::string url, RetryLoaderOptions options = {});

}  // namespace zelk::native_player_edge
