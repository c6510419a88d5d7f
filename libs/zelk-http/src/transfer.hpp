#pragma once
// One request as a libcurl easy handle: made and checked on the caller's
// thread, then handed to the client's thread, which alone touches it until
// it ends and its result goes to the waiting caller.

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

#include "request_rules.hpp"
#include "tls_internal.hpp"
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

class Transfer {
 public:
  // Checks the request and sets up its handle; nothing is sent yet.
  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, HttpError> make(const ClientSettings& settings,
                                                                               HttpRequest request,
                                                                               core::OneShotSender<HttpResult> reply);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // Whether anyone still waits for the result.
  bool wanted() const { return reply_.is_open(); }
  // Sends the outcome of the finished transfer to the caller (and logs it).
  void finish(CURLcode code);
  void fail(HttpError error);

 private:
  Transfer(const ClientSettings& settings, core::OneShotSender<HttpResult> reply);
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

  // Owned by the client's thread while the transfer runs.
  HttpResponse response_;
  std::size_t received_ = 0;
  bool too_large_ = false;
  std::string ssl_setup_error_;
  std::shared_ptr<HandshakeNote> note_ = std::make_shared<HandshakeNote>();
  char error_[CURL_ERROR_SIZE] = {};
  core::OneShotSender<HttpResult> reply_;
};

}  // namespace zelk::http::detail
