// The multicast querier: a UDP socket on 5353 joined to 224.0.0.251 and, where
// the machine has IPv6, one joined to ff02::fb; one thread running their
// io_context. All state below is touched only on that thread (the io_context
// has one thread, so it is its own strand).

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/core.h>

#include "zelk/air/browser.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::air {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The well-known mDNS IPv4 and IPv6 groups and port; each Link binds this port and sends its
// queries to its own group.
const auto mdns_group_v4 = asio::ip::make_address_v4("224.0.0.251");
const auto mdns_group_v6 = asio::ip::make_address_v6("ff02::fb");
constexpr unsigned short mdns_port = 5353;

const core::Logger& log() {
  static const core::Logger l = core::logger(core::target("zelk_air::mdns"));
  return l;
}

// One family's socket, with its own receive buffer.
struct Link {
  explicit Link(asio::io_context& io, asio::ip::address group) : socket(io), group(group) {}
  udp::socket socket;
  asio::ip::address group;
  // Each Link has its own buffer because both sockets keep a receive outstanding at the same time.
  std::array<std::uint8_t, max_message_size> buffer{};
  udp::endpoint sender;
};

// A service instance seen through a PTR record. srv and txt fill in as their records arrive, and
// last_sent stops an unchanged resolution from being reported twice.
struct Instance {
  std::string full_name;  // as its first PTR record spelt it
  std::chrono::steady_clock::time_point expires;  // when its PTR record runs out unless renewed
  std::optional<SrvData> srv;
  std::optional<TxtData> txt;
  std::optional<ResolvedService> last_sent;
};

// One browse() call's state. interval starts at first_requery_interval and doubles with each
// requery, up to max_requery_interval.
struct Browse {
  std::string service_type;
  core::Sender<BrowseNotice> tx;
  std::map<std::string, Instance> instances;  // keyed by lower-case full name
  std::chrono::milliseconds interval;
  std::unique_ptr<asio::steady_timer> timer;
};

// ASCII-only lower-casing for map keys, so "Den.Local." and "den.local." share an entry; bytes
// outside A–Z pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class MulticastBrowser final : public MdnsBrowser {
public:
  // io_ is declared before v4_ and v6_, so it exists before the Links tie their sockets to it.
  explicit MulticastBrowser(const Timings& timings)
      : timings_(timings), v4_(io_, mdns_group_v4), v6_(io_, mdns_group_v6) {}

  // Receives are queued before io_.run() starts, so run has pending work and does not return at
  // once.
  std::expected<void, std::string> open() {
    if (auto ok = open_link(v4_); !ok) return std::unexpected(fmt::format("mDNS socket: {}", ok.error()));
    // IPv6 is a bonus: a machine without it still browses over IPv4.
    if (auto ok = open_link(v6_); !ok) {
      // open_link can fail after it has opened the socket, so the socket is closed here and
      // links() then skips it.
      boost::system::error_code ignored;
      v6_.socket.close(ignored);
      log()->warn("⚠️ mDNS over IPv6 unavailable, browsing over IPv4 only: {}", ok.error());
    }
    for (auto* link : links()) receive(*link);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "zelk-mdns");
      io_.run();
    });
    return {};
  }

  // stop() only posts the shutdown; join waits until the io thread has run it, after which run has
  // no work left and returns.
  ~MulticastBrowser() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  std::expected<NoticeReceiver, std::string> browse(std::string_view service_type) override {
    if (stopped_.load()) return std::unexpected("mDNS browser is stopped");
    auto [tx, rx] = core::make_channel<BrowseNotice>();
    asio::post(io_, [this, type = std::string(service_type), tx = tx] {
      // A closed IPv4 socket means stop() has already run here, so the channel is closed at once.
      if (!v4_.socket.is_open()) {
        tx.close();
        return;
      }
      auto b = std::make_unique<Browse>(Browse{type, tx, {}, timings_.first_requery_interval,
                                               std::make_unique<asio::steady_timer>(io_)});
      b->tx.send(SearchStarted{type});
      send_query(make_query(type, rr_type::ptr));
      schedule(*b);
      // unique_ptr keeps each Browse's address fixed as browses_ grows, since the timer handler in
      // schedule holds a reference to it.
      browses_.push_back(std::move(b));
    });
    return rx;
  }

  void stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(io_, [this] {
      for (auto& b : browses_) {
        // A cancelled wait reaches schedule's handler with an error, and the handler returns
        // before touching the Browse freed by the clear below.
        b->timer->cancel();
        b->tx.send(SearchStopped{b->service_type});
        b->tx.close();
      }
      browses_.clear();
      boost::system::error_code ignored;
      // Closing aborts the pending receives, which then do not rearm, so io_.run() runs out of
      // work.
      v4_.socket.close(ignored);
      v6_.socket.close(ignored);
    });
  }

