// The `zelk-pin` scheme through the shell's scheme interface, against the fake
// media server on 127.0.0.2 with a pinned certificate.

#include "client/pin_scheme.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelk/client/web_trust.hpp"
#include "zelk/core/percent_encoding.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/fake_media_server.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using zelk::testing::FakeMediaServer;

// Copies the response body bytes into a string, so bodies can be compared with text literals.
std::string text_of(const shell::SchemeResponse& response) { return {response.body.begin(), response.body.end()}; }

// Collects the value of every header whose name equals `name` exactly, in response order. The
// match is case-sensitive, so callers pass the lowercase name the scheme answers with.
std::vector<std::string> values_of(const shell::SchemeResponse& response, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : response.headers)
    if (n == name) out.push_back(v);
  return out;
}

class PinScheme : public ::testing::Test {
 protected:
  // The order matters. The server starts first because the scheme URIs and the stored trust both
  // use its base URL and certificate hash. The handler and the trust state are handed to the app
  // before the headless runner is built and reports ready.
  void SetUp() override {
    zelk::testing::FakeMediaServerOptions options;
    options.address = "127.0.0.2";
    options.tls = true;
    server_ = FakeMediaServer::start(std::move(options)).value();
    ASSERT_TRUE(app_.register_uri_scheme_async(std::string(kPinScheme), handle_pin_protocol));
    app_.handle().manage(trust_);
    runner_ = std::make_unique<shell::HeadlessRunner>(app_);
    ASSERT_TRUE(runner_->wait_ready());
    // The stored token "pin-tok" is what the first test expects back in the Bearer header. The
    // second test overwrites this entry to break the pin.
    trust_->store_web_server_trust(server_->base_url(), server_->cert_sha256(), "pin-tok");
  }
  // Stops the runner first, while the app and the server it talks to are still alive.
  void TearDown() override { runner_.reset(); }

  shell::SchemeResponse fetch(std::string method, std::string path, shell::HeaderList headers,
                              std::string body = {}) {
    shell::SchemeRequest request;
    request.method = std::move(method);
    // The real target travels percent-encoded in the `u` query value. A path of "/api/thing"
    // becomes u=<encoded base_url + "/api/thing">.
    request.uri = "zelk-pin://localhost/?u=" + core::encode_query_value(server_->base_url() + path);
    request.headers = std::move(headers);
    request.body.assign(body.begin(), body.end());
    auto answer = app_.handle().dispatch_scheme_request(kPinScheme, std::move(request));
    // This is EXPECT rather than ASSERT. A timeout is reported, but get() then keeps blocking
    // until the answer arrives.
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    return answer.get();
  }

  // runtime_ is declared before app_ because app_ is built from its executor. Members are
  // destroyed in reverse order, so the runtime outlives the app.
  std::unique_ptr<os::Runtime> runtime_ = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1}).value();
  shell::App app_{runtime_->executor()};
  std::shared_ptr<client::WebTrust> trust_ = std::make_shared<client::WebTrust>();
  std::unique_ptr<FakeMediaServer> server_;
  std::unique_ptr<shell::HeadlessRunner> runner_;
};

TEST_F(PinScheme, AnswersAPinnedTargetWithExactlyTheForwardedHeaders) {
  zelk::testing::HttpResponse cookies = zelk::testing::HttpResponse::text(200, "ok", "text/plain");
  // The two Set-Cookie headers share a name, and both must come back in order rather than being
  // merged.
  cookies.with_header("Set-Cookie", "a=1").with_header("Set-Cookie", "b=2");
  server_->answer("PUT", "/api/thing", cookies);

  auto answer = fetch("PUT", "/api/thing",
                      {{"Origin", "zelk://localhost"}, {"Host", "evil.example"}, {"Content-Length", "99"},
                       {"Connection", "close"}, {"Transfer-Encoding", "chunked"}, {"X-Page", "1"}},
                      "body");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(text_of(answer), "ok");
  EXPECT_EQ(values_of(answer, "access-control-allow-origin"), std::vector<std::string>{"zelk://localhost"});
  std::vector<std::string> cookie_values;
  for (const auto& [name, value] : answer.headers) {
    EXPECT_NE(name, "transfer-encoding");
    // Either spelling of the name is accepted, since the test fixes only the values and not how
    // the scheme cases the header name.
    if (name == "set-cookie" || name == "Set-Cookie") cookie_values.push_back(value);
  }
  EXPECT_EQ(cookie_values, (std::vector<std::string>{"a=1", "b=2"}));

  // at(0) throws if the server never saw the PUT. The checks show which caller headers pass
  // through (X-Page) and which are added (Authorization, from the stored token). They also show
  // which are replaced: Content-Length is recomputed from the 4-byte "body", not the 99 that was
  // sent.
  const auto sent = server_->requests_to("PUT", "/api/thing").at(0);
  EXPECT_EQ(sent.body, "body");
  EXPECT_EQ(sent.header("X-Page"), "1");
  EXPECT_EQ(sent.header("Authorization"), "Bearer pin-tok");
  EXPECT_NE(sent.header("Host"), "evil.example");
  EXPECT_EQ(sent.header("Content-Length"), "4");
  EXPECT_NE(sent.header("Connection"), "close");
  EXPECT_EQ(sent.header("Transfer-Encoding"), std::nullopt);
}

TEST_F(PinScheme, RefusesAWrongPinAForeignOriginAndAnotherServer) {
  auto foreign = fetch("GET", "/api/info", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(values_of(foreign, "access-control-allow-origin").empty());
  auto no_origin = fetch("GET", "/api/info", {});
  EXPECT_EQ(no_origin.status, 403);
  // Neither refused request may reach the server.
  EXPECT_TRUE(server_->requests().empty());

  auto preflight = fetch("OPTIONS", "/api/info", {{"Origin", "zelk://localhost"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(values_of(preflight, "access-control-allow-origin"), std::vector<std::string>{"zelk://localhost"});

  // This request is built by hand because fetch always prefixes the server's own base URL. Only
  // the port differs here, and that alone is enough for a 403.
  shell::SchemeRequest elsewhere;
  elsewhere.uri = "zelk-pin://localhost/?u=" + core::encode_query_value("https://127.0.0.2:1/api/info");
  elsewhere.headers = {{"Origin", "zelk://localhost"}};
  auto other = app_.handle().dispatch_scheme_request(kPinScheme, std::move(elsewhere)).get();
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(text_of(other), "zelk-pin target is not the connected server");

  // This pin has the right length but cannot match the server's certificate. The handshake fails
  // with 502 and, as before, nothing reaches the server.
  trust_->store_web_server_trust(server_->base_url(), std::string(64, 'e'), "pin-tok");
  auto wrong = fetch("GET", "/api/info", {{"Origin", "zelk://localhost"}});
  EXPECT_EQ(wrong.status, 502);
  EXPECT_EQ(text_of(wrong), "TLS handshake failed: server trust cert pin mismatch");
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace zelk::host
