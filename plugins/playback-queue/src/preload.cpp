/*
 * Makes the preload callback that warms an http or https URL by sending a GET and dropping it once
 * the response head arrives or the time limit passes. Every call to one returned callback shares a
 * single HTTP client, made under a mutex at the first accepted URL; if making it fails, the next
 * call tries again. Any other scheme is logged by its scheme name only and skipped. Each warm-up
 * runs as a detached coroutine on the given runtime, so the callback returns at once.
 */
#include "zelk/playback_queue_plugin/preload.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/http/http_client.hpp"

namespace zelk::playback_queue_plugin {
namespace {

core::Logger log() { return core::logger("Zelk::playback_queue::preload"); }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The client is held by shared pointer, so it stays alive for this warm-up even after the callback
// and its shared state are gone.
boost::asio::awaitable<void> warm(std::shared_ptr<http::HttpClient> client, std::string url,
                                  std::chrono::milliseconds limit) {
  http::HttpRequest request;
  request.url = std::move(url);
  auto opened = client->open_stream(std::move(request));
  // A stream that cannot be opened ends the warm-up with no log.
  if (!opened) co_return;
  // Only the head is wanted: the stream is dropped once it arrives (or the time is up), which
  // abandons the transfer before the body is read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return;
    // Each wait is capped at the time still left; an empty result goes round again with a smaller
    // cap, and the loop ends once the deadline has passed.
    auto event = co_await opened->next(left);
    if (event) co_return;  // the head, or a failure
  }
}

}  // namespace

std::function<void(const std::string&)> make_preload(boost::asio::any_io_executor runtime,
                                                     std::chrono::milliseconds limit) {
  // One client for every warm-up, made at the first one.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<http::HttpClient> client;  // guarded by `mutex`
  };
  auto shared = std::make_shared<Shared>();
  return [runtime, limit, shared](const std::string& url) {
    if (!starts_with_ignoring_case(url, "http://") && !starts_with_ignoring_case(url, "https://")) {
      const auto colon = url.find(':');
      log()->warn("[playback-queue] preload skipped: only http and https are fetched, not '{}'",
                  colon == std::string::npos ? std::string("no scheme") : url.substr(0, colon));
      return;
    }
    std::shared_ptr<http::HttpClient> client;
    {
      std::lock_guard lock(shared->mutex);
      // A failed create returns before anything is stored, so the client stays null and the next
      // accepted URL tries again.
      if (!shared->client) {
        http::HttpClientOptions options;
        options.timings.connect = limit;
        options.timings.total = limit;
        // Connect and total time both use the warm-up limit, and redirects are not followed.
        options.max_redirects = 0;
        auto made = http::HttpClient::create(std::move(options));
        if (!made) {
          log()->warn("[playback-queue] preload skipped: {}", made.error());
          return;
        }
        shared->client = std::move(*made);
      }
      // The pointer is copied under the lock; the warm-up itself runs outside it.
      client = shared->client;
    }
    auto task = warm(std::move(client), url, limit);
    boost::asio::co_spawn(runtime, std::move(task), boost::asio::detached);
  };
}

}  // namespace zelk::playback_queue_plugin
