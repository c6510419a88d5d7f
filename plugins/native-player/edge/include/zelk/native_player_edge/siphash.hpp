#pragma once
// SipHash over a byte string with a 128-bit key (two little-endian 64-bit halves). The route
// fingerprint uses SipHash-1-3 with a zero key, so its digits are the same in every process and
// every build. Pure functions; any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelk::native_player_edge {

// `CompressionRounds` rounds per 8-byte block, `FinalRounds` rounds at the end: SipHash-c-d.
template <int CompressionRounds, int FinalRounds>
[[nodiscard]] constexpr std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0 ^= m;
  };

  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < 8; ++i) m |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    absorb(m);
  }
  // The last block carries the length's low byte on top and the remaining bytes below.
  std::uint64_t last = std::uint64_t{bytes.size() & 0xff} << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i)
    last |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - whole));
  absorb(last);

  v2 ^= 0xff;
  for (int i = 0; i < FinalRounds; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

[[nodiscard]] constexpr std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash<1, 3>(k0, k1, bytes);
}

}  // namespace zelk::native_player_edge
