/*
 * Serves the zelk-pin scheme by relaying a page's request to the connected media server over a
 * certificate-pinned client. handle_pin_protocol runs on the main thread and answers refusals and
 * CORS preflights at once. Otherwise it spawns a detached task on the runtime that awaits forward
 * and replies through the responder moved into it. forward checks the target, the body size and
 * the pinned trust in turn, and each failure becomes an error PinResponse rather than an
 * exception. to_scheme then converts every answer, error or not, so that it names the asking
 * page's origin.
 */
#include "client/pin_scheme.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "zelk/client/web_trust.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;

// Function-local static, built on first use; every later call returns the same logger.
const core::Logger& log() {
  static const core::Logger l = core::logger("Zelk::web_trust");
  return l;
}

// ASCII case-insensitive comparison. The length check runs first, so "origin" against "origins"
// fails without comparing characters; each byte goes through unsigned char because tolower on a
// negative char is undefined.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only the first Origin header decides. Its value must match an entry of kOwnOrigins exactly, case
// included, and a non-matching first header returns empty without looking at later ones. No Origin
// header at all also returns empty, which the handler refuses with 403.
std::optional<std::string> own_origin(const shell::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!same_name(name, "origin")) continue;
    if (std::find(kOwnOrigins.begin(), kOwnOrigins.end(), value) != kOwnOrigins.end()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

// The answer, with the allow-origin header naming the asking page.
shell::SchemeResponse to_scheme(client::PinResponse response, const std::string& origin) {
  shell::SchemeResponse out;
  out.status = static_cast<int>(response.status);
  for (auto& [name, value] : response.headers) {
    // Any allow-origin the server sent is dropped, so the answer names exactly one origin, the
    // asking page's; "vary: Origin" then keeps caches from reusing it for another page.
    if (same_name(name, "access-control-allow-origin")) continue;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.headers.emplace_back("access-control-allow-origin", origin);
  out.headers.emplace_back("vary", "Origin");
  out.body.assign(response.body.begin(), response.body.end());
  return out;
}

asio::awaitable<client::PinResponse> forward(std::shared_ptr<client::WebTrust> web_trust, shell::SchemeRequest request) {
  std::string_view path;
  std::optional<std::string_view> query;
  // The URI arrives as "zelk-pin://<authority>/<path>?<query>".
  if (auto parsed = boost::urls::parse_uri_reference(request.uri)) {
    path = parsed->encoded_path();
    if (parsed->has_query()) query = parsed->encoded_query();
  }
  auto target = client::parse_pin_uri_target(path, query);
  if (!target) {
    log()->warn("[web-trust] malformed zelk-pin uri={}", request.uri);
    co_return client::pin_error_response(400, "zelk-pin url is malformed");
  }
  if (request.method == "POST" && request.body.empty())
    log()->warn("[web-trust] POST {} arrived with an empty body (Android custom protocols drop it)", *target);
  // The cap is 64 << 20 = 67,108,864 bytes, so a body of 67,108,865 bytes answers 413 before any
  // trust check or connection.
  if (request.body.size() > kPinBodyCap) co_return client::pin_error_response(413, "zelk-pin request body too large");

  auto trust = web_trust->web_server_trust();
  if (!trust) co_return client::pin_error_response(403, "refusing TLS with no pinned certificate");
  auto origin = client::url_origin(*target);
  if (!origin) co_return client::pin_error_response(400, "zelk-pin target is not a url");
  // Checks run in order: no pinned trust gives 403, a target without an origin gives 400, and an
  // origin other than the trusted server's gives 403. The pinned client is asked for only once the
  // target is known to point at that server.
  if (*origin != trust->origin) co_return client::pin_error_response(403, "zelk-pin target is not the connected server");
  auto pinned = web_trust->pinned_client_for_origin(trust->cert_sha256);
  if (!pinned) co_return client::pin_error_response(502, pinned.error());

  http::Headers headers;
  // Names and values pass through utf8_lossy, so bytes that are not UTF-8 are altered rather than
  // rejecting the request.
  for (auto& [name, value] : request.headers) headers.emplace_back(client::utf8_lossy(name), client::utf8_lossy(value));
  auto outgoing = client::build_pinned_request(*trust, request.method, *target, headers,
                                               std::string(request.body.begin(), request.body.end()));
  auto answer = co_await (*pinned)->async_send(std::move(outgoing));
  if (!answer) co_return client::pin_error_response(502, answer.error().message);
  client::PinResponse response;
  // Codes outside 100..999 become 502: an upstream status of 0 or 1000 reaches the page as 502,
  // while 100 and 999 pass unchanged.
  response.status = answer->status >= 100 && answer->status <= 999 ? answer->status : 502;
  for (auto& [name, value] : answer->headers) {
    // connection and transfer-encoding describe the upstream hop only, so they are dropped before
    // the answer reaches the web view.
    if (same_name(name, "connection") || same_name(name, "transfer-encoding")) continue;
    response.headers.emplace_back(std::move(name), std::move(value));
  }
  response.body = std::move(answer->body);
  co_return response;
}

}  // namespace

void handle_pin_protocol(const shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
  auto origin = own_origin(request.headers);
  if (!origin) {
    shell::SchemeResponse refused;
    refused.status = 403;
    refused.headers.emplace_back("content-type", "text/plain");
    const std::string_view text = "zelk-pin answers only the application's own pages";
    refused.body.assign(text.begin(), text.end());
    (void)responder.respond(std::move(refused));
    return;
  }
  if (request.method == "OPTIONS") {
    (void)responder.respond(to_scheme(client::cors_preflight_response(), *origin));
    return;
  }
  // Without registered WebTrust state the page gets the same 403 text that forward gives when no
  // certificate is pinned.
  auto web_trust = app.try_state<client::WebTrust>();
  if (!web_trust) {
    (void)responder.respond(to_scheme(client::pin_error_response(403, "refusing TLS with no pinned certificate"), *origin));
    return;
  }
  // The lambda takes everything by value, and the call below moves the request, responder and
  // origin into the coroutine frame, so they outlive this function, which returns before the reply
  // is sent.
  auto task = [](std::shared_ptr<client::WebTrust> trust, shell::SchemeRequest req, shell::SchemeResponder reply,
                 std::string page) -> asio::awaitable<void> {
    auto response = co_await forward(std::move(trust), std::move(req));
    (void)reply.respond(to_scheme(std::move(response), page));
  };
  auto work = task(std::move(web_trust), std::move(request), std::move(responder), std::move(*origin));
  // Nothing awaits the detached task. Because forward turns each failure into an error response,
  // the responder is answered on every path forward shows.
  asio::co_spawn(app.runtime(), std::move(work), asio::detached);
}

}  // namespace zelk::host
