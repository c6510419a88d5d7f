#pragma once

// MdnsBrowser: browse one DNS-SD service type and hear about its instances as a
// stream of notices on a channel.
//
//   auto browser = create_mdns_browser({});          // binds UDP 5353, joins 224.0.0.251 and ff02::fb
//   auto rx = (*browser)->browse("_zelkmedia._tcp.local.");
//   while (auto notice = co_await rx->receive()) ...  // nullopt once the browser stops
//
// Each browse first sends `SearchStarted`, then `ServiceFound` once per new
// instance, `ServiceResolved` whenever an instance's port, addresses or TXT
// entries change (its first full resolution included), `ServiceRemoved` on a
// goodbye (TTL 0), and `SearchStopped` just before its channel closes, which
// happens when the browser is stopped or destroyed. Every member may be called
// from any thread; the multicast browser does its network work on a thread of
// its own ("zelk-mdns") and only feeds the channels.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "zelk/air/dns_message.hpp"
#include "zelk/core/channel.hpp"

namespace zelk::air {

struct ResolvedService {
  std::string service_type;
  std::string full_name;  // instance label, then the service type ("Den._zelkmedia._tcp.local.")
  std::string host_name;  // the SRV target
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;  // in the order first heard; no order is promised
  TxtData txt;                                       // in the order of the TXT record

  friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

struct SearchStarted {
  std::string service_type;
};
struct ServiceFound {
  std::string service_type;
  std::string full_name;
};
struct ServiceResolved {
  ResolvedService service;
};
struct ServiceRemoved {
  std::string service_type;
  std::string full_name;
};
struct SearchStopped {
  std::string service_type;
};

using BrowseNotice = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;
using NoticeReceiver = core::Receiver<BrowseNotice>;

class MdnsBrowser {
public:
  virtual ~MdnsBrowser() = default;

  // Starts a browse; the caller owns the receiver. Fails when the browser is stopped.
  [[nodiscard]] virtual std::expected<NoticeReceiver, std::string> browse(std::string_view service_type) = 0;

  // Ends every browse (SearchStopped, then the channel closes). Idempotent.
  virtual void stop() = 0;
};

struct Timings {
  // First re-query after this; each later one waits twice as long, up to `max_requery_interval`.
  std::chrono::milliseconds first_requery_interval{1000};
  std::chrono::milliseconds max_requery_interval{std::chrono::minutes(1)};
};

// The multicast browser on 224.0.0.251:5353 and [ff02::fb]:5353: queries go out on both
// families and answers are read from both. The sockets are made by the calling thread, so
// they belong to that thread's network namespace. Fails with the IPv4 socket error's text
// ("mDNS socket: ..."); an IPv6 socket that cannot be made is logged once (warning, target
// "Zelk::zelk_air::mdns") and the browser goes on over IPv4 alone.
[[nodiscard]] std::expected<std::unique_ptr<MdnsBrowser>, std::string> create_mdns_browser(const Timings& timings);

}  // namespace zelk::air
