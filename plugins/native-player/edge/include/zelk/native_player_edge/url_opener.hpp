#pragma once
// What the media engine may open on its URL path.
//
// The engine opens nothing by itself; this opener is the one place that decides what a
// session's URLs may reach. A file URL is opened only when it is the session's own source
// (the URL the interface gave), so a playlist cannot name local files. http and https URLs
// (HLS playlists and segments, previews) are read through the range stream, so each request
// takes its agent and bearer token from the server trust; without a trust they are refused.
// Every other scheme is refused.

#include <memory>
#include <string>

#include "zelk/media/byte_stream.hpp"
#include "zelk/native_player_edge/retry_loader.hpp"
#include "zelk/native_player_edge/server_trust.hpp"

namespace zelk::native_player_edge {

// Called on the engine's demux thread; blocks for the range stream's probe and prefetch.
[[nodiscard]] media::UrlOpener make_engine_url_opener(std::string source_url,
                                                      std::shared_ptr<ServerTrustSlot> trust = nullptr,
                                                      RetryLoaderOptions options = {});

}  // namespace zelk::native_player_edge
