/*
 * Turns one HTTP request into a configured libcurl easy handle and its outcome into an HttpResult
 * or a series of stream events. make and make_stream both go through make_with, which runs the
 * syntax, URL and credential checks, builds the Transfer and has set_up fill in every libcurl
 * option; any failure there is logged and returned, and nothing is sent. While the client's thread
 * drives the handle, on_header and on_body collect the head and body under a byte cap, or, for a
 * stream, push the head and chunks into StreamShared and pause when the reader falls behind.
 * on_ssl_ctx applies the TLS configuration to each SSL context and keeps any reason it fails, so
 * error_for can rank a TLS cause above libcurl's generic code. finish and fail deliver the outcome
 * through reply_, or as StreamEnd or HttpError on the stream.
 */
#include "transfer.hpp"

#include <fmt/format.h>

#include "zelk/core/logging.hpp"

namespace zelk::http::detail {
namespace {

// A function-local static, so the logger is built once on first use; the language makes that first
// initialisation safe when several threads log at once.
const core::Logger& http_log() {
  static const core::Logger logger = core::logger(core::target("http"));
  return logger;
}

// Only spaces and tabs go from the front, but CR and LF also go from the back, because libcurl
// hands header lines over with their line ending: "  text/plain\r\n" becomes "text/plain".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The codes error_for reports as a TLS failure with libcurl's own detail, used only when neither a
// verifier note nor a set-up error gives a more precise reason.
bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CLIENTCERT: return true;
    default: return false;
  }
}

// A setopt that cannot fail with valid arguments still reports, so a libcurl
// built without a feature we rely on refuses the request instead of ignoring it.
template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

Transfer::Transfer(const ClientSettings& settings, core::OneShotSender<HttpResult> reply)
    : settings_(settings), reply_(std::move(reply)) {}

// easy_ stays null if curl_easy_init failed. The header list is freed only after the handle is
// cleaned up, because CURLOPT_HTTPHEADER leaves the handle pointing at it; a null list is accepted
// by curl_slist_free_all.
Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

std::expected<std::unique_ptr<Transfer>, HttpError> Transfer::make(const ClientSettings& settings,
                                                                   HttpRequest request,
                                                                   core::OneShotSender<HttpResult> reply) {
  // A one-shot reply and no stream: the outcome arrives as one whole HttpResult.
  return make_with(settings, std::move(request), std::move(reply), nullptr);
}

std::expected<std::unique_ptr<Transfer>, HttpError> Transfer::make_stream(const ClientSettings& settings,
                                                                          HttpRequest request,
                                                                          std::shared_ptr<StreamShared> stream) {
  // An empty sender: the outcome goes only through the shared stream, which is also what wanted()
  // and fail() check first.
  return make_with(settings, std::move(request), {}, std::move(stream));
}

std::expected<std::unique_ptr<Transfer>, HttpError> Transfer::make_with(const ClientSettings& settings,
                                                                        HttpRequest request,
                                                                        core::OneShotSender<HttpResult> reply,
                                                                        std::shared_ptr<StreamShared> stream) {
  // Computed before the checks so the refusal logged below can name the URL in its redacted form.
  const std::string log_url = core::redact_url(request.url);
  // The checks run in an immediately invoked lambda so every early return passes through the one
  // logging step after it. Order matters: the credential rule needs the parsed URL, so syntax and
  // parsing come first.
  auto checked = [&]() -> std::expected<std::unique_ptr<Transfer>, HttpError> {
    if (auto syntax = check_syntax(request); !syntax) return std::unexpected(syntax.error());
    auto url = parse_url(request.url);
    if (!url) return std::unexpected(url.error());
    // Only a request that carries credentials is held to the trust mode; the tests show a bearer
    // token, or a caller's own Authorization header, refused for plain HTTP or accept-any TLS on a
    // host that is not loopback.
    if (carries_credentials(request)) {
      if (auto allowed = check_credentials(*url, settings.tls->trust()); !allowed)
        return std::unexpected(allowed.error());
    }
    // Plain new, because std::make_unique cannot reach the private constructor.
    std::unique_ptr<Transfer> transfer(new Transfer(settings, std::move(reply)));
    // stream_ has to be set before set_up, which reads it to choose the total time limit and
    // whether to ask for compressed content.
    transfer->stream_ = std::move(stream);
    transfer->log_url_ = log_url;
    if (auto ready = transfer->set_up(std::move(request), std::move(*url)); !ready)
      return std::unexpected(ready.error());
    return transfer;
  }();
  if (!checked) {
    // A refusal is logged at warn; every other failure to make the transfer is logged at debug.
    const auto level = checked.error().kind == HttpErrorKind::refused ? core::LogLevel::warn : core::LogLevel::debug;
    http_log()->log(level, "HTTP {} {} not sent: {}", request.method, log_url, checked.error().message);
  }
  return checked;
}

