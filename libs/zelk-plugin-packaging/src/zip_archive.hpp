#pragma once
// A libarchive reader over one ZIP file, owned by one thread.

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zelk::plugin_packaging::detail {

struct ArchiveCloser {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

enum class OpenFailure { open_file, read_zip };
struct OpenError {
  OpenFailure kind;
  std::string message;
};

// Whether open_zip reads the stored entry names itself before trusting the
// ZIP reader with them. libarchive hands names out as C strings, so a NUL
// stored in one (in the central directory or a local header) would cut it
// short unseen; such a package is refused whole. `trusted` is for reopening a
// file already checked in the same operation.
enum class EntryNames { check, trusted };

// Opens `file` as a seekable ZIP (central directory). The file is checked for
// readability first so an unreadable file and a non-ZIP give different
// failures; a path with a NUL byte fails as open_file, a stored name with one
// as read_zip ("entry name contains a NUL byte: {name}").
[[nodiscard]] std::expected<ArchivePtr, OpenError> open_zip(const std::filesystem::path& file,
                                                            EntryNames names = EntryNames::check);

// "Failed to open .zpk file: {}" or "Failed to read ZIP archive: {}".
[[nodiscard]] std::string open_failure_text(const OpenError& e);

// libarchive's text for the last failure of `a`.
[[nodiscard]] std::string archive_error(archive* a);

// The entry's stored name (UTF-8 form when libarchive has one).
[[nodiscard]] std::string entry_name(archive_entry* entry);

// Whether a raw name denotes a directory entry.
[[nodiscard]] inline bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace zelk::plugin_packaging::detail
