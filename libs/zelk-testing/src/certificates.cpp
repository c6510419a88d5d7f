/*
 * Builds X.509 test certificates with OpenSSL: a fresh RSA-2048 or P-256 key, a random serial,
 * validity from offsets around now, a CN subject, alternative names, and v3 extensions that differ
 * for an authority and a leaf. A certificate is signed with SHA-256 by its own key or by an
 * issuer's key, and is kept as PEM certificate, PEM key and DER. issue() reads the authority's PEM
 * back to sign a leaf. Fingerprints are SHA-256 over the DER bytes.
 */
#include "zelk/testing/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

namespace zelk::testing {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Reports only the oldest queued error, then clears the queue so the next failure does not show a
// stale one.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

PkeyPtr make_key(KeyType type) {
  // Any key type other than rsa_2048 gets P-256; a null result means generation failed.
  if (type == KeyType::rsa_2048) return PkeyPtr(EVP_RSA_gen(2048));
  return PkeyPtr(EVP_EC_gen("P-256"));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's contents are not NUL-terminated, so the returned size gives the length.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Borrowed pointers; issue() owns the certificate and key for the duration of build().
struct Issuer {
  X509* cert;
  EVP_PKEY* key;
};

}  // namespace

// Lowercase hex, high nibble first: byte 0xA5 becomes "a5", and a 32-byte SHA-256 digest becomes
// 64 characters.
std::string sha256_hex(const unsigned char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

struct CertificateBuilder {
  static std::expected<TestCertificate, std::string> build(const CertificateOptions& options, bool authority,
                                                          const Issuer* issuer, std::string issuer_pem) {
    PkeyPtr key = make_key(options.key_type);
    if (!key) return std::unexpected(openssl_error("key generation failed"));
    X509Ptr cert(X509_new());
    // Version field 2 means X.509 v3; the field counts from zero.
    if (!cert || X509_set_version(cert.get(), 2) != 1) return std::unexpected(openssl_error("X509_new failed"));

    BnPtr serial(BN_new());
    // 63 random bits keep the serial positive and below 2^63.
    if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
      return std::unexpected(openssl_error("serial number failed"));

    // X509_gmtime_adj takes seconds from now, so notAfter is now + offset + lifetime: an offset of
    // -60 and a lifetime of 3600 give validity from 60 s ago until 3540 s from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before_offset.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                    static_cast<long>((options.not_before_offset + options.lifetime).count()));
    X509_set_pubkey(cert.get(), key.get());

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, making it self-signed.
    X509* issuer_cert = issuer ? issuer->cert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));

    std::string san;
    for (const auto& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension code the issuer and subject certificates, which the key identifier
    // extensions need.
    X509V3_set_ctx(&ctx, issuer_cert, cert.get(), nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> extensions = {
        {NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {NID_key_usage, authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment"},
        {NID_subject_key_identifier, "hash"},
    };
    // Extended key usage goes on leaf certificates only.
    if (!authority) extensions.emplace_back(NID_ext_key_usage, "serverAuth,clientAuth");
    if (!san.empty()) extensions.emplace_back(NID_subject_alt_name, san);
    for (const auto& [nid, value] : extensions) {
      ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
      if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
        return std::unexpected(openssl_error("certificate extension '" + value + "' rejected"));
    }
    // The authority key id needs the issuer's subject key id, so it goes after the rest.
    if (issuer) {
      ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"));
      if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
        return std::unexpected(openssl_error("authority key identifier failed"));
    }

    // A self-signed or authority certificate is signed with its own key, an issued one with the
    // issuer's.
    if (X509_sign(cert.get(), issuer ? issuer->key : key.get(), EVP_sha256()) == 0)
      return std::unexpected(openssl_error("signing failed"));

    TestCertificate out;
    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return std::unexpected(openssl_error("PEM encoding failed"));
    out.cert_pem_ = bio_text(cert_bio.get());
    out.key_pem_ = bio_text(key_bio.get());

    // The first call with a null cursor returns the size; the second writes into the buffer.
    int der_size = i2d_X509(cert.get(), nullptr);
    if (der_size <= 0) return std::unexpected(openssl_error("DER encoding failed"));
    out.cert_der_.resize(static_cast<std::size_t>(der_size));
    unsigned char* cursor = out.cert_der_.data();
    i2d_X509(cert.get(), &cursor);

    // Empty for self-signed certificates and authorities.
    out.issuer_pem_ = std::move(issuer_pem);
    out.is_authority_ = authority;
    return out;
  }
};

std::expected<TestCertificate, std::string> TestCertificate::self_signed(const CertificateOptions& options) {
  return CertificateBuilder::build(options, false, nullptr, {});
}

std::expected<TestCertificate, std::string> TestCertificate::authority(std::string common_name, KeyType key_type) {
  CertificateOptions options;
  options.common_name = std::move(common_name);
  // The name lists are cleared so an authority carries no alternative names.
  options.dns_names.clear();
  options.ip_addresses.clear();
  options.key_type = key_type;
  return CertificateBuilder::build(options, true, nullptr, {});
}

std::expected<TestCertificate, std::string> TestCertificate::issue(const CertificateOptions& options) const {
  if (!is_authority_) return std::unexpected(std::string("certificate is not an authority"));
  // The authority's certificate and key are parsed again from PEM on every issue.
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem_.data(), static_cast<int>(cert_pem_.size())));
  BioPtr key_bio(BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return std::unexpected(openssl_error("authority PEM unreadable"));
  Issuer issuer{cert.get(), key.get()};
  return CertificateBuilder::build(options, false, &issuer, cert_pem_);
}

std::string TestCertificate::fingerprint_sha256() const { return sha256_hex(cert_der_.data(), cert_der_.size()); }

// Uppercase byte pairs joined by colons: "ab12" becomes "AB:12".
std::string TestCertificate::fingerprint_sha256_colons() const {
  std::string hex = fingerprint_sha256();
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

}  // namespace zelk::testing
