#pragma once
// Sources of media bytes.
//
// A `ByteStream` is a readable, seekable stream the engine reads from its demux thread (one
// call at a time, never concurrently). A `UrlOpener` is how the engine reaches every URL it
// did not get as a stream (a source URL, an HLS playlist's segments): the engine opens nothing
// by itself, so the caller decides what a URL may reach.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/media/hresult.hpp"

namespace zelk::media {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `buffer.size()` bytes at the position, which moves by the count; 0 at the end.
  [[nodiscard]] virtual std::expected<std::size_t, HResult> read(std::span<std::byte> buffer) = 0;
  // Any position is accepted; reads past the end give 0 bytes.
  [[nodiscard]] virtual HResult seek(std::uint64_t position) = 0;
  // None when the length is not known.
  [[nodiscard]] virtual std::optional<std::uint64_t> length() = 0;
  [[nodiscard]] virtual std::uint64_t position() = 0;
};

// Called on the engine's demux thread; may block. The error becomes the engine's error.
using UrlOpener = std::function<std::expected<std::unique_ptr<ByteStream>, HResult>(std::string_view url)>;

// The bytes of `data`, owned by the stream.
[[nodiscard]] std::unique_ptr<ByteStream> memory_byte_stream(std::vector<std::byte> data);
// A file opened for reading; kFail when it cannot be opened.
[[nodiscard]] std::expected<std::unique_ptr<ByteStream>, HResult> file_byte_stream(const std::filesystem::path& path);

}  // namespace zelk::media
