#pragma once
// A small ZIP writer for building packages at test time.
//
// It writes entries whose bytes are already in their final (compressed) form,
// so tests can put any method in an archive, including methods our reader
// refuses and entries no well-behaved tool would write (escaping names,
// symbolic links, bad checksums). Stored entries need nothing else; the
// compressors live in compressors.hpp. Header-only; one writer per thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::plugin_packaging::testing {

// ZIP method numbers.
enum class Method : std::uint16_t {
  stored = 0,
  deflate = 8,
  deflate64 = 9,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
  ppmd = 98,
};

inline std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// One entry as it goes into the archive.
struct RawEntry {
  std::string name;
  Method method = Method::stored;
  std::string payload;            // the bytes after the local header, as stored
  std::uint32_t crc = 0;          // of the uncompressed data
  std::uint64_t uncompressed_size = 0;
  std::uint16_t flags = 0;        // general-purpose bits (UTF-8 is always added)
  std::uint32_t unix_mode = 0100644;  // S_IFLNK|0777 makes a symbolic link
};

// A stored entry holding `data` (a directory when `name` ends in '/').
inline RawEntry stored(std::string name, std::string_view data) {
  RawEntry e;
  e.name = std::move(name);
  e.payload = std::string(data);
  e.crc = crc32(data);
  e.uncompressed_size = data.size();
  if (!e.name.empty() && e.name.back() == '/') e.unix_mode = 040755;
  return e;
}

// A symbolic link entry named `name` pointing at `target`.
inline RawEntry symlink_entry(std::string name, std::string_view target) {
  RawEntry e = stored(std::move(name), target);
  e.unix_mode = 0120777;
  return e;
}

namespace detail {
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
}  // namespace detail

// The archive's bytes.
inline std::string zip_bytes(const std::vector<RawEntry>& entries) {
  using detail::put16;
  using detail::put32;
  std::string out;
  std::string central;
  constexpr std::uint16_t kDosTime = 0, kDosDate = (2024 - 1980) << 9 | 1 << 5 | 1;
  for (const RawEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t flags = e.flags | 0x0800;
    const std::uint16_t needed = e.method == Method::stored || e.method == Method::deflate ? 20 : 63;
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(e.method));
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, e.crc);
    put32(out, static_cast<std::uint32_t>(e.payload.size()));
    put32(out, static_cast<std::uint32_t>(e.uncompressed_size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.payload;

    put32(central, 0x02014b50);
    put16(central, 0x031E);  // made by Unix, so the external attributes carry a mode
    put16(central, needed);
    put16(central, flags);
    put16(central, static_cast<std::uint16_t>(e.method));
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, e.crc);
    put32(central, static_cast<std::uint32_t>(e.payload.size()));
    put32(central, static_cast<std::uint32_t>(e.uncompressed_size));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

inline std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return std::unexpected("cannot create " + path.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) return std::unexpected("cannot write " + path.string());
  return {};
}

inline std::expected<void, std::string> write_zip(const std::filesystem::path& path,
                                                  const std::vector<RawEntry>& entries) {
  return write_file(path, zip_bytes(entries));
}

// A ZIP64 package of one stored entry of `size` bytes that are a hole in the
// file: gigabytes to read and hash, next to no disk used. Its CRC is left 0,
// so a reader that gets to the end of the entry fails there.
inline std::expected<void, std::string> write_sparse_zip64(const std::filesystem::path& path, std::string_view name,
                                                           std::uint64_t size) {
  using detail::put16;
  using detail::put32;
  const auto put64 = [](std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
  };
  const auto sizes_extra = [&](std::string& out) {
    put16(out, 0x0001);
    put16(out, 16);
    put64(out, size);  // uncompressed, then compressed
    put64(out, size);
  };
  // From "version needed" to the extra field's length, alike in both headers.
  const auto header_fields = [&](std::string& out) {
    constexpr std::uint16_t kDosDate = (2024 - 1980) << 9 | 1 << 5 | 1;
    for (std::uint32_t v : {45u, 0x0800u, 0u, 0u, std::uint32_t{kDosDate}}) put16(out, v);
    for (std::uint32_t v : {0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) put32(out, v);  // CRC, both sizes in the extra
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 20);
  };
  std::string local;
  put32(local, 0x04034b50);
  header_fields(local);
  local += name;
  sizes_extra(local);

  std::string central;
  put32(central, 0x02014b50);
  put16(central, 0x031E);
  header_fields(central);
  for (std::uint32_t v : {0u, 0u, 0u}) put16(central, v);  // comment, disk, internal attributes
  put32(central, 0100644u << 16);
  put32(central, 0);  // the local header's offset
  central += name;
  sizes_extra(central);

  const std::uint64_t cd_offset = local.size() + size;
  const std::uint64_t end64_offset = cd_offset + central.size();
  std::string tail = central;
  put32(tail, 0x06064b50);
  put64(tail, 44);
  put16(tail, 45);
  put16(tail, 45);
  put32(tail, 0);
  put32(tail, 0);
  put64(tail, 1);
  put64(tail, 1);
  put64(tail, central.size());
  put64(tail, cd_offset);
  put32(tail, 0x07064b50);
  put32(tail, 0);
  put64(tail, end64_offset);
  put32(tail, 1);
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 1);
  put16(tail, 1);
  put32(tail, 0xFFFFFFFFu);
  put32(tail, 0xFFFFFFFFu);
  put16(tail, 0);

  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(local.data(), static_cast<std::streamsize>(local.size()));
  f.seekp(static_cast<std::streamoff>(cd_offset));  // past the end: the gap stays a hole
  f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!f) return std::unexpected("cannot write " + path.string());
  return {};
}

// Entry names and methods as the central directory lists them.
inline std::expected<std::vector<std::pair<std::string, std::uint16_t>>, std::string> central_directory(
    std::string_view zip) {
  auto get16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) |
                                      static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  auto get32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(get16(at)) | static_cast<std::uint32_t>(get16(at + 2)) << 16;
  };
  if (zip.size() < 22) return std::unexpected(std::string("too short for a ZIP"));
  std::size_t eocd = zip.size() - 22;
  while (get32(eocd) != 0x06054b50) {
    if (eocd == 0) return std::unexpected(std::string("no end of central directory"));
    --eocd;
  }
  std::size_t at = get32(eocd + 16);
  const std::uint16_t count = get16(eocd + 10);
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || get32(at) != 0x02014b50) return std::unexpected(std::string("bad central header"));
    const std::uint16_t name_len = get16(at + 28);
    out.emplace_back(std::string(zip.substr(at + 46, name_len)), get16(at + 10));
    at += 46 + name_len + get16(at + 30) + get16(at + 32);
  }
  return out;
}

}  // namespace zelk::plugin_packaging::testing
