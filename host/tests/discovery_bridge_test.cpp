// discover_jellyfin_lan through the real program: the probe is aimed at a UDP
// responder of the test on 127.0.0.1, and the window is shortened.

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Answers each probe it gets with `answers`, on its own thread.
class LanResponder {
public:
  // The first receive is queued before the thread starts io_.run, so run has pending work and does
  // not return at once.
  explicit LanResponder(std::vector<std::string> answers) : answers_(std::move(answers)) {
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing is posted so the socket is only touched on the io thread. The pending receive then
  // completes with an error, the handler stops re-arming, run runs out of work, and join returns.
  ~LanResponder() {
    asio::post(io_, [this] { socket_.close(); });
    thread_.join();
  }
  unsigned short port() const { return socket_.local_endpoint().port(); }

private:
  void receive() {
    // from_ holds the sender of the latest datagram. A matching probe is answered synchronously
    // with every answer in order, and then the receive is re-armed.
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      if (std::string_view(buffer_.data(), n) == "Who is JellyfinServer?") {
        for (const auto& a : answers_) socket_.send_to(asio::buffer(a), from_);
      }
      receive();
    });
  }

  std::vector<std::string> answers_;
  asio::io_context io_;
  // Bound to loopback port 0 so the system picks a free port, read back through port(). io_ is
  // declared earlier because the socket is built from it.
  udp::socket socket_{io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::array<char, 64> buffer_{};
  udp::endpoint from_;
  std::thread thread_;
};

// The answers include a second server with id b and another address, plus a non-JSON line. The
// reply keeps only the first b, drops the non-JSON line and gives id a a default name. The window
// variable cuts waiting to 300 ms, and the target variable aims the probe at this responder.
TEST(DiscoveryBridge, DiscoverJellyfinLanAnswersWithTheSortedServers) {
  LanResponder responder({R"({"Id":"b","Name":"Den","Address":"http://127.0.0.1:8096"})",
                          R"({"Id":"a","Address":"http://127.0.0.1:8097"})",
                          R"({"Id":"b","Name":"Den","Address":"http://late"})", "not json"});
  auto dirs = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::BridgeProcess> zelk;
  test::start_until_ready(test::bridge_options(dirs, {"ZELK_JELLYFIN_LAN_WINDOW_MS=300",
                                                      "ZELK_JELLYFIN_LAN_TARGET=127.0.0.1:" +
                                                          std::to_string(responder.port())}),
                          zelk);
  ASSERT_TRUE(zelk);
  auto reply = zelk->request("discover_jellyfin_lan", nlohmann::ordered_json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"id":1,"ok":[{"id":"b","name":"Den","address":"http://127.0.0.1:8096"},)"
                           R"({"id":"a","name":"Jellyfin","address":"http://127.0.0.1:8097"}]})");
}

}  // namespace
}  // namespace zelk::host
