#pragma once
// One request as a libcurl easy handle: made and checked on the caller's
// thread, then handed to the client's thread, which alone touches it until
// it ends and its result goes to the waiting caller.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "request_rules.hpp"
#include "tls_internal.hpp"
#include "zelk/core/channel.hpp"
#include "zelk/core/oneshot.hpp"
#include "zelk/http/http_client.hpp"

namespace zelk::http::detail {

struct ClientSettings {
  std::shared_ptr<const TlsConfig> tls;
  Timings timings;
  std::size_t max_response_bytes = 0;
  unsigned max_redirects = 0;
  bool decode_content = false;
};

// Unread bytes of a stream past which its transfer pauses.
inline constexpr std::size_t kStreamUnreadLimit = std::size_t{1} << 20;

// Between a streaming transfer (the client's thread) and its HttpStream (the reader).
struct StreamShared {
  StreamShared() {
    auto [tx, rx] = core::make_channel<char>();
    doorbell_tx = std::move(tx);
    doorbell_rx = std::move(rx);
  }
  void push(StreamEvent event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    pushed.notify_all();
    doorbell_tx.send(0);
  }
  std::optional<StreamEvent> pop() {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    std::optional<StreamEvent> event(std::move(events.front()));
    events.pop_front();
    return event;
  }

  std::mutex mutex;  // guards events
  std::condition_variable pushed;  // for blocking readers
  std::deque<StreamEvent> events;
  std::atomic<std::size_t> unread_bytes{0};
  std::atomic<bool> abandoned{false};
  // Rung after each push; a lost ring costs nothing, the reader looks at `events` first.
  core::Sender<char> doorbell_tx;
  core::Receiver<char> doorbell_rx;
};

class Transfer {
 public:
  // Checks the request and sets up its handle; nothing is sent yet.
  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, HttpError> make(const ClientSettings& settings,
                                                                               HttpRequest request,
                                                                               core::OneShotSender<HttpResult> reply);
  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, HttpError> make_stream(
      const ClientSettings& settings, HttpRequest request, std::shared_ptr<StreamShared> stream);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // Whether anyone still waits for the result.
  bool wanted() const { return stream_ ? !stream_->abandoned.load() : reply_.is_open(); }
  // A paused stream whose reader caught up goes on; answers whether it is still paused.
  bool resume_if_drained();
  // Sends the outcome of the finished transfer to the caller (and logs it).
  void finish(CURLcode code);
  void fail(HttpError error);

 private:
  Transfer(const ClientSettings& settings, core::OneShotSender<HttpResult> reply);
  static std::expected<std::unique_ptr<Transfer>, HttpError> make_with(const ClientSettings& settings,
                                                                       HttpRequest request,
                                                                       core::OneShotSender<HttpResult> reply,
                                                                       std::shared_ptr<StreamShared> stream);
  std::size_t stream_body(const char* data, std::size_t bytes);
  void push_head_once();
  std::expected<void, HttpError> set_up(HttpRequest request, ParsedUrl url);
  HttpError error_for(CURLcode code) const;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self);
  bool count(std::size_t bytes);

  // Set while being made, on the caller's thread; read-only afterwards.
  const ClientSettings& settings_;
  CURL* easy_ = nullptr;
  UrlHandle url_;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  std::string method_;
  std::string log_url_;  // redacted
  bool webpki_ = false;
  long total_ms_ = 0;  // 0: no total limit

  // Owned by the client's thread while the transfer runs.
  HttpResponse response_;
  std::size_t received_ = 0;
  bool too_large_ = false;
  std::string ssl_setup_error_;
  std::shared_ptr<HandshakeNote> note_ = std::make_shared<HandshakeNote>();
  char error_[CURL_ERROR_SIZE] = {};
  core::OneShotSender<HttpResult> reply_;
  std::shared_ptr<StreamShared> stream_;  // set for a streamed response
  bool head_sent_ = false;
  bool paused_ = false;
};

}  // namespace zelk::http::detail
