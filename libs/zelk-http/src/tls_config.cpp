/*
 * Builds TlsConfig and applies it to OpenSSL objects. Root lists live in shared Roots objects that
 * own their X509 references. apply() sets the protocol floor and stores a heap shared_ptr to the
 * config in the context's ex_data, so the raw pointer handed to verify_by_rule lives as long as
 * the context. It then installs either a store of the roots or that verifier. prepare() sets SNI
 * and the expected name per connection. A refusal is recorded on the SSL and, for curl transfers,
 * in a HandshakeNote, and handshake_failure() reads it back.
 */
#include "zelk/http/tls_config.hpp"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

#include "tls_internal.hpp"
#include "web_pki_roots.hpp"

namespace zelk::http {

// The copy operations are deleted so that each reference is released exactly once, in the
// destructor.
struct TlsConfig::Roots {
  std::vector<X509*> certs;  // one reference each
  Roots() = default;
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    for (X509* cert : certs) X509_free(cert);
  }
};

namespace {

using Roots = TlsConfig::Roots;

// Only the earliest queued error is described, but the whole queue is cleared, so stale errors do
// not leak into a later message.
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

// Every certificate of `pem`, in order; none when one of them is unreadable.
std::shared_ptr<const Roots> parse_roots(std::string_view pem) {
  // Empty text reads no certificate and ends on "no start line", giving an empty Roots; callers
  // treat empty as failure.
  auto roots = std::make_shared<Roots>();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) roots->certs.push_back(cert);
  // The loop ends on "no start line" at the end of the text; anything else is a broken entry.
  const unsigned long last = ERR_peek_last_error();
  // A last error that is not "no start line" means an entry failed to parse, and the whole list is
  // refused.
  const bool clean_end = last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean_end) return nullptr;
  return roots;
}

std::shared_ptr<const Roots> built_in_roots() {
  // Each built-in entry must hold exactly one certificate. Any failure makes the list null, and
  // that null is cached, so later calls return it without parsing again.
  static const std::shared_ptr<const Roots> roots = [] {
    auto all = std::make_shared<Roots>();
    for (std::size_t i = 0; i < detail::kWebPkiRootsPemCount; ++i) {
      auto one = parse_roots(detail::kWebPkiRootsPem[i]);
      if (!one || one->certs.size() != 1) return std::shared_ptr<const Roots>();
      // The extra reference is needed because `one` releases its own reference when it goes out of
      // scope.
      X509_up_ref(one->certs.front());
      all->certs.push_back(one->certs.front());
    }
    return std::shared_ptr<const Roots>(std::move(all));
  }();
  return roots;
}

// ---- ex_data slots ----
// On an SSL_CTX: a heap share of the config (keeps the verifier's rule alive as long as the
// context) and, for curl transfers, a heap share of the transfer's note. On an SSL: the
// verifier's reason, a static text. Indexes are made once, on first use.

void free_config_share(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL calls this when the context is freed. It releases the heap share, which may be the
  // last share of the config.
  delete static_cast<std::shared_ptr<const TlsConfig>*>(ptr);
}

void free_note_share(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<detail::HandshakeNote>*>(ptr);
}

int config_index() {
  // A failed index is negative, and the static caches that too. replace_ctx_slot and
  // handshake_failure check for it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_config_share);
  return index;
}

int note_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_note_share);
  return index;
}

int reason_index() {
  // There is no free function, because this slot only ever holds a pointer to static text.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The new value is allocated first and the old one then deleted, so applying a config twice
// replaces the share instead of leaking it. If setting fails, the slot is cleared so the free
// callback cannot delete the old pointer again.
template <class T>
bool replace_ctx_slot(SSL_CTX* ctx, int index, T value) {
  if (index < 0) return false;
  auto* fresh = new T(std::move(value));
  delete static_cast<T*>(SSL_CTX_get_ex_data(ctx, index));
  if (SSL_CTX_set_ex_data(ctx, index, fresh) != 1) {
    delete fresh;
    SSL_CTX_set_ex_data(ctx, index, nullptr);
    return false;
  }
  return true;
}

void record_refusal(X509_STORE_CTX* store_ctx, const char* reason) {
  // The SSL is reached through the store context's ex_data. Without it, nothing is recorded.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return;
  SSL_set_ex_data(ssl, reason_index(), const_cast<char*>(reason));
  if (auto* note = static_cast<std::shared_ptr<detail::HandshakeNote>*>(
          SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), note_index()))) {
    (*note)->reason.store(reason);
  }
}

// Our verifier, in place of OpenSSL's chain validation (AcceptAny and PinSha256).
// Runs on the thread doing the handshake; `arg` is the config the context holds a share of.
int verify_by_rule(X509_STORE_CTX* store_ctx, void* arg) {
  // This pointer stays valid because apply() stored a share of the same config in the context's
  // slot.
  const auto* config = static_cast<const TlsConfig*>(arg);
  const auto* pinned = std::get_if<PinSha256>(&config->trust());
  // Under AcceptAny, any chain is accepted without being looked at.
  if (!pinned) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the DER itself. A missing leaf or a failed
  // encoding leaves matches false, so the certificate is refused.
  const int size = leaf ? i2d_X509(leaf, &der) : -1;
  bool matches = false;
  if (size > 0) {
    matches = pin_matches(pinned->pin,
                          cert_sha256_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size))));
    OPENSSL_free(der);
  }
  if (matches) return 1;
  // Setting this error makes the handshake fail as an application verification failure.
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  record_refusal(store_ctx, kPinMismatch.data());
  return 0;
}

