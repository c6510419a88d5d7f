#pragma once
// Compressed entries for the test ZIP writer: Deflate (zlib), BZip2 (libbz2),
// LZMA and XZ (liblzma), Zstandard (libzstd), and PPMd through the 7-Zip
// command (`7zz`, Debian package 7zip), since no Debian library writes PPMd.
// Header-only; link zlib, bz2, lzma and zstd.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zip_writer.hpp"

namespace zelk::plugin_packaging::testing {

namespace detail {

inline std::expected<std::string, std::string> deflate_raw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::unexpected(std::string("deflateInit2"));
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) return std::unexpected(std::string("deflate"));
  return out;
}

inline std::expected<std::string, std::string> bzip2(std::string_view data) {
  auto size = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
    return std::unexpected(std::string("bzip2"));
  out.resize(size);
  return out;
}

// ZIP's LZMA form: LZMA SDK version (2 bytes), properties size (2 bytes), the
// 5 property bytes, then the raw LZMA1 stream with its end marker.
inline std::expected<std::string, std::string> lzma_zip(std::string_view data) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6)) return std::unexpected(std::string("lzma preset"));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint32_t props_size = 0;
  if (lzma_properties_size(&props_size, &filters[0]) != LZMA_OK || props_size != 5)
    return std::unexpected(std::string("lzma props size"));
  std::string out = {'\x09', '\x14', '\x05', '\x00'};
  std::uint8_t props[5];
  if (lzma_properties_encode(&filters[0], props) != LZMA_OK) return std::unexpected(std::string("lzma props"));
  out.append(reinterpret_cast<const char*>(props), 5);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) return std::unexpected(std::string("lzma encoder"));
  std::string body(data.size() + data.size() / 2 + 1024, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(body.data());
  s.avail_out = body.size();
  const lzma_ret r = lzma_code(&s, LZMA_FINISH);
  body.resize(s.total_out);
  lzma_end(&s);
  if (r != LZMA_STREAM_END) return std::unexpected(std::string("lzma encode"));
  return out + body;
}

inline std::expected<std::string, std::string> xz(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    return std::unexpected(std::string("xz"));
  out.resize(pos);
  return out;
}

inline std::expected<std::string, std::string> zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

inline std::expected<std::string, std::string> read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::unexpected("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The payload, flags and method of the first entry of a ZIP made by 7-Zip.
inline std::expected<RawEntry, std::string> first_entry_of(std::string_view zip) {
  auto get16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  auto get32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(get16(at)) | static_cast<std::uint32_t>(get16(at + 2)) << 16;
  };
  std::size_t eocd = zip.size() - 22;
  while (get32(eocd) != 0x06054b50) {
    if (eocd == 0) return std::unexpected(std::string("no end of central directory"));
    --eocd;
  }
  const std::size_t cd = get32(eocd + 16);
  RawEntry e;
  e.flags = static_cast<std::uint16_t>(get16(cd + 8) & ~0x0808);  // no data descriptor in our copy
  e.method = static_cast<Method>(get16(cd + 10));
  e.crc = get32(cd + 16);
  const std::uint32_t csize = get32(cd + 20);
  e.uncompressed_size = get32(cd + 24);
  const std::size_t local = get32(cd + 42);
  const std::size_t data_at = local + 30 + get16(local + 26) + get16(local + 28);
  e.payload = std::string(zip.substr(data_at, csize));
  return e;
}

inline std::expected<std::string, std::string> ppmd_via_7zip(std::string_view data, std::uint16_t& flags,
                                                              Method& method) {
  char tmpl[] = "/tmp/zelk-ppmd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::unexpected(std::string("mkdtemp"));
  const std::filesystem::path dir(tmpl);
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  if (auto w = write_file(dir / "in.bin", data); !w) {
    cleanup();
    return std::unexpected(w.error());
  }
  const std::string cmd = "7zz a -tzip -mm=PPMd -mx=9 -bso0 -bsp0 '" + (dir / "out.zip").string() + "' '" +
                          (dir / "in.bin").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    cleanup();
    return std::unexpected(std::string("7zz failed (Debian package 7zip)"));
  }
  auto zip = read_all(dir / "out.zip");
  cleanup();
  if (!zip) return std::unexpected(zip.error());
  auto e = first_entry_of(*zip);
  if (!e) return std::unexpected(e.error());
  flags = e->flags;
  method = e->method;
  return std::move(e->payload);
}

}  // namespace detail

// An entry holding `data` compressed with `method`. Deflate64 has no writer
// here: its entry carries Deflate data under method 9, which a reader without
// Deflate64 refuses before it decodes anything. PPMd comes from 7-Zip, which
// picks its own flags; the method is checked so a silent fallback to
// storing cannot pass for PPMd.
inline std::expected<RawEntry, std::string> compressed(std::string name, std::string_view data, Method method) {
  RawEntry e;
  e.name = std::move(name);
  e.method = method;
  e.crc = crc32(data);
  e.uncompressed_size = data.size();
  std::expected<std::string, std::string> payload;
  switch (method) {
    case Method::stored: payload = std::string(data); break;
    case Method::deflate:
    case Method::deflate64: payload = detail::deflate_raw(data); break;
    case Method::bzip2: payload = detail::bzip2(data); break;
    case Method::lzma:
      payload = detail::lzma_zip(data);
      e.flags = 0x0002;  // the stream ends with an end marker
      break;
    case Method::xz: payload = detail::xz(data); break;
    case Method::zstd: payload = detail::zstd(data); break;
    case Method::ppmd: {
      Method made = Method::stored;
      payload = detail::ppmd_via_7zip(data, e.flags, made);
      if (payload && made != Method::ppmd) return std::unexpected(std::string("7-Zip did not use PPMd"));
      break;
    }
  }
  if (!payload) return std::unexpected(payload.error());
  e.payload = std::move(*payload);
  return e;
}

}  // namespace zelk::plugin_packaging::testing
