/*
 * Provides two ByteStream implementations, one over an owned byte vector and one over a binary
 * file, each created by one of the factory functions at the end. Both keep their own read
 * position, so seek only records a number and always returns kOk. A read at or past the length
 * returns zero bytes rather than an error.
 */
#include "zelk/media/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace zelk::media {
namespace {

class MemoryByteStream final : public ByteStream {
 public:
  explicit MemoryByteStream(std::vector<std::byte> data) : data_(std::move(data)) {}
  std::expected<std::size_t, HResult> read(std::span<std::byte> buffer) override {
    if (position_ >= data_.size()) return 0;
    // Copies at most what remains: with 10 bytes left and a 64-byte buffer, n is 10.
    const auto n = std::min<std::uint64_t>(buffer.size(), data_.size() - position_);
    std::memcpy(buffer.data(), data_.data() + position_, n);
    position_ += n;
    return static_cast<std::size_t>(n);
  }
  HResult seek(std::uint64_t position) override {
    position_ = position;
    return kOk;
  }
  std::optional<std::uint64_t> length() override { return data_.size(); }
  std::uint64_t position() override { return position_; }

 private:
  std::vector<std::byte> data_;
  std::uint64_t position_ = 0;
};

class FileByteStream final : public ByteStream {
 public:
  FileByteStream(std::ifstream file, std::uint64_t length) : file_(std::move(file)), length_(length) {}
  std::expected<std::size_t, HResult> read(std::span<std::byte> buffer) override {
    if (position_ >= length_) return 0;
    // A short read at the end of the file leaves eofbit and failbit set, which would make the
    // seekg below fail; clearing first lets every read start from the recorded position.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(position_));
    file_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(file_.gcount());
    // Only a zero-byte read with badbit set counts as an error; a partial read is returned as it
    // is.
    if (n == 0 && file_.bad()) return std::unexpected(kFail);
    position_ += n;
    return n;
  }
  HResult seek(std::uint64_t position) override {
    position_ = position;
    return kOk;
  }
  std::optional<std::uint64_t> length() override { return length_; }
  std::uint64_t position() override { return position_; }

 private:
  std::ifstream file_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<ByteStream> memory_byte_stream(std::vector<std::byte> data) {
  return std::make_unique<MemoryByteStream>(std::move(data));
}

std::expected<std::unique_ptr<ByteStream>, HResult> file_byte_stream(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is taken once here, and length() reports this value for the life of the stream.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(kFail);
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(kFail);
  return std::make_unique<FileByteStream>(std::move(file), size);
}

}  // namespace zelk::media