// Only one matched outer pair is removed, so "[::1]" becomes "::1".
std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool is_ip_literal(const std::string& host) {
  // 16 bytes holds either an IPv4 or an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsConfig::TlsConfig(ServerTrust trust, std::shared_ptr<const Roots> roots)
    : trust_(std::move(trust)), roots_(std::move(roots)) {}

TlsConfig::~TlsConfig() = default;

std::expected<std::shared_ptr<const TlsConfig>, std::string> TlsConfig::build(ServerTrust trust) {
  std::shared_ptr<const Roots> roots;
  // Only WebPki holds roots; for the other rules root_count() is 0.
  if (std::holds_alternative<WebPki>(trust)) {
    roots = built_in_roots();
    if (!roots || roots->certs.empty()) return std::unexpected(std::string("built-in web-PKI roots are unreadable"));
  }
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(trust), std::move(roots)));
}

std::expected<std::shared_ptr<const TlsConfig>, std::string> TlsConfig::build_with_roots(ServerTrust trust,
                                                                                         std::string_view roots_pem) {
  // The PEM must yield at least one certificate even for rules that then discard it, so
  // build_with_roots(AcceptAny{}, "") fails.
  auto roots = parse_roots(roots_pem);
  if (!roots || roots->certs.empty()) return std::unexpected(std::string("no readable PEM certificate in the roots"));
  if (!std::holds_alternative<WebPki>(trust)) roots.reset();
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(trust), std::move(roots)));
}

std::size_t TlsConfig::root_count() const noexcept { return roots_ ? roots_->certs.size() : 0; }

std::expected<void, std::string> TlsConfig::apply(ssl_ctx_st* ctx) const {
  if (!ctx) return std::unexpected(std::string("no TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return std::unexpected(openssl_error("TLS 1.2 minimum refused"));
  // A renegotiation would run the verifier again, long after the transfer that made the connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // shared_from_this() needs the config to be owned by a shared_ptr, which both builders ensure.
  if (!replace_ctx_slot(ctx, config_index(), shared_from_this()))
    return std::unexpected(openssl_error("TLS context data refused"));

  if (std::holds_alternative<WebPki>(trust_)) {
    // A fresh store is made on each apply, so contexts never share one.
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected(openssl_error("certificate store"));
    for (X509* cert : roots_->certs) {
      if (X509_STORE_add_cert(store, cert) != 1) {
        X509_STORE_free(store);
        return std::unexpected(openssl_error("root certificate refused"));
      }
    }
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it now and drops whatever it had
    // Clearing the callback returns a context earlier set up under a pin or AcceptAny to OpenSSL's
    // chain validation.
    SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
  } else {
    SSL_CTX_set_cert_verify_callback(ctx, &verify_by_rule, const_cast<TlsConfig*>(this));
  }
  // With SSL_VERIFY_PEER, a failed verification aborts the client handshake instead of only being
  // recorded.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::expected<void, std::string> TlsConfig::prepare(ssl_st* ssl, std::string_view host) const {
  if (!ssl) return std::unexpected(std::string("no TLS connection"));
  const std::string name = unbracketed(host);
  // An IP literal gets no SNI. Under WebPki "[::1]" is checked as the address ::1, while
  // "example.org" is sent as SNI and checked as a host name.
  const bool address = is_ip_literal(name);
  if (!address && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return std::unexpected(openssl_error("server name refused"));
  if (std::holds_alternative<WebPki>(trust_)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard has to be a whole label, so "*.example.org" can match but "w*.example.org"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return std::unexpected(openssl_error("host to verify refused"));
  }
  return {};
}

std::string_view TlsConfig::handshake_failure(const ssl_st* ssl) noexcept {
  if (!ssl || reason_index() < 0) return {};
  const auto* reason = static_cast<const char*>(SSL_get_ex_data(ssl, reason_index()));
  // The slot holds static text, so the returned view stays valid. It is empty when verification
  // failed for another reason or no index could be made.
  return reason ? std::string_view(reason) : std::string_view{};
}

std::size_t web_pki_root_count() {
  auto roots = built_in_roots();
  return roots ? roots->certs.size() : 0;
}

namespace detail {

// The note share is stored after the config share, so the verifier's refusal reaches the
// transfer's note as well as the SSL.
std::expected<void, std::string> apply_with_note(const TlsConfig& config, ssl_ctx_st* ctx,
                                                 std::shared_ptr<HandshakeNote> note) {
  if (auto applied = config.apply(ctx); !applied) return applied;
  if (!replace_ctx_slot(ctx, note_index(), std::move(note)))
    return std::unexpected(openssl_error("TLS context data refused"));
  return {};
}

}  // namespace detail

}  // namespace zelk::http
