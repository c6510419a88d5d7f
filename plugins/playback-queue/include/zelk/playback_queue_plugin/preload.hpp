#pragma once
// The warm-up request for the entry that plays next: one GET to its address,
// abandoned once the response head has arrived, so the stream's body is never
// downloaded. http and https only (anything else is skipped with a warning that
// names the scheme alone: addresses may carry tokens). Bounded by `limit`;
// nothing waits for it and its outcome is dropped.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace zelk::playback_queue_plugin {

// A preload service for `QueueHostServices`: any thread, never blocks; the
// requests run on `runtime`.
[[nodiscard]] std::function<void(const std::string& url)> make_preload(
    boost::asio::any_io_executor runtime, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zelk::playback_queue_plugin
