/*
 * Implements the pure trust helpers. describe() visits the variant and redacts the pin.
 * authenticates_peer() is true for every rule except AcceptAny. Loopback is a fixed byte-for-byte
 * comparison. The certificate digest comes from the core SHA-256, and pins are compared with ASCII
 * case folded.
 */
#include "zelk/http/server_trust.hpp"

#include "zelk/core/logging.hpp"
#include "zelk/core/sha256.hpp"

namespace zelk::http {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string describe(const ServerTrust& trust) {
  return std::visit(Overloaded{[](const AcceptAny&) { return std::string("AcceptAny"); },
                               [](const PinSha256& p) { return "PinSha256(" + core::redact(p.pin) + ")"; },
                               [](const WebPki&) { return std::string("WebPki"); }},
                    trust);
}

// A new alternative added to ServerTrust would count as authenticating unless this test changes.
bool authenticates_peer(const ServerTrust& trust) { return !std::holds_alternative<AcceptAny>(trust); }

bool is_loopback_host(std::string_view host) {
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string cert_sha256_hex(std::span<const std::uint8_t> der) { return core::sha256_hex(der); }

bool pin_matches(std::string_view pin, std::string_view cert_hex) {
  if (pin.size() != cert_hex.size()) return false;
  for (std::size_t i = 0; i < pin.size(); ++i)
    if (ascii_lower(pin[i]) != ascii_lower(cert_hex[i])) return false;
  return true;
}

}  // namespace zelk::http
