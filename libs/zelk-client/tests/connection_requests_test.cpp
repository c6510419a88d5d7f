// A manager's REST requests against a media server on loopback: they go
// through its HTTP client, under its trust rule, with the token only where the
// token may travel.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/log_lines.hpp"
#include "zelk/client/connection.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/testing/fake_media_server.hpp"

namespace zelk::client {
namespace {

using namespace std::chrono_literals;
using zelk::testing::FakeMediaServer;
using zelk::testing::FakeMediaServerOptions;

// Every captured log line is searched for this text at the end, so it has to be distinct enough
// never to turn up in a log message by chance.
constexpr const char* kToken = "client-s3cret-token-0123456789";

TEST(ConnectionRequests, GetGoesToTheServerWithTheTokenOnlyWhereItMay) {
  // none sets no pin, right uses the fake server's own certificate hash, and wrong uses 64 'e'
  // characters, a hash other than the server's.
  enum class Pin { none, right, wrong };
  struct Case {
    const char* name;
    const char* address;
    bool tls;
    Pin pin;
    bool answered;
    bool carries_token;
  };
  const Case cases[] = {
      {"plain to loopback", "127.0.0.1", false, Pin::none, true, true},
      {"plain to another address", "127.0.0.2", false, Pin::none, true, false},
      {"TLS with the server's pin", "127.0.0.2", true, Pin::right, true, true},
      {"TLS accepting any certificate", "127.0.0.2", true, Pin::none, true, false},
      {"TLS with another pin", "127.0.0.2", true, Pin::wrong, false, false},
      {"TLS to loopback, never pinned", "127.0.0.1", true, Pin::wrong, true, true},
  };
  testing::LogLines logs;
  (void)core::set_levels("trace");
  auto runtime = os::Runtime::create();
  ASSERT_TRUE(runtime) << runtime.error();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMediaServerOptions server_options;
    server_options.address = c.address;
    server_options.tls = c.tls;
    auto server = FakeMediaServer::start(std::move(server_options));
    ASSERT_TRUE(server) << server.error();

    // The second member is the TLS choice: nullopt means plain HTTP, and TLS rows replace it with
    // default TlsOptions before any pin is set.
    ConnectionOptions options{kToken, std::nullopt};
    if (c.tls) {
      options.tls = TlsOptions{};
      if (c.pin == Pin::right) options.tls->cert_sha256 = (*server)->cert_sha256();
      if (c.pin == Pin::wrong) options.tls->cert_sha256 = std::string(64, 'e');
    }
    auto manager = create_connection_manager(c.address, (*server)->port(), options, {});
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_EQ((*manager)->base_url(), (*server)->base_url());

    auto request = (*manager)->send_get((*manager)->base_url() + "/api/info");
    // block_on drives the client's coroutine on the runtime to its end, and value() unwraps the
    // runtime's result. That leaves response holding either the HTTP response or the HTTP error.
    auto response = (*runtime)->block_on((*manager)->client()->async_send(std::move(request))).value();
    ASSERT_EQ(response.has_value(), c.answered) << (response ? "" : response.error().message);
    if (!c.answered) {
      EXPECT_EQ(response.error().kind, http::HttpErrorKind::tls);
      EXPECT_EQ(response.error().message, "TLS handshake failed: server trust cert pin mismatch");
      // A failed pin check ends the request at the handshake, so the server records no request at
      // all.
      EXPECT_TRUE((*server)->requests().empty());
      continue;
    }
    EXPECT_EQ(response->status, 200u);
    const auto seen = (*server)->requests_to("GET", "/api/info");
    ASSERT_EQ(seen.size(), 1u);
    const auto authorization = seen[0].header("Authorization");
    if (c.carries_token) {
      EXPECT_EQ(authorization, std::string("Bearer ") + kToken);
    } else {
      EXPECT_EQ(authorization, std::nullopt);
    }
  }

  core::flush_logs();
  std::size_t http_lines = 0;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.target << ": " << line.message;
    if (line.target == "Zelk::http") ++http_lines;
  }
  // With six cases this needs at least six HTTP lines. Fewer would mean the token scan above ran
  // over almost nothing.
  EXPECT_GE(http_lines, std::size(cases)) << "the HTTP client logs each request; the check above saw nothing";
  // Only the plain and accept-any rows to another address withhold the token. The wrong-pin row
  // would carry it, being pinned, but fails before sending, so the count is 2.
  EXPECT_EQ(logs.starting_with("Access token withheld from ", "Zelk::client::connection").size(), 2u);
}

TEST(ConnectionRequests, TheClientTakesTheConnectionsTimings) {
  Timings timings;
  timings.http.connect = 250ms;
  timings.http.total = 700ms;
  // Port 1 is never contacted, because creating the manager only builds its client. That lets the
  // timings be read back without any server.
  auto manager = create_connection_manager("127.0.0.1", 1, {}, {}, timings);
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ((*manager)->client()->timings().connect, 250ms);
  EXPECT_EQ((*manager)->client()->timings().total, 700ms);

  // A zero total limit makes creation fail, and the error names the base URL the client was being
  // built for.
  timings.http.total = 0ms;
  auto refused = create_connection_manager("127.0.0.1", 1, {}, {}, timings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HTTP client for http://127.0.0.1:1: HTTP time limits must be positive");
}

}  // namespace
}  // namespace zelk::client
