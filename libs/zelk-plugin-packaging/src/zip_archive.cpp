#include "zip_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zelk/core/try.hpp"
#include "zelk/os/files.hpp"

namespace zelk::plugin_packaging::detail {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
// Read whole into memory; millions of entries fit in far less.
constexpr std::uint64_t kMaxCentralDirectoryBytes = 256u << 20;

std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}
std::uint16_t le16(std::string_view b, std::size_t at) { return static_cast<std::uint16_t>(le(b, at, 2)); }
std::uint32_t le32(std::string_view b, std::size_t at) { return static_cast<std::uint32_t>(le(b, at, 4)); }
std::uint64_t le64(std::string_view b, std::size_t at) { return le(b, at, 8); }

// `n` bytes at `offset`, fewer only at the end of the file.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::expected<void, std::string> refuse_nul(std::string_view name) {
  if (name.find('\0') == std::string_view::npos) return {};
  return std::unexpected(fmt::format("entry name contains a NUL byte: {:?}", name));
}

// The local header offset of the central directory record at `at`: the
// 32-bit field, or its ZIP64 extra field when the 32-bit one is saturated.
std::uint64_t local_header_offset(std::string_view cd, std::size_t at) {
  std::uint64_t offset = le32(cd, at + 42);
  if (offset != 0xFFFFFFFFu) return offset;
  const std::size_t name_len = le16(cd, at + 28);
  std::size_t extra = at + 46 + name_len;
  const std::size_t extra_end = extra + le16(cd, at + 30);
  while (extra + 4 <= extra_end) {
    const std::uint16_t id = le16(cd, extra);
    const std::size_t size = le16(cd, extra + 2);
    if (id == 0x0001) {
      // Present in this order, each only when its 32-bit field is saturated.
      std::size_t field = extra + 4;
      if (le32(cd, at + 24) == 0xFFFFFFFFu) field += 8;
      if (le32(cd, at + 20) == 0xFFFFFFFFu) field += 8;
      if (field + 8 <= extra + 4 + size && field + 8 <= extra_end) return le64(cd, field);
      return offset;
    }
    extra += 4 + size;
  }
  return offset;
}

// Reads every stored entry name of the ZIP in `fd` (size `size`) from the
// central directory and from each entry's local header, which is the one
// libarchive reports, and refuses a NUL in any of them.
std::expected<void, std::string> check_stored_names(int fd, std::uint64_t size) {
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 0xFFFF));
  ZELK_TRY(const std::string tail, read_at(fd, size - tail_len, tail_len));
  // The last end record whose comment reaches the end of the file exactly, else the last one at all.
  std::optional<std::size_t> end;
  for (std::size_t p = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; p-- > 0;) {
    if (le32(tail, p) != kEndOfCentralDirectory) continue;
    const std::size_t reach = p + 22 + le16(tail, p + 20);
    if (reach == tail.size()) {
      end = p;
      break;
    }
    if (!end && reach <= tail.size()) end = p;
  }
  if (!end) return std::unexpected(std::string("no end of central directory"));
  std::uint64_t cd_end = size - tail.size() + *end;
  std::uint64_t cd_size = le32(tail, *end + 12);
  std::uint64_t cd_offset = le32(tail, *end + 16);
  if (*end >= 20 && le32(tail, *end - 20) == kZip64Locator) {
    const std::uint64_t at = le64(tail, *end - 20 + 8);
    ZELK_TRY(const std::string record, read_at(fd, at, 56));
    if (record.size() < 56 || le32(record, 0) != kZip64End)
      return std::unexpected(std::string("bad ZIP64 end of central directory"));
    cd_end = at;
    cd_size = le64(record, 40);
    cd_offset = le64(record, 48);
  }
  if (cd_size > cd_end || cd_offset > cd_end - cd_size)
    return std::unexpected(std::string("central directory out of bounds"));
  if (cd_size > kMaxCentralDirectoryBytes) return std::unexpected(std::string("central directory too large"));
  // Bytes prepended to the archive shift every recorded offset alike.
  const std::uint64_t shift = cd_end - cd_size - cd_offset;
  ZELK_TRY(const std::string cd, read_at(fd, cd_offset + shift, static_cast<std::size_t>(cd_size)));

  std::size_t at = 0;
  while (at + 46 <= cd.size() && le32(cd, at) == kCentralHeader) {
    const std::size_t name_len = le16(cd, at + 28);
    const std::size_t record_len = 46 + name_len + le16(cd, at + 30) + le16(cd, at + 32);
    if (at + record_len > cd.size()) return std::unexpected(std::string("truncated central directory"));
    ZELK_TRY_VOID(refuse_nul(std::string_view(cd).substr(at + 46, name_len)));
    const std::uint64_t local = local_header_offset(cd, at) + shift;
    ZELK_TRY(const std::string header, read_at(fd, local, 30));
    // A local header that cannot be read is the ZIP reader's to report.
    if (header.size() == 30 && le32(header, 0) == kLocalHeader) {
      ZELK_TRY(const std::string name, read_at(fd, local + 30, le16(header, 26)));
      ZELK_TRY_VOID(refuse_nul(name));
    }
    at += record_len;
  }
  return {};
}

}  // namespace

std::expected<ArchivePtr, OpenError> open_zip(const std::filesystem::path& file, EntryNames names) {
  if (auto clean = os::refuse_nul_in_path(file.native()); !clean)
    return std::unexpected(OpenError{OpenFailure::open_file, std::move(clean.error())});
  // Non-blocking, so probing a FIFO cannot wait for a writer; only a regular file is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(OpenError{OpenFailure::open_file, std::strerror(errno)});
  struct stat st{};
  const bool stated = ::fstat(fd, &st) == 0;
  std::expected<void, OpenError> usable;
  if (stated && S_ISDIR(st.st_mode)) {
    usable = std::unexpected(OpenError{OpenFailure::open_file, std::strerror(EISDIR)});
  } else if (!stated || !S_ISREG(st.st_mode)) {
    usable = std::unexpected(OpenError{OpenFailure::open_file, "not a regular file"});
  } else if (names == EntryNames::check) {
    if (auto checked = check_stored_names(fd, static_cast<std::uint64_t>(st.st_size)); !checked)
      usable = std::unexpected(OpenError{OpenFailure::read_zip, std::move(checked.error())});
  }
  ::close(fd);
  if (!usable) return std::unexpected(std::move(usable.error()));

  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(OpenError{OpenFailure::read_zip, "out of memory"});
  // Only the seeking reader: it trusts the central directory, as a ZIP reader
  // should, rather than scanning local headers.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 65536) != ARCHIVE_OK)
    return std::unexpected(OpenError{OpenFailure::read_zip, archive_error(a.get())});
  return a;
}

std::string open_failure_text(const OpenError& e) {
  return e.kind == OpenFailure::open_file ? fmt::format("Failed to open .zpk file: {}", e.message)
                                          : fmt::format("Failed to read ZIP archive: {}", e.message);
}

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

}  // namespace zelk::plugin_packaging::detail
