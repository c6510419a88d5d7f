#pragma once
// SHA-256 through OpenSSL's EVP interface, as lowercase hex text.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelk::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hashing for data that arrives in pieces (a download, a stream).
// One hasher belongs to one thread at a time; a moved-from hasher may only be
// assigned or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the hasher then starts afresh.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Reads the file in blocks; the error text names the file and the OS error.
[[nodiscard]] std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file);

// Lowercase hex of any bytes (two characters per byte).
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zelk::core
