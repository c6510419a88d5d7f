/*
 * Runs HTTP transfers on one background thread that drives a libcurl multi handle. A caller on any
 * thread builds a Transfer, and submit() queues it under the mutex and wakes the thread. Each pass
 * of run() moves queued transfers into the active map, lets paused streams resume, performs I/O,
 * finishes the completed transfers and drops those nobody waits for. send() and async_send() wait
 * on a oneshot channel for the result; open_stream() returns at once with an HttpStream that reads
 * events the transfer pushes into shared state. Destruction raises the stopping flag, wakes and
 * joins the thread, then fails every transfer still held.
 */
#include "zelk/http/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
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

// This is the error a waiter gets when the client is stopping, or when its result channel yields
// no value.
HttpError closed_error() { return HttpError{HttpErrorKind::closed, std::string(kClosed)}; }

std::expected<void, std::string> init_curl_once() {
  // The static makes curl_global_init run once per process, on the first create(). A failing code
  // is kept, so every later call reports that same failure without retrying.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return std::unexpected(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(code)));
  return {};
}

// Until the doorbell rings or the deadline passes, on a strand of its own (a race with a
// timer needs one).
boost::asio::awaitable<void> ring_or_deadline(core::Receiver<char> doorbell,
                                              std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer fires at the absolute deadline, and the || operator cancels whichever side has not
  // finished. The result is discarded because next() looks at the queue itself after each wake.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  (void)co_await (doorbell.receive() || timer.async_wait(boost::asio::use_awaitable));
}

}  // namespace

HttpStream::HttpStream(std::shared_ptr<detail::StreamShared> shared) : shared_(std::move(shared)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
// Before taking the other stream's state, the state this stream held is flagged abandoned, as the
// destructor does. A moved-from stream holds no state and flags nothing.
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

// The deadline is fixed once, so a wake that finds no event does not extend it. A chunk lowers
// unread_bytes by its size only when it is handed to the caller.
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
    // The pop comes before this check, so next(0) still returns an event that is already queued,
    // and only returns nullopt when the queue is empty.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    // A new strand is made on each pass, so every race between the doorbell and the timer runs
    // serialized on a strand of its own.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto rung = boost::asio::co_spawn(strand, ring_or_deadline(shared_->doorbell_rx, deadline),
                                      boost::asio::use_awaitable);
    co_await std::move(rung);
  }
}

