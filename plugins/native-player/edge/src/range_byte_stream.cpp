/*
 * Presents RetryByteStream state as a media byte stream. Every method takes the state's lock
 * through lock_recover. A read goes through read_at, which serves cached blocks or fetches ranges
 * over HTTP, then moves the position forward and records the count in last_read. begin_read does
 * that read at once and then calls the callback, and end_read returns the recorded count. Seeks
 * only change the position and make no request.
 */
#include "zelk/native_player_edge/range_byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zelk/native_player_edge/sync_util.hpp"

namespace zelk::native_player_edge {
namespace {

std::expected<std::uint32_t, media::HResult> read_locked(RetryByteStream& state, std::span<std::byte> buffer) {
  // read_at takes a 32-bit length, so a buffer larger than 4 GiB is clamped and gets a partial
  // read.
  const auto size = static_cast<std::uint32_t>(
      std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
  const std::uint64_t p = state.position;
  auto bytes = read_at(state, p, size);
  if (!bytes) return std::unexpected(bytes.error());
  const auto n = static_cast<std::uint32_t>(bytes->size());
  if (n > 0) std::memcpy(buffer.data(), bytes->data(), n);
  // The position moves by the bytes actually returned. Near a known end, or when the server sends
  // an empty body, that can be fewer than were asked for.
  state.position = p + n;
  state.last_read = n;
  return n;
}

}  // namespace

RangeByteStream::RangeByteStream(RetryByteStream state) : state_(std::move(state)) {}

std::expected<std::size_t, media::HResult> RangeByteStream::read(std::span<std::byte> buffer) {
  auto state = lock_recover(state_);
  auto n = read_locked(*state, buffer);
  if (!n) return std::unexpected(n.error());
  return *n;
}

media::HResult RangeByteStream::seek(std::uint64_t position) {
  auto state = lock_recover(state_);
  state->position = position;
  return media::kOk;
}

std::optional<std::uint64_t> RangeByteStream::length() {
  auto state = lock_recover(state_);
  return state->total_length;
}

std::uint64_t RangeByteStream::position() {
  auto state = lock_recover(state_);
  return state->position;
}

std::uint64_t RangeByteStream::reported_length() { return length().value_or(kUnknownLength); }

bool RangeByteStream::is_end_of_stream() {
  auto state = lock_recover(state_);
  // With an unknown total length this never reports end of stream.
  return state->total_length && state->position >= *state->total_length;
}

media::HResult RangeByteStream::begin_read(std::span<std::byte> buffer,
                                           const std::function<media::HResult()>& callback) {
  {
    auto state = lock_recover(state_);
    // The inner scope drops the lock before the callback runs. A callback that calls back into the
    // stream, such as end_read, therefore does not wait on a lock this call still holds.
    if (auto n = read_locked(*state, buffer); !n) return n.error();
  }
  if (!callback) return media::kOk;
  const media::HResult invoked = callback();
  // A failing callback result is passed on, and every success code becomes kOk.
  return invoked.failed() ? invoked : media::kOk;
}

std::uint32_t RangeByteStream::end_read() {
  auto state = lock_recover(state_);
  return state->last_read;
}

std::uint64_t RangeByteStream::seek_from(SeekOrigin origin, std::int64_t offset) {
  auto state = lock_recover(state_);
  std::uint64_t base = 0;
  if (origin == SeekOrigin::Current) {
    base = state->position;
  } else if (origin != SeekOrigin::Begin) {
    // Any origin other than Begin or Current measures from the total length, or from 0 when the
    // length is unknown.
    base = state->total_length.value_or(0);
  }
  // Negative results stop at 0 and large ones at the top, never wrapping.
  std::uint64_t moved = 0;
  if (offset < 0) {
    // Negating offset + 1 cannot overflow, even at INT64_MIN. For offset -10 this gives 9 + 1 =
    // 10. For INT64_MIN it gives INT64_MAX + 1 = 2^63 as an unsigned value.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    // Example: base 5 and back 10 clamp to 0, while base 50 and back 10 give 40.
    moved = back >= base ? 0 : base - back;
  } else {
    const auto forward = static_cast<std::uint64_t>(offset);
    moved = forward > std::numeric_limits<std::uint64_t>::max() - base ? std::numeric_limits<std::uint64_t>::max()
                                                                      : base + forward;
  }
  state->position = moved;
  return moved;
}

std::expected<std::unique_ptr<RangeByteStream>, media::HResult> open_retry_stream(std::shared_ptr<ServerTrustSlot> trust,
                                                                                  std::string url,
                                                                                  RetryLoaderOptions options) {
  auto state = open_retry_state(std::move(trust), std::move(url), std::move(options));
  // This variant turns every opening error into kFail. open_range_byte_stream below keeps the
  // NativePlayerError.
  if (!state) return std::unexpected(media::kFail);
  return std::make_unique<RangeByteStream>(std::move(*state));
}

std::expected<std::unique_ptr<media::ByteStream>, NativePlayerError> open_range_byte_stream(
    std::shared_ptr<ServerTrustSlot> trust, std::string url, RetryLoaderOptions options) {
  auto state = open_retry_state(std::move(trust), std::move(url), std::move(options));
  if (!state) return std::unexpected(state.error());
  return std::make_unique<RangeByteStream>(std::move(*state));
}

}  // namespace zelk::native_player_edge
