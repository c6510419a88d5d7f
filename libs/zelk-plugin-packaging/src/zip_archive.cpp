#include "zip_archive.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::plugin_packaging::detail {

std::expected<ArchivePtr, OpenError> open_zip(const std::filesystem::path& file) {
  // Non-blocking, so probing a FIFO cannot wait for a writer; only a regular file is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(OpenError{OpenFailure::open_file, std::strerror(errno)});
  struct stat st{};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (stated && S_ISDIR(st.st_mode)) return std::unexpected(OpenError{OpenFailure::open_file, std::strerror(EISDIR)});
  if (!stated || !S_ISREG(st.st_mode)) return std::unexpected(OpenError{OpenFailure::open_file, "not a regular file"});

  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(OpenError{OpenFailure::read_zip, "out of memory"});
  // Only the seeking reader: it trusts the central directory, as a ZIP reader
  // should, rather than scanning local headers.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 65536) != ARCHIVE_OK)
    return std::unexpected(OpenError{OpenFailure::read_zip, archive_error(a.get())});
  return a;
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
