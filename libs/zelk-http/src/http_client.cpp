#include "zelk/http/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "transfer.hpp"
#include "zelk/core/oneshot.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::http {
namespace {

constexpr std::string_view kClosed = "HTTP client closed";

HttpError closed_error() { return HttpError{HttpErrorKind::closed, std::string(kClosed)}; }

std::expected<void, std::string> init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return std::unexpected(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(code)));
  return {};
}

// Until the doorbell rings or the deadline passes, on a strand of its own (a race with a
// timer needs one).
boost::asio::awaitable<void> ring_or_deadline(core::Receiver<char> doorbell,
                                              std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  (void)co_await (doorbell.receive() || timer.async_wait(boost::asio::use_awaitable));
}

}  // namespace

HttpStream::HttpStream(std::shared_ptr<detail::StreamShared> shared) : shared_(std::move(shared)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->abandoned = true;
    shared_ = std::move(other.shared_);
  }
  return *this;
}
HttpStream::~HttpStream() {
  if (shared_) shared_->abandoned = true;
}

boost::asio::awaitable<std::optional<StreamEvent>> HttpStream::next(std::chrono::steady_clock::duration wait) {
  if (!shared_) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Rings are dropped before the look, so a ring for an event pushed after it still wakes us.
    while (shared_->doorbell_rx.try_receive()) {
    }
    if (auto event = shared_->pop()) {
      if (const auto* chunk = std::get_if<std::string>(&*event)) shared_->unread_bytes -= chunk->size();
      co_return event;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto rung = boost::asio::co_spawn(strand, ring_or_deadline(shared_->doorbell_rx, deadline),
                                      boost::asio::use_awaitable);
    co_await std::move(rung);
  }
}

struct HttpClient::Impl {
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    thread.join();
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi, easy);
      transfer->fail(closed_error());
    }
    active.clear();
    for (auto& transfer : queued) transfer->fail(closed_error());
    queued.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  // Any thread.
  std::expected<void, HttpError> submit(std::unique_ptr<detail::Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return std::unexpected(closed_error());
      queued.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
    return {};
  }

  // The client's thread: runs every transfer until the client stops.
  void run() {
    std::vector<std::unique_ptr<detail::Transfer>> incoming;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        incoming.swap(queued);
      }
      for (auto& transfer : incoming) {
        CURL* easy = transfer->easy();
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          transfer->fail(HttpError{HttpErrorKind::transport, "libcurl refused the transfer"});
          continue;
        }
        active.emplace(easy, std::move(transfer));
      }
      incoming.clear();

      bool paused = false;
      for (auto& entry : active) paused = entry.second->resume_if_drained() || paused;

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active.find(message->easy_handle);
        if (found == active.end()) continue;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi, found->first);
        auto transfer = std::move(found->second);
        active.erase(found);
        transfer->finish(code);
      }
      // Nobody waits for these any more (the awaiting coroutine was cancelled or destroyed).
      for (auto it = active.begin(); it != active.end();) {
        if (it->second->wanted()) {
          ++it;
          continue;
        }
        curl_multi_remove_handle(multi, it->first);
        it = active.erase(it);
      }
      // Woken early by submit() and by the destructor; the short wait with transfers running
      // bounds how late an abandoned one is noticed.
      // A paused stream is looked at again soon, its reader may have caught up.
      curl_multi_poll(multi, nullptr, 0, active.empty() ? 60'000 : (paused ? 10 : 200), nullptr);
    }
  }

  // Set once at creation.
  detail::ClientSettings settings;
  CURLM* multi = nullptr;
  os::NamedThread thread;

  // Guarded by mutex.
  std::mutex mutex;
  bool stopping = false;
  std::vector<std::unique_ptr<detail::Transfer>> queued;

  // Owned by the client's thread (and by the destructor once it has joined).
  std::map<CURL*, std::unique_ptr<detail::Transfer>> active;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  if (auto init = init_curl_once(); !init) return std::unexpected(init.error());
  if (options.timings.connect.count() <= 0 || options.timings.total.count() <= 0)
    return std::unexpected(std::string("HTTP time limits must be positive"));
  if (!options.tls) {
    auto web_pki = TlsConfig::build(WebPki{});
    if (!web_pki) return std::unexpected(web_pki.error());
    options.tls = std::move(*web_pki);
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = detail::ClientSettings{std::move(options.tls), options.timings, options.max_response_bytes,
                                          options.max_redirects, options.decode_content};
  impl->multi = curl_multi_init();
  if (!impl->multi) return std::unexpected(std::string("libcurl could not make a transfer pool"));
  auto thread = os::spawn_named_thread("zelk-http", [raw = impl.get()] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  impl->thread = std::move(*thread);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpResult HttpClient::send(HttpRequest request) {
  auto [tx, rx] = core::make_oneshot<HttpResult>();
  auto transfer = detail::Transfer::make(impl_->settings, std::move(request), std::move(tx));
  if (!transfer) return std::unexpected(transfer.error());
  if (auto submitted = impl_->submit(std::move(*transfer)); !submitted) return std::unexpected(submitted.error());
  auto received = rx.receive_blocking();
  if (!received) return std::unexpected(closed_error());
  return std::move(*received);
}

boost::asio::awaitable<HttpResult> HttpClient::async_send(HttpRequest request) {
  auto [tx, rx] = core::make_oneshot<HttpResult>();
  auto transfer = detail::Transfer::make(impl_->settings, std::move(request), std::move(tx));
  if (!transfer) co_return std::unexpected(transfer.error());
  if (auto submitted = impl_->submit(std::move(*transfer)); !submitted) co_return std::unexpected(submitted.error());
  auto received = co_await rx.receive();
  if (!received) co_return std::unexpected(closed_error());
  co_return std::move(*received);
}

std::expected<HttpStream, HttpError> HttpClient::open_stream(HttpRequest request) {
  auto shared = std::make_shared<detail::StreamShared>();
  auto transfer = detail::Transfer::make_stream(impl_->settings, std::move(request), shared);
  if (!transfer) return std::unexpected(transfer.error());
  if (auto submitted = impl_->submit(std::move(*transfer)); !submitted) return std::unexpected(submitted.error());
  return HttpStream(std::move(shared));
}

const ServerTrust& HttpClient::trust() const noexcept { return impl_->settings.tls->trust(); }
const Timings& HttpClient::timings() const noexcept { return impl_->settings.timings; }

}  // namespace zelk::http
