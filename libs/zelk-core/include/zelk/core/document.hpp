#pragma once
// Crash-safe text documents (the plugin store, the play queue, settings, crash
// markers).
//
// A save never rewrites the document in place: the new text goes to
// "<name>.tmp" in the same directory and is flushed, "<name>.bak" is refreshed
// from the current document (a hard link where the file system allows it,
// otherwise a flushed copy, so the backup is always a complete earlier
// version), the temporary file is renamed over the document and the directory
// is flushed. A crash at any moment leaves the old or the new document, never
// a torn one.
//
// A load checks the text with the caller's strict reader. A document that the
// reader refuses (or that is not UTF-8) is moved aside as
// "<name>.corrupt-YYYYMMDDHHMMSS" (UTC; "-1", "-2"... appended when that name
// is taken), only the newest copies are kept, and the backup is tried. A read
// error other than "does not exist" (a directory, FIFO or unreadable file in
// the document's place) is reported as an error, never as "no document", so a
// caller cannot mistake an unreadable document for a missing one and save an
// empty one over it; or, with `unreadable_infix`, the unreadable entry is moved
// aside under that name, kept as it is, and the backup is tried.
//
// The functions are blocking file operations, safe to call from any thread,
// but one document must be loaded and saved by one owner at a time (its
// lock or actor); the directory must belong to this user. An owner that keeps
// the document in memory across saves holds a `DocumentLock`, so that no
// other process loads and saves the same document meanwhile.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/core/datetime.hpp"

namespace zelk::core {

// The points of a save at which a test may stop it, as a kill would.
enum class SaveStep {
  TmpWritten,       // text written to the temporary file, not yet flushed
  TmpSynced,        // temporary file flushed and closed
  BackupRefreshed,  // backup refreshed; the rename comes next
  Renamed,          // document replaced; the directory is not yet flushed
};

// What to do with a document whose bytes are not UTF-8.
enum class InvalidUtf8 {
  Corrupt,    // like a document the reader refuses: moved aside, backup tried
  ReadError,  // like an unreadable file: an error, the file left in place
};

struct DocumentOptions {
  // Sibling names: the document's file name followed by these.
  std::string tmp_suffix = ".tmp";
  std::string backup_suffix = ".bak";  // empty: no backup is kept or tried
  // Empty: a refused document stays where it is (then keep write_back_restored
  // on, or the next save makes the refused document the backup).
  std::string corrupt_infix = ".corrupt-";
  // Names containing this count as moved-aside copies when pruning; empty means
  // the file name followed by corrupt_infix.
  std::string corrupt_match;
  std::size_t keep_corrupt = 3;
  mode_t mode = 0600;  // of a newly written document
  bool sync = true;    // flush files and the directory
  bool backup_when_missing = true;      // try the backup when the document is absent
  bool write_back_restored = true;      // a restored backup becomes the document at once
  InvalidUtf8 invalid_utf8 = InvalidUtf8::Corrupt;
  // Empty: a document or backup that exists but cannot be read is an error and
  // stays where it is. Otherwise it is moved aside as "<name><infix><stamp>"
  // (never pruned: nobody has seen what it holds) and the load goes on: after
  // an unreadable document the backup is tried, an unreadable backup counts as
  // refused. Only a failed move of the document is still an error.
  std::string unreadable_infix;
  // A backup the reader refuses is moved aside too, under the document's own
  // stamped name, so that the next save cannot overwrite it and both copies
  // stay for inspection.
  bool quarantine_refused_backup = false;
  // Clock for the stamp of moved-aside copies.
  std::function<UtcTime()> now = utc_now;
  // Tests only: return true to stop the save at that step, as a kill would.
  std::function<bool(SaveStep)> stop_at;
};

enum class SaveFailure {
  CreateTmp,
  WriteTmp,
  SyncTmp,
  Rename,
  Stopped,  // stop_at asked to stop
};

struct SaveError {
  SaveFailure failure;
  std::filesystem::path path;  // the file concerned
  std::string error;           // the operating system's text
  // "could not fsync /dir/name.tmp: Input/output error"
  [[nodiscard]] std::string message() const;
};

struct SaveReport {
  // The backup could not be refreshed; the save went on with the old backup.
  std::optional<std::string> backup_error;
};

// Writes `text` as the document at `path`. On failure the document on disk is
// unchanged (the temporary file may remain; the next save recreates it).
[[nodiscard]] std::expected<SaveReport, SaveError> save_document(const std::filesystem::path& path,
                                                                 std::string_view text,
                                                                 const DocumentOptions& options = {});

// The caller's strict reader: success, or the reason the text is refused.
using DocumentValidator = std::function<std::expected<void, std::string>(std::string_view text)>;

enum class LoadSource {
  None,    // no usable document: absent, or refused with no usable backup
  Main,    // the document itself
  Backup,  // the backup, after the document was refused or absent
};

struct LoadedDocument {
  LoadSource source = LoadSource::None;
  std::string text;  // the accepted text; empty for None
  // Why the document was refused (the reader's text or "invalid UTF-8 ...").
  std::optional<std::string> main_error;
  // Where the refused document was moved.
  std::optional<std::filesystem::path> quarantined_as;
  // The document could not be read (unreadable_infix): why, and where it went.
  std::optional<std::string> unreadable_error;
  std::optional<std::filesystem::path> unreadable_moved_as;
  // The move failed (the refused document was then deleted).
  std::optional<std::string> quarantine_error;
  // The backup exists but was refused (or could not be read, with unreadable_infix).
  std::optional<std::string> backup_error;
  // Where the refused backup was moved (quarantine_refused_backup, or
  // unreadable_infix for one that could not be read), or why that move failed
  // (the backup then stays where it is).
  std::optional<std::filesystem::path> backup_quarantined_as;
  std::optional<std::string> backup_quarantine_error;
  // A restored backup could not be written back as the document.
  std::optional<std::string> write_back_error;
};

struct LoadError {
  std::filesystem::path path;  // the file that could not be read
  std::string error;           // the operating system's text, or the UTF-8 fault
  // Set when the document was refused before its backup failed to read.
  std::optional<std::string> main_error;
  std::optional<std::filesystem::path> quarantined_as;
  // "cannot read /dir/name: Is a directory"
  [[nodiscard]] std::string message() const;
};

// Reads the document at `path`, removing a temporary file left by a crashed
// save (it is never trusted over the document).
[[nodiscard]] std::expected<LoadedDocument, LoadError> load_document(const std::filesystem::path& path,
                                                                     const DocumentValidator& validate,
                                                                     const DocumentOptions& options = {});

// An advisory lock (flock) on "<name><suffix>" beside a document, held until
// the object is destroyed or moved from. The lock file stays (removing it would
// let two processes lock two different files); it holds the holder's pid for
// the message of the process that finds it taken. Move-only; any thread.
class DocumentLock {
 public:
  DocumentLock() = default;  // holds nothing
  ~DocumentLock();
  DocumentLock(DocumentLock&& other) noexcept;
  DocumentLock& operator=(DocumentLock&& other) noexcept;
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  friend struct DocumentLockAccess;
  int fd_ = -1;
};

struct DocumentLockError {
  std::filesystem::path path;  // the lock file
  // Another open lock has it: another process, or another owner in this one.
  bool held_elsewhere = false;
  std::optional<long> holder_pid;  // as the holder wrote it, when readable
  std::string error;               // the operating system's text
};

// Takes the lock without waiting.
[[nodiscard]] std::expected<DocumentLock, DocumentLockError> lock_document(const std::filesystem::path& path,
                                                                           std::string_view suffix = ".lock");

}  // namespace zelk::core
