/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and turns them into lowercase hex.
 * Sha256 owns an EVP context through the private Ctx. update takes bytes in any number of pieces,
 * and finish returns the digest and restarts the context. The free functions wrap one-shot hashing
 * of strings, byte spans and whole files. File hashing streams the file in 64 KiB reads and
 * reports any failure as text.
 */
#include "zelk/core/sha256.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace zelk::core {

// Owns the EVP context for one Sha256 and frees it on destruction; the constructor leaves it set
// up for SHA-256.
struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Ctx() {
    // Allocation failure of a few bytes is not a state we can run on.
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
// Moves transfer the unique_ptr, so a moved-from Sha256 holds no context and must not be updated
// or finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// The digest covers the concatenation of all pieces passed since the last restart, whatever their
// sizes.
void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }
void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

// Returns the digest of every byte given since construction or the previous finish.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  // Setting the context up again at once lets the same object hash a new input after finish.
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

// Lowercase hex, two characters per byte, high nibble first: byte 0x3c gives b >> 4 = 3 and b & 15
// = 12, so "3c"; a 32-byte SHA-256 digest gives 64 characters.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return to_hex(h.finish());
}

// Returns the file's digest in hex, or a message naming the file and the step that failed.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file) {
  // Non-blocking open and a type check: a FIFO or a device would never end the read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot open {}: not a regular file", file.string()));
  }
  Sha256 h;
  std::array<char, 64 * 1024> buf;
  while (true) {
    // Reads in 64 KiB chunks until read returns 0 at end of file.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may change it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot read {}: {}", file.string(), std::strerror(err)));
    }
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return to_hex(h.finish());
}

}  // namespace zelk::core