private:
  // Both groups are joined on the interface the kernel routes them to, as for IPv4.
  static std::expected<void, std::string> open_link(Link& link) {
    // Steps run in order, and the first failure returns "<step>: <error message>". The hop limit
    // of 255 is what mDNS requires on outgoing packets.
    boost::system::error_code ec;
    auto fail = [&](std::string_view what) { return std::unexpected(fmt::format("{}: {}", what, ec.message())); };
    const bool v6 = link.group.is_v6();
    if (link.socket.open(v6 ? udp::v6() : udp::v4(), ec); ec) return fail("open");
    if (link.socket.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("reuse address");
    // v6-only keeps IPv4 datagrams on the IPv4 socket alone.
    if (v6 && (link.socket.set_option(asio::ip::v6_only(true), ec), ec)) return fail("v6 only");
    auto any = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
    if (link.socket.bind(udp::endpoint(any, mdns_port), ec); ec) return fail("bind");
    auto join = v6 ? asio::ip::multicast::join_group(link.group.to_v6()) : asio::ip::multicast::join_group(link.group.to_v4());
    if (link.socket.set_option(join, ec); ec) return fail("join group");
    if (link.socket.set_option(asio::ip::multicast::hops(255), ec); ec) return fail("multicast hops");
    if (link.socket.set_option(asio::ip::multicast::enable_loopback(true), ec); ec) return fail("multicast loopback");
    return {};
  }

  std::vector<Link*> links() {
    std::vector<Link*> open;
    for (auto* link : {&v4_, &v6_}) {
      if (link->socket.is_open()) open.push_back(link);
    }
    return open;
  }

  // Each firing drops instances whose PTR lifetime has passed, sends a new query and rearms the
  // timer. With a first interval of 1 s and a cap of 60 s, the waits run 1, 2, 4, 8, 16, 32, 60,
  // 60 s.
  void schedule(Browse& b) {
    b.timer->expires_after(b.interval);
    b.timer->async_wait([this, &b](boost::system::error_code ec) {
      // A cancellation by stop() ends the cycle here without touching b, which may already be
      // freed.
      if (ec) return;
      // A server that vanished without a goodbye goes when its PTR record runs out.
      auto now = std::chrono::steady_clock::now();
      for (auto it = b.instances.begin(); it != b.instances.end();) {
        if (it->second.expires > now) {
          ++it;
          continue;
        }
        b.tx.send(ServiceRemoved{b.service_type, it->second.full_name});
        it = b.instances.erase(it);
      }
      send_query(make_query(b.service_type, rr_type::ptr));
      b.interval = std::min(b.interval * 2, timings_.max_requery_interval);
      schedule(b);
    });
  }

  void send_query(const DnsMessage& query) {
    auto wire = write_dns_message(query);
    if (!wire) return;
    // One encoded buffer serves both sends; each handler holds the shared_ptr, which keeps the
    // bytes alive until the last send completes.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(*wire));
    for (auto* link : links()) {
      link->socket.async_send_to(asio::buffer(*buffer), udp::endpoint(link->group, mdns_port),
                                 [buffer](boost::system::error_code, std::size_t) {});
    }
  }

  // Rearms after every datagram, failed ones included, and stops only when the receive is aborted
  // or the socket is closed.
  void receive(Link& link) {
    link.socket.async_receive_from(asio::buffer(link.buffer), link.sender,
                                   [this, &link](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !link.socket.is_open()) return;
      // Datagrams longer than our buffer arrive cut short and fail to parse.
      if (!ec) {
        // Queries from other hosts and packets that fail to parse are dropped.
        if (auto m = parse_dns_message(std::span(link.buffer.data(), n)); m && m->is_response()) apply(*m);
      }
      receive(link);
    });
  }

  // Handles each response in three steps. First, A and AAAA records update hosts_. Then, for each
  // browse, PTR records add, refresh or remove instances, SRV and TXT records fill them in, and
  // each instance is either reported or queried further. A TTL of 0 marks a goodbye.
  void apply(const DnsMessage& m) {
    std::vector<const ResourceRecord*> records;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& rr : *section) records.push_back(&rr);
    }
    // Addresses first, so a packet carrying the whole set resolves at once.
    for (const auto* rr : records) {
      std::optional<asio::ip::address> addr;
      if (const auto* a = std::get_if<AData>(&rr->data)) addr = asio::ip::address_v4(*a);
      if (const auto* a = std::get_if<AaaaData>(&rr->data)) addr = asio::ip::address_v6(*a);
      if (!addr) continue;
      // A goodbye can leave an empty list, which the third step treats like an unknown host.
      auto& list = hosts_[lower(rr->name)];
      auto at = std::find(list.begin(), list.end(), *addr);
      if (rr->ttl == 0) {
        if (at != list.end()) list.erase(at);
      } else if (at == list.end()) {
        list.push_back(*addr);
      }
    }
    for (auto& b : browses_) {
      std::vector<std::string> unresolved;
      for (const auto* rr : records) {
        if (rr->type != rr_type::ptr || !same_name(rr->name, b->service_type)) continue;
        const auto& full_name = std::get<PtrData>(rr->data);
        auto key = lower(full_name);
        if (rr->ttl == 0) {
          if (b->instances.erase(key) != 0) b->tx.send(ServiceRemoved{b->service_type, full_name});
        } else {
          // A TTL of 4500 keeps the instance for 75 minutes unless a later record renews it.
          auto expires = std::chrono::steady_clock::now() + std::chrono::seconds(rr->ttl);
          // An existing entry keeps its first spelling but takes the new expiry; only a new entry
          // sends ServiceFound.
          auto [it, added] = b->instances.try_emplace(key, Instance{full_name, expires, {}, {}, {}});
          it->second.expires = expires;
          if (added) b->tx.send(ServiceFound{b->service_type, full_name});
        }
      }
      // Only names already tracked take SRV or TXT data, so the PTR loop above must run first. An
      // SRV or TXT record with TTL 0 leaves the stored data as it is.
      for (const auto* rr : records) {
        auto it = b->instances.find(lower(rr->name));
        if (it == b->instances.end() || rr->ttl == 0) continue;
        if (const auto* srv = std::get_if<SrvData>(&rr->data)) it->second.srv = *srv;
        if (const auto* txt = std::get_if<TxtData>(&rr->data)) it->second.txt = *txt;
      }
      // Every tracked instance is checked on each response, so an address that arrives later
      // completes an instance named earlier.
      for (auto& [key, inst] : b->instances) {
        if (!inst.srv) {
          unresolved.push_back(inst.full_name);
          continue;
        }
        auto host = hosts_.find(lower(inst.srv->target));
        if (host == hosts_.end() || host->second.empty()) {
          // An A query for the SRV target repeats on each response until an address arrives.
          send_query(make_query(inst.srv->target, rr_type::a));
          continue;
        }
        ResolvedService s{b->service_type, inst.full_name, inst.srv->target, inst.srv->port, host->second,
                          inst.txt.value_or(TxtData{})};
        // An equal ResolvedService means nothing changed, so no second notice is sent.
        if (inst.last_sent == s) continue;
        inst.last_sent = s;
        b->tx.send(ServiceResolved{std::move(s)});
      }
      // One message asks for both SRV and TXT under each unresolved instance name.
      for (const auto& key : unresolved) {
        DnsMessage q = make_query(key, rr_type::srv);
        q.questions.push_back(Question{key, rr_type::txt, class_in, false});
        send_query(q);
      }
    }
  }

  // Set once.
  Timings timings_;
  std::thread thread_;
  // Written by stop() and read by browse() on caller threads, hence atomic.
  std::atomic<bool> stopped_{false};

  // Owned by the io thread (after open()).
  asio::io_context io_;
  Link v4_;
  Link v6_;  // closed when the machine has no IPv6
  std::vector<std::unique_ptr<Browse>> browses_;
  // Shared by all browses, so an address learned through one browse serves any other browse with
  // the same target.
  std::map<std::string, std::vector<asio::ip::address>> hosts_;  // keyed by lower-case host name
};

}  // namespace

// open() fails only when IPv4 setup fails, which happens before the thread starts, so the
// destructor has nothing to join.
std::expected<std::unique_ptr<MdnsBrowser>, std::string> create_mdns_browser(const Timings& timings) {
  auto browser = std::make_unique<MulticastBrowser>(timings);
  if (auto ok = browser->open(); !ok) return std::unexpected(ok.error());
  return browser;
}

}  // namespace zelk::air
