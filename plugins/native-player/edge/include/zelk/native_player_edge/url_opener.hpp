#pragma once
// What the media engine may open on its URL path.
//
// The engine opens nothing by itself; this opener is the one place that decides what a
// session's URLs may reach. A file URL is opened only when it is the session's own source
// (the URL the interface gave), so a playlist cannot name local files.

#include <string>

#include "zelk/media/byte_stream.hpp"

namespace zelk::native_player_edge {

[[nodiscard]] media::UrlOpener make_engine_url_opener(std::string source_url);

}  // namespace zelk::native_player_edge
