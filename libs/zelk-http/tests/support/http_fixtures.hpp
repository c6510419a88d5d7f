#pragma once
// Small helpers for the client's tests: a fake media server on a chosen
// loopback address, and a client under one trust rule.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zelk/http/http_client.hpp"
#include "zelk/testing/fake_media_server.hpp"

namespace zelk::http::testing_support {

inline std::unique_ptr<zelk::testing::FakeMediaServer> start_server(std::string address, bool tls) {
  zelk::testing::FakeMediaServerOptions options;
  options.address = std::move(address);
  options.tls = tls;
  auto server = zelk::testing::FakeMediaServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

inline std::shared_ptr<HttpClient> make_client(ServerTrust trust, HttpClientOptions options = {}) {
  auto config = TlsConfig::build(std::move(trust));
  EXPECT_TRUE(config) << config.error();
  if (!config) return nullptr;
  options.tls = std::move(*config);
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client) << client.error();
  return client ? std::move(*client) : nullptr;
}

inline HttpRequest get(std::string url, std::string token = {}) {
  HttpRequest request;
  request.url = std::move(url);
  request.bearer_token = std::move(token);
  return request;
}

}  // namespace zelk::http::testing_support