std::optional<StreamEvent> HttpStream::next_blocking(std::chrono::steady_clock::duration wait) {
  if (!shared_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  // The predicate covers both spurious wakes and events pushed before the wait began. The pop
  // happens under the same lock that the pusher takes.
  if (!shared_->pushed.wait_for(lock, wait, [&] { return !shared_->events.empty(); })) return std::nullopt;
  StreamEvent event = std::move(shared_->events.front());
  shared_->events.pop_front();
  if (const auto* chunk = std::get_if<std::string>(&event)) shared_->unread_bytes -= chunk->size();
  return event;
}

// The head has to be the first event. An error event is passed through as it is, and a chunk or an
// end here is reported as out of order. Either way the event has been consumed.
std::expected<StreamHead, HttpError> HttpStream::read_head(std::chrono::steady_clock::duration wait) {
  auto event = next_blocking(wait);
  if (!event) return std::unexpected(HttpError{HttpErrorKind::timed_out, "no answer in time"});
  if (auto* head = std::get_if<StreamHead>(&*event)) return std::move(*head);
  if (auto* error = std::get_if<HttpError>(&*event)) return std::unexpected(std::move(*error));
  return std::unexpected(HttpError{HttpErrorKind::transport, "stream read out of order"});
}

// One deadline covers every chunk wait.
std::expected<std::string, HttpError> HttpStream::read_body(std::size_t max_bytes,
                                                            std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string body;
  while (body.size() < max_bytes) {
    // The remaining time is clamped at zero, so once the deadline has passed a chunk that is
    // already queued is still taken, but nothing more is awaited.
    auto event = next_blocking(std::max(deadline - std::chrono::steady_clock::now(),
                                        std::chrono::steady_clock::duration::zero()));
    if (!event) return std::unexpected(HttpError{HttpErrorKind::timed_out, "body not read in time"});
    if (auto* chunk = std::get_if<std::string>(&*event)) {
      // A chunk is cut down to the room that is left. With max_bytes 10, 8 bytes already read and
      // a chunk of 5, only 2 bytes are appended; the loop then ends at 10 bytes without reading
      // the stream's end. A head event met here is skipped.
      body.append(*chunk, 0, std::min(chunk->size(), max_bytes - body.size()));
    } else if (auto* error = std::get_if<HttpError>(&*event)) {
      return std::unexpected(std::move(*error));
    } else if (std::holds_alternative<StreamEnd>(*event)) {
      break;
    }
  }
  return body;
}

// Registered status codes map to their standard phrases. Any other value, such as 299, gives
// "<unknown status code>".
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

struct HttpClient::Impl {
  // Stopping is set under the lock, so submit() refuses new work and run() returns at the top of
  // its next pass. The wakeup interrupts curl_multi_poll. The join must come before active is
  // touched, because only the thread owns active until then.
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
    // Transfers queued before stopping was set but never picked up by run() are failed here too,
    // so no waiter is left without an answer.
    for (auto& transfer : queued) transfer->fail(closed_error());
    queued.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  // Any thread.
  std::expected<void, HttpError> submit(std::unique_ptr<detail::Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      // The flag check and the push share one lock with the destructor's write. A transfer is
      // therefore either refused here or queued in time to be failed by the destructor.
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
        // The swap takes the whole queue in one step and leaves queued empty. incoming is always
        // empty at this point, because it is cleared after each pass.
        incoming.swap(queued);
      }
      for (auto& transfer : incoming) {
        CURL* easy = transfer->easy();
        // A handle libcurl refuses gets its error at once and never enters active.
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          transfer->fail(HttpError{HttpErrorKind::transport, "libcurl refused the transfer"});
          continue;
        }
        active.emplace(easy, std::move(transfer));
      }
      incoming.clear();

      bool paused = false;
      // The call comes first in the expression, so it runs for every entry instead of being cut
      // short after the first true result. A true result from any entry makes paused true.
      for (auto& entry : active) paused = entry.second->resume_if_drained() || paused;

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        // Only completion messages matter. A handle that is no longer in active, for example one
        // already dropped as unwanted, is ignored.
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active.find(message->easy_handle);
        if (found == active.end()) continue;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi, found->first);
        // The transfer is moved out of the map before the erase, so the erase does not destroy it
        // before finish() hands over its result.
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
        // Dropping it here removes it from libcurl and destroys the transfer, with no call to
        // finish() or fail().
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
  // This is null only when curl_multi_init fails in create(). The destructor therefore guards its
  // wakeup and cleanup calls.
  CURLM* multi = nullptr;
  os::NamedThread thread;

  // Guarded by mutex.
  std::mutex mutex;
  // Once set it is never cleared again.
  bool stopping = false;
  std::vector<std::unique_ptr<detail::Transfer>> queued;

  // Owned by the client's thread (and by the destructor once it has joined).
  std::map<CURL*, std::unique_ptr<detail::Transfer>> active;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

// The checks run in this order: libcurl initialisation, positive connect and total limits, then a
// default WebPki config when no TLS config is given, so settings.tls is never null afterwards.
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
  // The raw pointer stays valid because the Impl never moves: the unique_ptr is moved, not the
  // object. Impl's destructor also joins this thread before its members go away.
  auto thread = os::spawn_named_thread("zelk-http", [raw = impl.get()] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  impl->thread = std::move(*thread);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// This blocks the calling thread until the client thread fulfils the oneshot. A receive that
// yields no value is reported as the closed error.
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
  // The coroutine is suspended here rather than blocking its thread. A transfer that finishes with
  // an error still arrives as a value carrying that error.
  auto received = co_await rx.receive();
  if (!received) co_return std::unexpected(closed_error());
  co_return std::move(*received);
}

// This returns as soon as the transfer is queued. The head, the chunks, the end or an error arrive
// later as events in the shared state that both sides hold.
std::expected<HttpStream, HttpError> HttpClient::open_stream(HttpRequest request) {
  auto shared = std::make_shared<detail::StreamShared>();
  auto transfer = detail::Transfer::make_stream(impl_->settings, std::move(request), shared);
  if (!transfer) return std::unexpected(transfer.error());
  if (auto submitted = impl_->submit(std::move(*transfer)); !submitted) return std::unexpected(submitted.error());
  return HttpStream(std::move(shared));
}

// This never dereferences null, because create() always fills settings.tls.
const ServerTrust& HttpClient::trust() const noexcept { return impl_->settings.tls->trust(); }
const Timings& HttpClient::timings() const noexcept { return impl_->settings.timings; }

}  // namespace zelk::http
