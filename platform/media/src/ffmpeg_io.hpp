#pragma once
// FFmpeg I/O contexts over our byte streams.

#include <memory>
#include <string_view>

#include "zelk/media/byte_stream.hpp"

struct AVIOContext;

namespace zelk::media {

// Owns `stream`; null when FFmpeg cannot allocate. Free with free_io.
AVIOContext* make_io(std::unique_ptr<ByteStream> stream);
// Frees the context, its buffer and its stream; null is fine.
void free_io(AVIOContext* io);
// True for "scheme://..." URLs other than file: the only kind a playlist may name.
bool has_remote_scheme(std::string_view url);

}  // namespace zelk::media