// The method, body and URL handle are moved into members because libcurl keeps pointing at them
// (CURLOPT_CURLU, CURLOPT_POSTFIELDS) while the transfer runs, so they have to live as long as the
// handle does.
std::expected<void, HttpError> Transfer::set_up(HttpRequest request, ParsedUrl url) {
  easy_ = curl_easy_init();
  if (!easy_) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "libcurl could not make a transfer"});
  method_ = request.method;
  body_ = std::move(request.body);
  url_ = std::move(url.handle);
  webpki_ = std::holds_alternative<WebPki>(settings_.tls->trust());
  const bool credentials = carries_credentials(request);
  const auto& timings = settings_.timings;
  // The request's own limit replaces the client's total. A stream without one gets 0, which
  // libcurl reads as no limit, so only its reader bounds a long body. A request timeout of 200 ms
  // yields "request timed out after 200 ms".
  if (request.timeout) {
    total_ms_ = static_cast<long>(request.timeout->count());
  } else {
    total_ms_ = stream_ ? 0L : static_cast<long>(timings.total.count());
  }

  // The && chain stops at the first option libcurl rejects. The protocol lists hold redirects to
  // http and https too, so a Location with ftp ends in CURLE_UNSUPPORTED_PROTOCOL. NOSIGNAL keeps
  // libcurl off signals on a thread of its own, and ERRORBUFFER lets error_for prefer libcurl's
  // detailed message.
  bool ok = set(easy_, CURLOPT_CURLU, url_.get()) && set(easy_, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(easy_, CURLOPT_VERBOSE, 0L) &&
            set(easy_, CURLOPT_NOSIGNAL, 1L) && set(easy_, CURLOPT_ERRORBUFFER, error_) &&
            set(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.connect.count())) &&
            set(easy_, CURLOPT_TIMEOUT_MS, total_ms_) &&
            set(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body) && set(easy_, CURLOPT_WRITEDATA, this) &&
            set(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header) && set(easy_, CURLOPT_HEADERDATA, this);
  // Credentials stay with the host they were meant for: a 3xx is the answer.
  const bool follow = !credentials && settings_.max_redirects > 0;
  // MAXREDIRS is set even when following is off; libcurl uses it only while following.
  ok = ok && set(easy_, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L) &&
       set(easy_, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
  // TLS: our set-up of each SSL_CTX, no CA file or directory of libcurl's (the roots are
  // ours), the host name checked by libcurl only where the rule asks for it.
  ok = ok && set(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx) && set(easy_, CURLOPT_SSL_CTX_DATA, this) &&
       set(easy_, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
       set(easy_, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) && set(easy_, CURLOPT_SSL_VERIFYPEER, 1L) &&
       set(easy_, CURLOPT_SSL_VERIFYHOST, webpki_ ? 2L : 0L) &&
       set(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // "" announces every coding this libcurl decodes.
  if (settings_.decode_content && !stream_) ok = ok && set(easy_, CURLOPT_ACCEPT_ENCODING, "");
  // A loopback peer is never reached through a proxy (and a token for it never leaves the machine).
  if (is_local_address(url.host)) ok = ok && set(easy_, CURLOPT_PROXY, "");

  // A body goes out whenever there is one, and POST, PUT and PATCH take the body path even when it
  // is empty. The test case of a GET with a body sends that body under the method GET.
  const bool sends_body = !body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
  // NOBODY makes libcurl send HEAD and not wait for a body, so the response body stays empty.
  if (method_ == "HEAD") {
    ok = ok && set(easy_, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    // HTTPGET resets the handle to a body-less GET, and CUSTOMREQUEST then swaps in the method
    // word for DELETE, OPTIONS and the like.
    ok = ok && set(easy_, CURLOPT_HTTPGET, 1L);
    if (method_ != "GET") ok = ok && set(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else {
    // libcurl sends straight from body_, which lives as long as the transfer. The explicit size
    // lets a body contain NUL bytes.
    ok = ok && set(easy_, CURLOPT_POSTFIELDS, body_.data()) &&
         set(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    // For PUT, PATCH or a GET with a body, only the method word changes; libcurl still sends the
    // body it was given.
    if (method_ != "POST") ok = ok && set(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // No "Expect: 100-continue" round trip for larger bodies, and no form content type
  // libcurl would claim for a body whose type the caller did not give.
  std::vector<std::string> lines = {"Expect:"};
  // An empty "Content-Type:" line removes the form content type libcurl would otherwise add, and
  // it is added only when the caller gave no Content-Type.
  if (sends_body && !find_header(request.headers, "Content-Type")) lines.emplace_back("Content-Type:");
  for (const auto& [name, value] : request.headers)
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  if (!request.bearer_token.empty()) lines.push_back("Authorization: Bearer " + request.bearer_token);
  for (const auto& line : lines) {
    // On failure curl_slist_append returns null and leaves the old list as it was, so header_list_
    // takes only a non-null result and the destructor still frees every line appended so far.
    curl_slist* appended = curl_slist_append(header_list_, line.c_str());
    if (!appended) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "out of memory for headers"});
    header_list_ = appended;
  }
  ok = ok && set(easy_, CURLOPT_HTTPHEADER, header_list_);
  // Checked only once the headers are built, so a failed header append reports its own message
  // instead of this one.
  if (!ok) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "libcurl refused a transfer setting"});
  http_log()->debug("HTTP {} {}", method_, log_url_);
  return {};
}

// The subtraction cannot underflow because received_ is first clamped to the cap. With a cap of
// 4096, 4000 already received and 200 new bytes, the room is 96, which is less than 200, so
// too_large_ is set. Header bytes pass through here too, so the cap covers the head and the body
// together.
bool Transfer::count(std::size_t bytes) {
  if (bytes > settings_.max_response_bytes - std::min(received_, settings_.max_response_bytes)) {
    too_large_ = true;
    return false;
  }
  received_ += bytes;
  return true;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  try {
    // For a stream, body bytes are not counted against max_response_bytes; only its header lines
    // go through count.
    if (transfer->stream_) return transfer->stream_body(data, bytes);
    // Returning 0 makes libcurl abort with a write error, and error_for then sees too_large_ and
    // reports body_too_large in place of that write error.
    if (!transfer->count(bytes)) return 0;
    transfer->response_.body.append(data, bytes);
    return bytes;
  } catch (...) {
    return 0;  // out of memory: the transfer fails with a write error
  }
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  try {
    if (!transfer->count(bytes)) return 0;
    std::string_view line(data, bytes);
    auto& headers = transfer->response_.headers;
    // A blank line closes the head of each response, including interim 1xx responses and
    // redirects, which is why the status decides whether the head goes to the reader now.
    if (transfer->stream_ && (line == "\r\n" || line == "\n")) {
      // The head of the final response is complete: a reader may act on it before any body.
      long status = 0;
      curl_easy_getinfo(transfer->easy_, CURLINFO_RESPONSE_CODE, &status);
      // A 3xx waits for its end: it may be followed, and libcurl knows its target only then.
      const bool early = status >= 200 && (status < 300 || status >= 400);
      if (early) transfer->push_head_once();
    } else if (line.starts_with("HTTP/")) {
      // Only the final response's headers survive; the test of a followed redirect finds no
      // Location header in the answer.
      headers.clear();  // a new response begins (after a 1xx or a followed redirect)
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded continuation line joins the previous header's value, separated by one space.
      if (!headers.empty() && !trim(line).empty()) headers.back().second += " " + std::string(trim(line));
    } else if (auto colon = line.find(':'); colon != line.npos) {
      // A line without a colon, such as the closing blank line of a transfer that is not a stream,
      // is dropped. The name is kept as sent and the value is trimmed.
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return bytes;
  } catch (...) {
    return 0;
  }
}

// head_sent_ means only the first of its three callers (on_header, stream_body, finish) pushes a
// head. A length of -1 means unknown and leaves content_length empty, and a redirect URL is
// present for a 3xx that was not followed.
void Transfer::push_head_once() {
  if (head_sent_) return;
  head_sent_ = true;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  StreamHead head{static_cast<unsigned>(status), response_.headers, std::nullopt, std::nullopt};
  if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
  char* redirect = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    head.redirect_url = std::string(redirect);
  stream_->push(std::move(head));
}

std::size_t Transfer::stream_body(const char* data, std::size_t bytes) {
  // The check comes before anything is counted or pushed, so a paused chunk is never delivered
  // twice; paused_ tells resume_if_drained to look again.
  if (stream_->unread_bytes.load() >= kStreamUnreadLimit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again once resumed
  }
  // So a reader sees the head before the first chunk even when the blank line did not push it.
  push_head_once();
  stream_->unread_bytes += bytes;
  stream_->push(std::string(data, bytes));
  return bytes;
}

// It resumes only once unread bytes fall below half the limit (512 KiB of the 1 MiB), so a reader
// just under the limit does not cause a pause and resume on every chunk. paused_ is cleared before
// unpausing because curl_easy_pause can call on_body at once, and that call may pause again; the
// return value reports this.
bool Transfer::resume_if_drained() {
  if (!paused_) return false;
  if (stream_->unread_bytes.load() >= kStreamUnreadLimit / 2) return true;
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
  return paused_;
}

// An exception must not cross into libcurl's C code, so each failure becomes
// CURLE_SSL_CERTPROBLEM, which makes libcurl drop the connection, and the reason is kept in
// ssl_setup_error_.
CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  try {
    auto applied = apply_with_note(*transfer->settings_.tls, static_cast<ssl_ctx_st*>(ssl_ctx), transfer->note_);
    if (applied) return CURLE_OK;
    transfer->ssl_setup_error_ = applied.error();
  } catch (...) {
    transfer->ssl_setup_error_ = "TLS set-up failed";
  }
  return CURLE_SSL_CERTPROBLEM;
}

HttpError Transfer::error_for(CURLcode code) const {
  // libcurl's error buffer when it wrote one, otherwise the generic text for the code.
  const std::string detail = error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code));
  // Order of precedence: the verifier's reason, then a TLS set-up failure, then the body cap, and
  // only then libcurl's code, because the code alone would report these cases as a generic
  // handshake or write error.
  if (const char* reason = note_->reason.load())
    return HttpError{HttpErrorKind::tls, fmt::format("TLS handshake failed: {}", reason)};
  if (!ssl_setup_error_.empty())
    return HttpError{HttpErrorKind::tls, fmt::format("TLS set-up failed: {}", ssl_setup_error_)};
  if (too_large_)
    return HttpError{HttpErrorKind::body_too_large,
                     fmt::format("response larger than {} bytes", settings_.max_response_bytes)};
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      // Nothing was sent yet: the limit ran out while connecting (TCP or TLS).
      if (pretransfer == 0)
        return HttpError{HttpErrorKind::timed_out,
                         fmt::format("connect timed out after {} ms", settings_.timings.connect.count())};
      return HttpError{HttpErrorKind::timed_out, fmt::format("request timed out after {} ms", total_ms_)};
    }
    // The same connect kind covers a refused connection and a host or proxy that could not be
    // resolved; the message carries libcurl's detail.
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpError{HttpErrorKind::connect, "connection failed: " + detail};
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Within the http and https lists set up for this handle, this code comes from a Location
      // whose scheme libcurl may not follow.
      return HttpError{HttpErrorKind::refused, "redirect to a scheme other than http or https refused"};
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError{HttpErrorKind::transport,
                       fmt::format("more than {} redirects", settings_.max_redirects)};
    default: break;
  }
  if (is_tls_code(code)) return HttpError{HttpErrorKind::tls, "TLS handshake failed: " + detail};
  return HttpError{HttpErrorKind::transport, "request failed: " + detail};
}

// The status is read first so an error can carry it: a body over the cap on a 503 reports 503,
// while a refused connection reads 0.
void Transfer::finish(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    HttpError error = error_for(code);
    // A refused redirect ends on a 3xx that was never the answer.
    if (code != CURLE_TOO_MANY_REDIRECTS && code != CURLE_UNSUPPORTED_PROTOCOL)
      error.status = static_cast<unsigned>(status);
    return fail(std::move(error));
  }
  response_.status = static_cast<unsigned>(status);
  http_log()->debug("HTTP {} {} -> {}", method_, log_url_, response_.status);
  // push_head_once covers a head never pushed early, for instance an unfollowed 3xx, and the
  // reader then gets StreamEnd.
  if (stream_) {
    push_head_once();
    stream_->push(StreamEnd{});
    return;
  }
  reply_.send(std::move(response_));
}

// Also reachable from outside the transfer through the public interface; it logs, then sends the
// error to whichever of the stream or the reply is in use.
void Transfer::fail(HttpError error) {
  http_log()->debug("HTTP {} {} failed: {}", method_, log_url_, error.message);
  if (stream_) {
    stream_->push(std::move(error));
    return;
  }
  reply_.send(std::unexpected(std::move(error)));
}

}  // namespace zelk::http::detail
