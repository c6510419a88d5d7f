/*
 * Checks the test certificate generator by reading its PEM output back with OpenSSL and asserting
 * on what OpenSSL finds. Each test builds a certificate through TestCertificate and parses the PEM
 * into an X509 owned by X509Ptr. It then inspects the names, key type, DER and fingerprint
 * encodings, or chain verification through verify_against. The key-type test runs once for each
 * KeyType listed in the instantiation, while the other tests use default options or set only the
 * fields under test.
 */
#include "zelk/testing/certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zelk::testing {
namespace {

// Deleter that makes unique_ptr release parsed certificates with X509_free rather than delete, so
// an early ASSERT return leaves no certificate allocated.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads the first PEM certificate from an in-memory buffer, and yields null when the text holds
// none, so callers test the pointer before use. The BIO only wraps the string's storage, so it can
// be freed straight after the read while the parsed certificate lives on.
X509Ptr parse_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// X509_V_OK when `leaf` chains to `authority_pem`, else the OpenSSL verify error.
int verify_against(const TestCertificate& leaf, const std::string& authority_pem) {
  X509Ptr cert = parse_pem(leaf.cert_pem());
  X509Ptr root = parse_pem(authority_pem);
  // A store holding only the authority acts as the sole trust anchor, so a leaf signed by any
  // other key fails with an issuer-lookup error.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  // X509_verify_cert returns 1 on success; any other result is replaced by the context's specific
  // error code, so tests can tell an unknown issuer from an expired certificate.
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

// The parameter is the key algorithm, and each instantiated value runs every TEST_P of this suite.
class CertificateKeys : public ::testing::TestWithParam<KeyType> {};

TEST_P(CertificateKeys, SelfSignedCarriesLoopbackNamesAndMatchingKey) {
  CertificateOptions options;
  options.key_type = GetParam();
  auto cert = TestCertificate::self_signed(options);
  ASSERT_TRUE(cert) << cert.error();
  X509Ptr x509 = parse_pem(cert->cert_pem());
  ASSERT_TRUE(x509);

  for (const char* ip : {"127.0.0.1", "127.0.0.2", "::1"}) EXPECT_EQ(X509_check_ip_asc(x509.get(), ip, 0), 1) << ip;
  EXPECT_EQ(X509_check_host(x509.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(x509.get(), "10.0.0.1", 0), 1);

  BIO* bio = BIO_new_mem_buf(cert->key_pem().data(), static_cast<int>(cert->key_pem().size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  // rsa_2048 must produce an RSA key, and the other instantiated value must produce an
  // elliptic-curve key.
  EXPECT_EQ(EVP_PKEY_base_id(key), GetParam() == KeyType::rsa_2048 ? EVP_PKEY_RSA : EVP_PKEY_EC);
  // Confirms that key_pem holds the private half of the public key the certificate carries.
  EXPECT_EQ(X509_check_private_key(x509.get(), key), 1);
  EVP_PKEY_free(key);

  // Self-signed: it verifies against itself.
  EXPECT_EQ(verify_against(*cert, cert->cert_pem()), X509_V_OK);
}

INSTANTIATE_TEST_SUITE_P(Keys, CertificateKeys, ::testing::Values(KeyType::ecdsa_p256, KeyType::rsa_2048));

TEST(TestCertificate, FingerprintIsSha256OfTheDerThatThePemHolds) {
  auto cert = TestCertificate::self_signed();
  ASSERT_TRUE(cert) << cert.error();
  X509Ptr x509 = parse_pem(cert->cert_pem());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and returns its length, and OPENSSL_free
  // releases it once the digest is taken.
  int size = i2d_X509(x509.get(), &der);
  ASSERT_GT(size, 0);
  // Re-encoding the parsed PEM must give back exactly the bytes cert_der reports.
  EXPECT_EQ(std::vector<unsigned char>(der, der + size), cert->cert_der());
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(der, static_cast<std::size_t>(size), digest, &length, EVP_sha256(), nullptr);
  OPENSSL_free(der);

  std::string hex;
  std::string colons;
  // Builds both expected forms in one pass, lowercase hex with no separators and uppercase pairs
  // joined by colons, so bytes 0xAB, 0x01 give "ab01" and "AB:01".
  for (unsigned i = 0; i < length; ++i) {
    // Room for two hex digits plus the terminating NUL.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
    std::snprintf(two, sizeof two, "%02X", digest[i]);
    colons += (i ? ":" : "") + std::string(two);
  }
  EXPECT_EQ(cert->fingerprint_sha256(), hex);
  EXPECT_EQ(cert->fingerprint_sha256_colons(), colons);
}

TEST(TestCertificate, CustomNamesReplaceTheDefaults) {
  CertificateOptions options;
  options.common_name = "media.test";
  options.dns_names = {"media.test"};
  options.ip_addresses = {"127.0.0.5"};
  auto cert = TestCertificate::self_signed(options);
  ASSERT_TRUE(cert) << cert.error();
  X509Ptr x509 = parse_pem(cert->cert_pem());
  EXPECT_EQ(X509_check_host(x509.get(), "media.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x509.get(), "127.0.0.5", 0), 1);
  EXPECT_NE(X509_check_ip_asc(x509.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(x509.get(), "localhost", 0, 0, nullptr), 1);
  // Zero-filled, so if no common name is copied the buffer stays an empty string and the
  // comparison fails.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x509.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "media.test");
}

TEST(TestCertificate, AuthorityIssuesLeavesThatChainToIt) {
  auto ca = TestCertificate::authority();
  ASSERT_TRUE(ca) << ca.error();
  auto leaf = ca->issue();
  ASSERT_TRUE(leaf) << leaf.error();
  EXPECT_FALSE(leaf->is_authority());
  EXPECT_EQ(leaf->issuer_pem(), ca->cert_pem());
  // The chain is the leaf PEM directly followed by the issuer PEM.
  EXPECT_EQ(leaf->chain_pem(), leaf->cert_pem() + ca->cert_pem());
  EXPECT_EQ(verify_against(*leaf, ca->cert_pem()), X509_V_OK);

  auto other_ca = TestCertificate::authority("someone else");
  ASSERT_TRUE(other_ca);
  // The other authority never signed the leaf, so its issuer cannot be found in a store holding
  // only that authority.
  EXPECT_EQ(verify_against(*leaf, other_ca->cert_pem()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // A leaf cannot sign.
  auto refused = leaf->issue();
  // Issuing from a leaf must fail, with an error naming it as not an authority.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not an authority"), std::string::npos);
}

TEST(TestCertificate, LifetimeInThePastGivesAnExpiredCertificate) {
  auto ca = TestCertificate::authority();
  ASSERT_TRUE(ca);
  CertificateOptions options;
  // Validity begins 48 hours ago and lasts 24, so it ended 24 hours ago, and verification must
  // report expiry rather than a signature failure.
  options.not_before_offset = std::chrono::hours(-48);
  options.lifetime = std::chrono::hours(24);
  auto leaf = ca->issue(options);
  ASSERT_TRUE(leaf) << leaf.error();
  EXPECT_EQ(verify_against(*leaf, ca->cert_pem()), X509_V_ERR_CERT_HAS_EXPIRED);
}

}  // namespace
}  // namespace zelk::testing
