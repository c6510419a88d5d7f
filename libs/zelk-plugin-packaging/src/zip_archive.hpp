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

// Opens `file` as a seekable ZIP (central directory). The file is checked for
// readability first so an unreadable file and a non-ZIP give different
// failures.
[[nodiscard]] std::expected<ArchivePtr, OpenError> open_zip(const std::filesystem::path& file);

// libarchive's text for the last failure of `a`.
[[nodiscard]] std::string archive_error(archive* a);

// The entry's stored name (UTF-8 form when libarchive has one).
[[nodiscard]] std::string entry_name(archive_entry* entry);

// Whether a raw name denotes a directory entry.
[[nodiscard]] inline bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace zelk::plugin_packaging::detail
