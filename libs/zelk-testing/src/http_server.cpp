/*
 * Public face of the loopback test server. Every call forwards to a shared ServerCore, which owns
 * the listener, the threads, the routes and the request log. start reports setup exceptions as
 * errors, and destruction stops the core, joining its threads.
 */
#include "zelk/testing/http_server.hpp"

#include <fmt/format.h>

#include "guarded.hpp"
#include "server_core.hpp"

namespace zelk::testing {

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> LoopbackHttpServer::start(HttpServerOptions options) {
  return detail::guarded([&]() -> std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> {
    auto core = detail::ServerCore::start(options);
    if (!core) return std::unexpected(core.error());
    return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(*core)));
  });
}

LoopbackHttpServer::~LoopbackHttpServer() { core_->stop(); }

// Registering the same method and path again replaces the handler; an exact route wins over any
// prefix route.
void LoopbackHttpServer::route(std::string method, std::string path, Handler handler) {
  core_->add_route(std::move(method), std::move(path), false, std::move(handler));
}

// Among prefix routes, the longest matching prefix handles the request.
void LoopbackHttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
  core_->add_route(std::move(method), std::move(prefix), true, std::move(handler));
}

std::string LoopbackHttpServer::url() const {
  return fmt::format("{}://{}:{}", core_->tls() ? "https" : "http", detail::url_host(core_->address()), core_->port());
}

// Unlike url, this is the bare address with no brackets.
std::string LoopbackHttpServer::host() const { return core_->address().to_string(); }
std::uint16_t LoopbackHttpServer::port() const { return core_->port(); }
std::vector<HttpRequest> LoopbackHttpServer::requests() const { return core_->requests(); }

std::optional<HttpRequest> LoopbackHttpServer::wait_for_request(const std::function<bool(const HttpRequest&)>& pred,
                                                                std::chrono::milliseconds timeout) {
  return core_->wait_for_request(pred, timeout);
}

bool LoopbackHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  return core_->wait_for_requests(count, timeout);
}

void LoopbackHttpServer::clear_requests() { core_->clear_requests(); }

}  // namespace zelk::testing
