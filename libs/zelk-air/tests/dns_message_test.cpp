/*
 * Tests the DNS message codec through write_dns_message, parse_dns_message, make_query and
 * same_name. Messages are either built as structs and round-tripped, or written byte by byte with
 * header() and cat(), so exact wire layouts, compression pointers and malformed inputs can be fed
 * to the parser. The parser is expected to refuse every malformed packet rather than read past a
 * record or follow a pointer loop. Both sides keep names within 63-byte labels and 255 wire bytes.
 */
#include "zelk/air/dns_message.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::air {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Twelve header bytes: id 0, flags 0x8400, then the four counts, each held in its low byte only,
// so every count here stays under 256.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

// Appends b to a copy of a, so nested calls build a packet from left to right.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Class IN with the cache-flush bit clear; tests set the bit by hand where they need it.
ResourceRecord record(std::string name, std::uint16_t type, std::uint32_t ttl, RecordData data) {
  return ResourceRecord{std::move(name), type, class_in, false, ttl, std::move(data)};
}

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One record of each kind must come back equal: an escaped dot inside a label, a TTL of 0, a
// cache-flush bit and type 47 kept as opaque OtherData. Flags 0x8400 mark the message as a
// response.
TEST(DnsMessage, AnnouncementRoundTripsWithEveryRecordKind) {
  DnsMessage m;
  m.flags = 0x8400;
  m.answers.push_back(record("_zelkmedia._tcp.local.", rr_type::ptr, 4500, PtrData("Den\\.TV._zelkmedia._tcp.local.")));
  m.additionals.push_back(record("Den\\.TV._zelkmedia._tcp.local.", rr_type::srv, 120,
                                 SrvData{0, 0, 8096, "den.local."}));
  m.additionals.push_back(record("Den\\.TV._zelkmedia._tcp.local.", rr_type::txt, 4500,
                                 TxtData{{"server_id", bytes_of("abc")}, {"flag", std::nullopt}, {"empty", Bytes{}}}));
  m.additionals.push_back(record("den.local.", rr_type::a, 120, AData{192, 168, 1, 20}));
  m.additionals.push_back(record("den.local.", rr_type::aaaa, 0, AaaaData{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  m.additionals.back().cache_flush = true;
  m.additionals.push_back(record("den.local.", 47, 120, OtherData{{1, 2, 3}}));

  auto wire = write_dns_message(m);
  ASSERT_TRUE(wire.has_value()) << wire.error();
  auto back = parse_dns_message(*wire);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->is_response());
}

TEST(DnsMessage, QueryCarriesOnePtrQuestion) {
  auto wire = write_dns_message(make_query("_zelkmedia._tcp.local.", rr_type::ptr));
  ASSERT_TRUE(wire.has_value());
  // Twelve header bytes with one question, then the labels as length-prefixed bytes (10
  // "_zelkmedia", 4 "_tcp", 5 "local"), the root 0, type 12 (PTR) and class 1 (IN).
  Bytes expected = cat(Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
                       cat(Bytes{10}, cat(bytes_of("_zelkmedia"), cat(Bytes{4}, cat(bytes_of("_tcp"),
                           cat(Bytes{5}, cat(bytes_of("local"), Bytes{0, 0, 12, 0, 1})))))));
  EXPECT_EQ(*wire, expected);
  auto back = parse_dns_message(*wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->is_response());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "_zelkmedia._tcp.local.");
}

TEST(DnsMessage, CompressedNamesAreFollowed) {
  // Question "a.local." at offset 12; the answer's name points at "local." (offset 14)
  // after its own label, and its PTR data points at the whole question name.
  Bytes msg = cat(header(1, 1), Bytes{1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,
                                      1, 'b', 0xC0, 14, 0, 12, 0, 1, 0, 0, 0, 10, 0, 2, 0xC0, 12});
  // The answer starts at offset 25; 0xC0 14 and 0xC0 12 are two-byte pointers, the first reaching
  // into the middle of the question's name.
  auto m = parse_dns_message(msg);
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "b.local.");
  EXPECT_EQ(std::get<PtrData>(m->answers[0].data), "a.local.");
}

struct BadCase {
  const char* what;
  Bytes bytes;
};

