#pragma once

// DNS messages as multicast DNS uses them (RFC 1035 wire form, RFC 6762 bits).
//
// `parse_dns_message` reads untrusted bytes from the network: every length and
// offset is checked, compression pointers must point strictly backwards (so no
// loop can form), names are limited to 255 wire bytes and packets to
// `max_message_size`; a message that breaks any rule is refused as a whole.
// `write_dns_message` writes without compression. Pure functions; any thread.
//
// Names are dotted texts ending in "." ("_zelkmedia._tcp.local."); a "." or "\"
// inside a label is written "\." or "\\" (DNS-SD instance labels may hold dots).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::air {

// mDNS allows messages up to the 9000-byte jumbo frame size; larger ones are dropped.
inline constexpr std::size_t max_message_size = 9000;

namespace rr_type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
inline constexpr std::uint16_t any = 255;
}  // namespace rr_type

inline constexpr std::uint16_t class_in = 1;

struct Question {
  std::string name;
  std::uint16_t type = rr_type::ptr;
  std::uint16_t klass = class_in;
  bool unicast_response = false;  // the QU bit (top bit of the class)

  friend bool operator==(const Question&, const Question&) = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;

  friend bool operator==(const SrvData&, const SrvData&) = default;
};

// One TXT string "key=value"; a string without "=" has no value (RFC 6763 6.4).
struct TxtEntry {
  std::string key;
  std::optional<std::vector<std::uint8_t>> value;

  friend bool operator==(const TxtEntry&, const TxtEntry&) = default;
};

using PtrData = std::string;  // the instance name pointed at
using TxtData = std::vector<TxtEntry>;
using AData = std::array<std::uint8_t, 4>;
using AaaaData = std::array<std::uint8_t, 16>;
struct OtherData {  // a type we do not read; kept raw
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const OtherData&, const OtherData&) = default;
};
using RecordData = std::variant<OtherData, PtrData, SrvData, TxtData, AData, AaaaData>;

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = class_in;
  bool cache_flush = false;  // top bit of the class in mDNS answers
  std::uint32_t ttl = 0;     // seconds; 0 is a goodbye: the record is withdrawn
  RecordData data;

  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  [[nodiscard]] bool is_response() const { return (flags & 0x8000) != 0; }
  friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

[[nodiscard]] std::expected<DnsMessage, std::string> parse_dns_message(std::span<const std::uint8_t> bytes);

// Fails only for a name that cannot be written (an empty or over-long label, over 255 bytes)
// or a TXT string over 255 bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> write_dns_message(const DnsMessage& message);

// A one-question query (id 0, as mDNS queries carry).
[[nodiscard]] DnsMessage make_query(std::string_view name, std::uint16_t type);

// Two names are the same DNS name when they match ignoring ASCII case.
[[nodiscard]] bool same_name(std::string_view a, std::string_view b);

}  // namespace zelk::air
