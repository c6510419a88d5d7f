// The real querier, on real multicast, only inside a network namespace this test
// makes itself: nothing reaches the machine's own network.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/receive_within.hpp"
#include "zelk/air/browser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/testing/log_capture.hpp"
#include "zelk/testing/network_namespace.hpp"

namespace zelk::air {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::receive_within;

constexpr auto type = "_zelkmedia._tcp.local.";
constexpr auto instance = "Den TV._zelkmedia._tcp.local.";

enum class Family { v4, v6 };

// Answers every PTR query for `type` with the whole announcement, as a responder does,
// hearing and answering over one family only.
class Responder {
public:
  explicit Responder(Family family, std::uint32_t ptr_ttl = 4500)
      : ptr_ttl_(ptr_ttl),
        group_(family == Family::v4 ? asio::ip::make_address("224.0.0.251") : asio::ip::make_address("ff02::fb")),
        socket_(io_) {
    if (family == Family::v4) {
      socket_.open(udp::v4());
      socket_.set_option(asio::socket_base::reuse_address(true));
      socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
      socket_.set_option(asio::ip::multicast::join_group(group_.to_v4()));
    } else {
      socket_.open(udp::v6());
      socket_.set_option(asio::socket_base::reuse_address(true));
      socket_.set_option(asio::ip::v6_only(true));
      socket_.bind(udp::endpoint(asio::ip::address_v6::any(), 5353));
      socket_.set_option(asio::ip::multicast::join_group(group_.to_v6()));
    }
    socket_.set_option(asio::ip::multicast::enable_loopback(true));
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Responder() {
    asio::post(io_, [this] { socket_.close(); });
    thread_.join();
  }

  // Stops answering, as a server that was switched off.
  void fall_silent() {
    asio::post(io_, [this] { silent_ = true; });
  }

  void goodbye() {
    asio::post(io_, [this] {
      DnsMessage m;
      m.flags = 0x8400;
      m.answers.push_back(ResourceRecord{type, rr_type::ptr, class_in, false, 0, PtrData(instance)});
      send(m);
    });
  }

private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      auto m = parse_dns_message(std::span(buffer_.data(), n));
      if (m && !m->is_response() && !m->questions.empty() && same_name(m->questions[0].name, type) && !silent_) answer();
      receive();
    });
  }

  void answer() {
    DnsMessage m;
    m.flags = 0x8400;
    m.answers.push_back(ResourceRecord{type, rr_type::ptr, class_in, false, ptr_ttl_, PtrData(instance)});
    m.additionals.push_back(ResourceRecord{instance, rr_type::srv, class_in, true, 120, SrvData{0, 0, 8096, "den.local."}});
    m.additionals.push_back(ResourceRecord{instance, rr_type::txt, class_in, true, 4500,
                                           TxtData{{"server_id", std::vector<std::uint8_t>{'a', 'b', 'c'}},
                                                   {"protocol", std::vector<std::uint8_t>{0xFF, 'x'}}}});
    m.additionals.push_back(ResourceRecord{"den.local.", rr_type::a, class_in, true, 120, AData{192, 168, 1, 20}});
    m.additionals.push_back(ResourceRecord{"den.local.", rr_type::aaaa, class_in, true, 120,
                                           AaaaData{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
    send(m);
  }

  void send(const DnsMessage& m) {
    auto wire = std::make_shared<std::vector<std::uint8_t>>(*write_dns_message(m));
    socket_.async_send_to(asio::buffer(*wire), udp::endpoint(group_, 5353),
                          [wire](boost::system::error_code, std::size_t) {});
  }

  std::uint32_t ptr_ttl_;
  asio::ip::address group_;
  bool silent_ = false;  // io thread only
  asio::io_context io_;
  udp::socket socket_;
  std::array<std::uint8_t, 9000> buffer_{};
  udp::endpoint from_;
  std::thread thread_;
};

// ff02::fb on lo needs a local route: a unicast-style route via lo is a reject route for IPv6.
const std::vector<std::string> multicast_on_lo{"224.0.0.0/4 dev lo", "table local local ff00::/8 dev lo"};

// A responder and the browser under test, both inside a namespace of their own.
class MulticastBrowserTest : public ::testing::Test {
protected:
  // Skips the test when the namespace cannot be made.
  void start(Family family, std::uint32_t ptr_ttl) {
    if (!ns_.ok()) GTEST_SKIP() << "cannot make a network namespace with multicast on lo (needs root and ip)";
    std::expected<std::unique_ptr<MdnsBrowser>, std::string> made = std::unexpected("not made");
    ASSERT_TRUE(ns_.run_inside([&] {
      responder_ = std::make_unique<Responder>(family, ptr_ttl);
      made = create_mdns_browser(Timings{50ms, 200ms});
    }));
    ASSERT_TRUE(made.has_value()) << made.error();
    browser_ = std::move(*made);
    auto rx = browser_->browse(type);
    ASSERT_TRUE(rx.has_value()) << rx.error();
    rx_ = std::move(*rx);
  }

  BrowseNotice next() {
    auto n = receive_within(*rx_, 10s);
    EXPECT_TRUE(n.has_value()) << "no notice within 10 s";
    return n && *n ? **n : BrowseNotice{SearchStopped{"<closed or timed out>"}};
  }

  // The whole life of one announcement: found, resolved with every record, withdrawn, stopped.
  void resolve_then_goodbye() {
    auto started = next();
    ASSERT_TRUE(std::holds_alternative<SearchStarted>(started));
    EXPECT_EQ(std::get<SearchStarted>(started).service_type, type);

    auto found = next();
    ASSERT_TRUE(std::holds_alternative<ServiceFound>(found));
    EXPECT_EQ(std::get<ServiceFound>(found).full_name, instance);

    auto resolved = next();
    ASSERT_TRUE(std::holds_alternative<ServiceResolved>(resolved));
    const auto& s = std::get<ServiceResolved>(resolved).service;
    EXPECT_EQ(s.full_name, instance);
    EXPECT_EQ(s.host_name, "den.local.");
    EXPECT_EQ(s.port, 8096);
    EXPECT_EQ(s.addresses, (std::vector<asio::ip::address>{asio::ip::make_address("192.168.1.20"),
                                                            asio::ip::make_address("fe80::1")}));
    EXPECT_EQ(s.txt, (TxtData{{"server_id", std::vector<std::uint8_t>{'a', 'b', 'c'}},
                              {"protocol", std::vector<std::uint8_t>{0xFF, 'x'}}}));

    // Re-queries meanwhile get the same answer, which reports nothing new; the goodbye withdraws it.
    responder_->goodbye();
    BrowseNotice after = next();
    ASSERT_TRUE(std::holds_alternative<ServiceRemoved>(after)) << "notice index " << after.index();
    EXPECT_EQ(std::get<ServiceRemoved>(after).full_name, instance);

    browser_->stop();
    for (;;) {  // the responder may announce again before the stop lands
      auto n = receive_within(*rx_, 10s);
      ASSERT_TRUE(n.has_value());
      if (!*n) break;
      if (std::holds_alternative<SearchStopped>(**n)) {
        auto closed = receive_within(*rx_, 10s);
        ASSERT_TRUE(closed.has_value());
        EXPECT_FALSE(closed->has_value()) << "the channel closes after SearchStopped";
        break;
      }
    }
    EXPECT_FALSE(browser_->browse(type).has_value());
  }

  zelk::testing::NetworkNamespace ns_{"air", multicast_on_lo};
  std::unique_ptr<Responder> responder_;
  std::unique_ptr<MdnsBrowser> browser_;
  std::optional<NoticeReceiver> rx_;
};

TEST_F(MulticastBrowserTest, ResolvesAndRemoves) {
  ASSERT_NO_FATAL_FAILURE(start(Family::v4, 4500));
  if (IsSkipped()) return;
  resolve_then_goodbye();
}

// The responder hears and answers only over IPv6, so the browser must query and read there.
TEST_F(MulticastBrowserTest, ResolvesAndRemovesOverIpv6Alone) {
  ASSERT_NO_FATAL_FAILURE(start(Family::v6, 4500));
  if (IsSkipped()) return;
  resolve_then_goodbye();
}

// A namespace with IPv6 switched off: the browser says so once and browses over IPv4.
TEST(MulticastBrowserWithoutIpv6, BrowsesOverIpv4AndWarnsOnce) {
  zelk::testing::NetworkNamespace ns("air6off", {"224.0.0.0/4 dev lo"});
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace with multicast on lo (needs root and ip)";
  bool ipv6_joinable = true;
  ASSERT_TRUE(ns.run_inside([&] {
    // /proc/sys/net answers for the namespace of the thread that opens it.
    int fd = ::open("/proc/sys/net/ipv6/conf/all/disable_ipv6", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    asio::io_context io;
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(udp::v6(), ec);
    if (!ec) probe.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v6("ff02::fb")), ec);
    ipv6_joinable = !ec;
  }));
  ASSERT_FALSE(ipv6_joinable) << "IPv6 multicast still works in the namespace; the test proves nothing";

  zelk::testing::LogCapture logs(zelk::testing::LogCapture::Scope::default_logger);
  logs.attach(core::logger(core::target("zelk_air::mdns")));
  std::unique_ptr<Responder> responder;
  std::expected<std::unique_ptr<MdnsBrowser>, std::string> made = std::unexpected("not made");
  ASSERT_TRUE(ns.run_inside([&] {
    responder = std::make_unique<Responder>(Family::v4);
    made = create_mdns_browser(Timings{50ms, 200ms});
  }));
  ASSERT_TRUE(made.has_value()) << made.error();
  auto rx = (*made)->browse(type);
  ASSERT_TRUE(rx.has_value());
  for (;;) {
    auto n = receive_within(*rx, 10s);
    ASSERT_TRUE(n.has_value() && n->has_value()) << "no notice within 10 s";
    if (const auto* r = std::get_if<ServiceResolved>(&**n)) {
      EXPECT_EQ(r->service.port, 8096);
      break;
    }
  }
  (*made)->stop();
  made->reset();  // joins the browser's thread, so every line it logs is in
  std::size_t warnings = 0;
  for (const auto& l : logs.lines()) {
    if (l.level == spdlog::level::warn && l.message.starts_with("⚠️ mDNS over IPv6 unavailable, browsing over IPv4 only: "))
      ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << "said once at creation, not on every query";
}

TEST_F(MulticastBrowserTest, AServerGoneSilentIsRemovedWhenItsRecordRunsOut) {
  ASSERT_NO_FATAL_FAILURE(start(Family::v4, 1));
  if (IsSkipped()) return;
  auto& rx = rx_;
  auto& responder = responder_;
  bool resolved = false;
  for (;;) {
    auto n = receive_within(*rx, 10s);
    ASSERT_TRUE(n.has_value() && n->has_value()) << "no notice within 10 s";
    if (std::holds_alternative<ServiceResolved>(**n)) {
      resolved = true;
      responder->fall_silent();
    }
    if (std::holds_alternative<ServiceRemoved>(**n)) {
      EXPECT_TRUE(resolved);
      EXPECT_EQ(std::get<ServiceRemoved>(**n).full_name, instance);
      break;
    }
  }
}

}  // namespace
}  // namespace zelk::air