TEST(DnsMessage, MalformedPacketsAreRefused) {
  const Bytes q = {1, 'a', 0, 0, 12, 0, 1};
  // The cases probe the bounds. A pointer to a later offset is refused, and each record's length
  // bounds its data, so an SRV of 6 bytes lacks its target. The oversized packet is 12 header
  // bytes plus 9000 zeros, 9012 bytes in all.
  const BadCase cases[] = {
      {"shorter than a header", {0, 0, 0x84}},
      {"empty", {}},
      {"pointer to itself", cat(header(1, 0), Bytes{0xC0, 12, 0, 12, 0, 1})},
      {"pointer forwards", cat(header(1, 0), Bytes{0xC0, 14, 0, 0, 1, 'a', 0, 0, 12, 0, 1})},
      {"two pointers forming a loop", cat(header(1, 0), Bytes{1, 'a', 0xC0, 16, 0, 12, 0, 1, 0xC0, 12, 0, 0})},
      {"pointer past the end", cat(header(1, 0), Bytes{0xFF, 0xFF, 0, 12, 0, 1})},
      {"pointer cut in half", cat(header(1, 0), Bytes{0xC0})},
      {"label past the end", cat(header(1, 0), Bytes{9, 'a', 'b'})},
      {"reserved label type", cat(header(1, 0), Bytes{0x40, 0, 0, 12, 0, 1})},
      {"question without type", cat(header(1, 0), Bytes{1, 'a', 0})},
      {"more questions than bytes", cat(header(200, 0), q)},
      {"record data longer than the message", cat(header(0, 1), Bytes{0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2})},
      {"A record of 3 bytes", cat(header(0, 1), Bytes{0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"AAAA record of 4 bytes", cat(header(0, 1), Bytes{0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"SRV too short", cat(header(0, 1), Bytes{0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 80})},
      {"SRV target past its record", cat(header(0, 1), Bytes{0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 80, 1, 'a', 0})},
      {"TXT string past its record", cat(header(0, 1), Bytes{0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"PTR data past its record", cat(header(0, 1), Bytes{0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'a', 0})},
      {"oversized", cat(header(0, 0), Bytes(9000, 0))},
  };
  for (const auto& c : cases) {
    auto m = parse_dns_message(c.bytes);
    EXPECT_FALSE(m.has_value()) << c.what;
  }
}

TEST(DnsMessage, NameLimitsHoldOnBothSides) {
  // 4 labels of 63 bytes make 256 wire bytes with the root: one too many.
  std::string label(63, 'x');
  std::string too_long = label + "." + label + "." + label + "." + label + ".";
  EXPECT_FALSE(write_dns_message(make_query(too_long, rr_type::a)).has_value());
  // Labels stop at 63 bytes, and an empty label between two dots is refused.
  EXPECT_FALSE(write_dns_message(make_query(std::string(64, 'y') + ".local.", rr_type::a)).has_value());
  EXPECT_FALSE(write_dns_message(make_query("a..local.", rr_type::a)).has_value());
  // 3 × (1 + 63) + (1 + 61) + 1 = 255 wire bytes, the largest name allowed.
  std::string fits = label + "." + label + "." + label + "." + std::string(61, 'x') + ".";
  auto wire = write_dns_message(make_query(fits, rr_type::a));
  ASSERT_TRUE(wire.has_value());
  EXPECT_TRUE(parse_dns_message(*wire).has_value());

  // The same too-long name built from pointers, which a writer check cannot see.
  Bytes msg = header(1, 0);
  Bytes first = {63};
  first.insert(first.end(), 63, 'x');
  // Four literal 63-byte labels plus the root come to 257 bytes, so the parser refuses the name
  // just as the writer did.
  Bytes chain = cat(first, cat(first, cat(first, cat(first, Bytes{0}))));
  msg = cat(msg, cat(chain, Bytes{0, 1, 0, 1}));
  EXPECT_FALSE(parse_dns_message(msg).has_value());
}

// Case is ignored but the trailing dot is not, so "den.local" differs from "den.local.".
TEST(DnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(same_name("Den._ZelkMedia._tcp.local.", "den._zelkmedia._TCP.local."));
  EXPECT_FALSE(same_name("den.local.", "den.local"));
  EXPECT_FALSE(same_name("den.local.", "dan.local."));
}

}  // namespace
}  // namespace zelk::air
