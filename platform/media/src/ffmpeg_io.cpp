/*
 * Adapts ByteStream to FFmpeg's read-only custom I/O. make_io wraps a stream in an AVIOContext
 * whose read and seek callbacks turn the stream's results into FFmpeg's return codes. free_io
 * undoes it, deleting the stream the context owns. has_remote_scheme decides which URLs count as
 * network resources.
 */
#include "ffmpeg_io.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace zelk::media {
namespace {

constexpr int kBufferSize = 64 * 1024;

int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* stream = static_cast<ByteStream*>(opaque);
  auto n = stream->read(std::span(reinterpret_cast<std::byte*>(buf), static_cast<std::size_t>(size)));
  // A failed read maps to EIO and a zero-byte read to AVERROR_EOF, since FFmpeg expects a negative
  // code rather than zero at the end.
  if (!n) return AVERROR(EIO);
  if (*n == 0) return AVERROR_EOF;
  return static_cast<int>(*n);
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  auto* stream = static_cast<ByteStream*>(opaque);
  const auto length = stream->length();
  // FFmpeg asks for the total size this way; -1 means the length is unknown.
  if (whence & AVSEEK_SIZE) return length ? static_cast<int64_t>(*length) : -1;
  int64_t base = 0;
  // AVSEEK_FORCE is only a hint and is masked off.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(stream->position()); break;
    case SEEK_END:
      if (!length) return -1;
      base = static_cast<int64_t>(*length);
      break;
    default: return -1;
  }
  // For SEEK_CUR at position 100 with offset -30 the stream moves to 70, and 70 is returned.
  const int64_t target = base + offset;
  if (target < 0) return AVERROR(EINVAL);
  if (stream->seek(static_cast<std::uint64_t>(target)).failed()) return AVERROR(EIO);
  return target;
}

}  // namespace

AVIOContext* make_io(std::unique_ptr<ByteStream> stream) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 0, stream.get(), &read_packet, nullptr, &seek);
  if (!io) {
    av_free(buffer);
    return nullptr;
  }
  // Released only on success; on any earlier return the unique_ptr still deletes the stream.
  stream.release();  // owned by the context from here on
  return io;
}

void free_io(AVIOContext* io) {
  if (!io) return;
  delete static_cast<ByteStream*>(io->opaque);
  // The buffer is freed through io->buffer, since FFmpeg may have replaced the one allocated in
  // make_io.
  av_freep(&io->buffer);
  avio_context_free(&io);
}

bool has_remote_scheme(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return false;
  return scheme != "file";
}

}  // namespace zelk::media
