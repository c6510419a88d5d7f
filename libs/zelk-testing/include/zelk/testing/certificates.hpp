#pragma once
// Certificates made at run time for loopback TLS in tests; nothing here is
// ever written to disk, so no private key lands in the repository.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace zelk::testing {

enum class KeyType { ecdsa_p256, rsa_2048 };

struct CertificateOptions {
  std::string common_name = "zelk test server";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "127.0.0.2", "::1"};
  KeyType key_type = KeyType::ecdsa_p256;
  // Validity relative to now; a negative start with a short lifetime gives an expired certificate.
  std::chrono::seconds not_before_offset = std::chrono::hours(-1);
  std::chrono::seconds lifetime = std::chrono::hours(24 * 30);
};

// A certificate with its private key, held in memory as PEM and DER.
// Value type; any thread may use a const instance.
class TestCertificate {
 public:
  // A self-signed leaf for servers (CA:FALSE, serverAuth).
  [[nodiscard]] static std::expected<TestCertificate, std::string> self_signed(const CertificateOptions& options = {});
  // A self-signed certificate authority (CA:TRUE) that can issue() leaves.
  [[nodiscard]] static std::expected<TestCertificate, std::string> authority(std::string common_name = "zelk test CA",
                                                                           KeyType key_type = KeyType::ecdsa_p256);
  // A server leaf signed by this authority; fails unless is_authority().
  [[nodiscard]] std::expected<TestCertificate, std::string> issue(const CertificateOptions& options = {}) const;

  const std::string& cert_pem() const { return cert_pem_; }
  // Unencrypted PKCS#8 PEM.
  const std::string& key_pem() const { return key_pem_; }
  const std::vector<unsigned char>& cert_der() const { return cert_der_; }
  // The leaf followed by its issuer (when issued by an authority): what a server presents.
  std::string chain_pem() const { return cert_pem_ + issuer_pem_; }
  // PEM of the authority that signed this leaf; empty when self-signed.
  const std::string& issuer_pem() const { return issuer_pem_; }
  bool is_authority() const { return is_authority_; }

  // SHA-256 of the DER certificate: 64 lowercase hex digits, and "AB:CD:..." form.
  std::string fingerprint_sha256() const;
  std::string fingerprint_sha256_colons() const;

 private:
  std::string cert_pem_;
  std::string key_pem_;
  std::vector<unsigned char> cert_der_;
  std::string issuer_pem_;
  bool is_authority_ = false;

  friend struct CertificateBuilder;
};

// SHA-256 of arbitrary bytes as lowercase hex (the form pins are written in).
std::string sha256_hex(const unsigned char* data, std::size_t size);

}  // namespace zelk::testing
