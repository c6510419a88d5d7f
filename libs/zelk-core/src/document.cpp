/*
 * Stores one text document on disk and replaces it only by rename, then reads it back with
 * fallbacks. A save writes and flushes a temporary sibling, refreshes a backup sibling from the
 * current document, then renames the temporary over the document. A load checks UTF-8 and a
 * caller's validator, moves refused or unreadable files aside under stamped names, prunes old
 * refused copies, and falls back to the backup, optionally writing it back. lock_document takes an
 * advisory flock on a lock sibling and records the holder's pid; every sibling is named by
 * appending a suffix from DocumentOptions to the document's file name.
 */
#include "zelk/core/document.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk/core/debug_list.hpp"

namespace zelk::core {
namespace fs = std::filesystem;
namespace {

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// "doc.json" with suffix ".tmp" gives "doc.json.tmp" in the same directory, so a later rename
// stays within one file system.
fs::path sibling(const fs::path& path, std::string_view suffix) {
  return path.parent_path() / (path.filename().string() + std::string(suffix));
}

// A bare file name has no parent; "." points directory listing and fsync at the working directory
// instead.
fs::path directory_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Owns one descriptor and closes it on destruction, with -1 meaning none. Copying is deleted, so
// the descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // 0 or the errno of close().
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Reset before returning, so the destructor does not close again even when close failed.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Not an errno: the path names something other than a regular file or a directory.
constexpr int kNotRegularFile = -1;

std::string read_error_text(int err) {
  return err == kNotRegularFile ? std::string("not a regular file") : os_text(err);
}

// The whole file, or the errno (or kNotRegularFile) that stopped the read.
std::expected<std::string, int> read_all(const fs::path& path) {
  // O_NONBLOCK so that a FIFO in the document's place cannot stall the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // A directory reports EISDIR just as a failed open would, while FIFOs, sockets and devices get
  // kNotRegularFile.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  std::string text;
  char buf[64 * 1024];
  // Reads until read returns 0. An interrupted read is retried; any other failure discards what
  // was read so far.
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// 0 or errno.
int write_all(int fd, std::string_view text) {
  // write may take only part of the text, so the loop resumes after the bytes written and retries
  // on EINTR.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Offset of the first byte that is not part of well-formed UTF-8, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string utf8_fault(std::size_t at) { return fmt::format("stream did not contain valid UTF-8 (byte {})", at); }

void sync_directory(const fs::path& dir) {
  // Not every file system lets a directory be opened or flushed; the rename
  // is still atomic there, only its durability is the system's.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

// Supplies the names used in the Stopped message; the fallback covers a value outside the
// enumerators.
std::string_view step_name(SaveStep step) {
  switch (step) {
    case SaveStep::TmpWritten: return "tmp-written";
    case SaveStep::TmpSynced: return "tmp-synced";
    case SaveStep::BackupRefreshed: return "backup-refreshed";
    case SaveStep::Renamed: return "renamed";
  }
  return "?";
}

// Makes `bak` a complete copy of `main`: a hard link to the current file
// (which the coming rename leaves untouched), or a flushed copy where the file
// system has no hard links. Returns the failure text.
std::optional<std::string> refresh_backup(const fs::path& main, const fs::path& bak, const DocumentOptions& options) {
  // link() refuses an existing target, so any old backup is removed first; a backup that does not
  // exist is not an error.
  if (::unlink(bak.c_str()) != 0 && errno != ENOENT)
    return fmt::format("cannot remove {}: {}", bak.string(), os_text(errno));
  if (::link(main.c_str(), bak.c_str()) == 0) return std::nullopt;
  const int link_err = errno;
  // These errors mean the file system will not make this hard link, so the code falls back to
  // copying. Any other error is reported.
  if (link_err != EPERM && link_err != EXDEV && link_err != EMLINK && link_err != EOPNOTSUPP && link_err != ENOSYS)
    return fmt::format("cannot link {} to {}: {}", main.string(), bak.string(), os_text(link_err));

  auto text = read_all(main);
  if (!text) return fmt::format("cannot read {}: {}", main.string(), read_error_text(text.error()));
  // O_NOFOLLOW refuses a symbolic link at the backup name, and O_TRUNC discards any earlier
  // partial copy.
  Fd fd(::open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode));
  if (!fd.ok()) return fmt::format("cannot create {}: {}", bak.string(), os_text(errno));
  if (const int err = write_all(fd.get(), *text); err != 0)
    return fmt::format("cannot write {}: {}", bak.string(), os_text(err));
  if (options.sync) ::fsync(fd.get());
  // An error from close counts as a failed write.
  if (const int err = fd.close(); err != 0) return fmt::format("cannot write {}: {}", bak.string(), os_text(err));
  return std::nullopt;
}

// Performs the steps in a fixed order. The temporary is complete, and flushed when sync is set,
// before the document is touched, and the backup is refreshed from the old document before the
// rename replaces it. If stop_at is set, it is asked after each step and can end the save with a
// Stopped error, leaving the files as they stand at that point. may_refresh_backup is false when
// the current document must not become the backup.
std::expected<SaveReport, SaveError> save(const fs::path& path, std::string_view text, const DocumentOptions& options,
                                          bool may_refresh_backup) {
  const auto tmp = sibling(path, options.tmp_suffix);
  const auto stop = [&](SaveStep step) { return options.stop_at && options.stop_at(step); };
  const auto stopped = [&](SaveStep step) {
    return std::unexpected(SaveError{SaveFailure::Stopped, path, fmt::format("stopped at {}", step_name(step))});
  };
  {
    // Scoped so the descriptor is closed before the rename.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode));
    if (!fd.ok()) return std::unexpected(SaveError{SaveFailure::CreateTmp, tmp, os_text(errno)});
    // A leftover temporary file keeps its old mode through O_CREAT.
    ::fchmod(fd.get(), options.mode);
    if (const int err = write_all(fd.get(), text); err != 0)
      return std::unexpected(SaveError{SaveFailure::WriteTmp, tmp, os_text(err)});
    if (stop(SaveStep::TmpWritten)) return stopped(SaveStep::TmpWritten);
    if (options.sync && ::fsync(fd.get()) != 0)
      return std::unexpected(SaveError{SaveFailure::SyncTmp, tmp, os_text(errno)});
    // A close error is reported as SyncTmp, like a failed fsync.
    if (const int err = fd.close(); err != 0) return std::unexpected(SaveError{SaveFailure::SyncTmp, tmp, os_text(err)});
  }
  if (stop(SaveStep::TmpSynced)) return stopped(SaveStep::TmpSynced);

  SaveReport report;
  // lstat does not follow links, so only a regular file at path is copied to the backup. A backup
  // failure goes into the report and does not stop the save.
  if (may_refresh_backup && !options.backup_suffix.empty()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      report.backup_error = refresh_backup(path, sibling(path, options.backup_suffix), options);
  }
  if (stop(SaveStep::BackupRefreshed)) return stopped(SaveStep::BackupRefreshed);

  // rename replaces path in one step, so a reader opening it sees either the old text or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(SaveError{SaveFailure::Rename, path, os_text(errno)});
  if (stop(SaveStep::Renamed)) return stopped(SaveStep::Renamed);
  // Flushes the directory so the rename itself is on disk.
  if (options.sync) sync_directory(directory_of(path));
  return report;
}

// Moves `source` to a free name stamped after the document `path`; returns the
// new name or the errno.
std::expected<fs::path, int> move_aside(const fs::path& source, const fs::path& path, std::string_view infix,
                                        const DocumentOptions& options) {
  // For the document "doc.json" and infix ".bad-", the base is "doc.json.bad-" followed by
  // format_stamp's fourteen digits. Names already taken get "-1", "-2" and so on, up to "-999".
  const auto base = sibling(path, std::string(infix) + format_stamp(options.now())).string();
  for (int n = 0; n < 1000; ++n) {
    const fs::path target = n == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    // RENAME_NOREPLACE fails with EEXIST rather than replace a taken name, and EEXIST moves on to
    // the next number.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EINVAL) {
      // No RENAME_NOREPLACE on this file system: check, then rename.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(source.c_str(), target.c_str()) == 0) return target;
      return std::unexpected(errno);
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  // All 1000 candidate names were taken.
  return std::unexpected(EEXIST);
}

// Keeps the options.keep_corrupt newest entries in the document's directory whose names contain
// the match text, and unlinks the rest. The match defaults to the document's file name plus
// corrupt_infix, which is the name move_aside builds for refused files. A directory that cannot be
// listed, or an entry that cannot be stat'ed, leaves files in place.
void prune_corrupt(const fs::path& path, const DocumentOptions& options) {
  const auto match =
      options.corrupt_match.empty() ? path.filename().string() + options.corrupt_infix : options.corrupt_match;
  struct Candidate {
    fs::path path;
    std::string name;
    timespec mtime;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator it(directory_of(path), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (name.find(match) == std::string::npos) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    found.push_back({it->path(), name, st.st_mtim});
  }
  // Newest first; equal times fall back to the name, whose stamp orders them.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name > b.name;
  });
  // When keep_corrupt is at least the number found, nothing is removed; unlink failures are
  // ignored.
  for (std::size_t i = options.keep_corrupt; i < found.size(); ++i) ::unlink(found[i].path.c_str());
}

// The text if the reader accepts it, else the reason it is refused.
std::expected<std::string, std::string> accept(std::string text, const DocumentValidator& validate) {
  // UTF-8 is checked first, so the validator only ever sees well-formed text.
  if (const auto at = invalid_utf8_at(text)) return std::unexpected(utf8_fault(*at));
  if (auto ok = validate(text); !ok) return std::unexpected(std::move(ok).error());
  return text;
}

}  // namespace

std::string SaveError::message() const {
  switch (failure) {
    case SaveFailure::CreateTmp: return fmt::format("could not create {}: {}", path.string(), error);
    case SaveFailure::WriteTmp: return fmt::format("could not write {}: {}", path.string(), error);
    case SaveFailure::SyncTmp: return fmt::format("could not fsync {}: {}", path.string(), error);
    case SaveFailure::Rename: return fmt::format("could not replace {}: {}", path.string(), error);
    case SaveFailure::Stopped: return fmt::format("save of {} {}", path.string(), error);
  }
  return error;
}

std::string LoadError::message() const { return fmt::format("cannot read {}: {}", path.string(), error); }

std::expected<SaveReport, SaveError> save_document(const fs::path& path, std::string_view text,
                                                   const DocumentOptions& options) {
  return save(path, text, options, true);
}

// The main document is read first, and if accept takes it, it is returned at once. A refused main
// document is moved aside when corrupt_infix is set, or deleted if that move fails. A read failure
// other than ENOENT either ends the load or moves the file aside. Either way the backup is tried
// next; a missing main document goes to the backup only with backup_when_missing. A missing backup
// returns what is known so far, with no text.
std::expected<LoadedDocument, LoadError> load_document(const fs::path& path, const DocumentValidator& validate,
                                                       const DocumentOptions& options) {
  // A temporary file is only ever a save that did not finish.
  ::unlink(sibling(path, options.tmp_suffix).c_str());

  LoadedDocument out;
  auto main = read_all(path);
  if (main) {
    // Under the ReadError policy, bad UTF-8 ends the load here; otherwise accept refuses it below
    // like any other invalid text, and it is quarantined.
    if (const auto at = invalid_utf8_at(*main); at && options.invalid_utf8 == InvalidUtf8::ReadError)
      return std::unexpected(LoadError{path, utf8_fault(*at), std::nullopt, std::nullopt});
    auto accepted = accept(std::move(*main), validate);
    if (accepted) {
      out.source = LoadSource::Main;
      out.text = std::move(*accepted);
      return out;
    }
    out.main_error = std::move(accepted).error();
    if (!options.corrupt_infix.empty()) {
      if (auto moved = move_aside(path, path, options.corrupt_infix, options)) {
        out.quarantined_as = std::move(*moved);
        prune_corrupt(path, options);
      } else {
        // If it cannot be moved aside, the refused document is removed and the move failure is
        // kept in quarantine_error.
        out.quarantine_error = os_text(moved.error());
        ::unlink(path.c_str());
      }
    }
  } else if (main.error() != ENOENT) {
    const auto error = read_error_text(main.error());
    // Without an unreadable infix, an unreadable document is a hard error.
    if (options.unreadable_infix.empty()) return std::unexpected(LoadError{path, error, std::nullopt, std::nullopt});
    // Out of the way of the next save, whatever it holds, and never pruned.
    auto moved = move_aside(path, path, options.unreadable_infix, options);
    if (!moved)
      return std::unexpected(LoadError{path, fmt::format("{} (and it could not be moved aside: {})", error,
                                                         os_text(moved.error())),
                                       std::nullopt, std::nullopt});
    out.unreadable_error = error;
    out.unreadable_moved_as = std::move(*moved);
  } else if (!options.backup_when_missing) {
    return out;
  }

  if (options.backup_suffix.empty()) return out;
  const auto bak_path = sibling(path, options.backup_suffix);
  auto bak = read_all(bak_path);
  // With no backup, out describes only what happened to the main document.
  if (!bak && bak.error() == ENOENT) return out;
  // With no unreadable infix, an unreadable backup is a hard error that still carries the main
  // document's outcome.
  if (!bak && options.unreadable_infix.empty())
    return std::unexpected(LoadError{bak_path, read_error_text(bak.error()), out.main_error, out.quarantined_as});
  if (!bak) {
    out.backup_error = read_error_text(bak.error());
    // The backup's aside name is stamped after the document path, not the backup path.
    if (auto moved = move_aside(bak_path, path, options.unreadable_infix, options))
      out.backup_quarantined_as = std::move(*moved);
    else
      out.backup_quarantine_error = os_text(moved.error());
    return out;
  }
  auto accepted = accept(std::move(*bak), validate);
  if (!accepted) {
    out.backup_error = std::move(accepted).error();
    // A refused backup is moved aside only when quarantine_refused_backup is set; otherwise it
    // stays where it is.
    if (options.quarantine_refused_backup && !options.corrupt_infix.empty()) {
      if (auto moved = move_aside(bak_path, path, options.corrupt_infix, options)) {
        out.backup_quarantined_as = std::move(*moved);
        prune_corrupt(path, options);
      } else {
        out.backup_quarantine_error = os_text(moved.error());
      }
    }
    return out;
  }
  out.source = LoadSource::Backup;
  out.text = std::move(*accepted);
  if (options.write_back_restored) {
    // The document is gone or refused, so it must not become the backup.
    DocumentOptions plain = options;
    // Clearing stop_at means the hook cannot halt this save. A failure only sets write_back_error,
    // and the restored text is returned either way.
    plain.stop_at = nullptr;
    if (auto saved = save(path, out.text, plain, false); !saved) out.write_back_error = saved.error().message();
  }
  return out;
}

// Builds a DocumentLock around an already-open descriptor by setting its fd_; from then on the
// lock closes it.
struct DocumentLockAccess {
  static DocumentLock make(int fd) {
    DocumentLock lock;
    lock.fd_ = fd;
    return lock;
  }
};

DocumentLock::~DocumentLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from lock is left with -1, so only one object closes the descriptor.
DocumentLock::DocumentLock(DocumentLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DocumentLock& DocumentLock::operator=(DocumentLock&& other) noexcept {
  if (this != &other) {
    // Releases any lock this object held before taking over the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The lock file is the document's sibling with suffix, created with mode 0600 and not deleted
// here. The lock lasts as long as the returned DocumentLock keeps its descriptor open. If someone
// else holds it, the error says so and carries the pid read from the file when one parses.
std::expected<DocumentLock, DocumentLockError> lock_document(const fs::path& path, std::string_view suffix) {
  const auto lock_path = sibling(path, suffix);
  const auto failed = [&](int err, bool elsewhere = false, std::optional<long> pid = std::nullopt) {
    return std::unexpected(DocumentLockError{lock_path, elsewhere, pid, os_text(err)});
  };
  // flock, not fcntl: an fcntl lock belongs to the process and goes when any descriptor of the
  // file closes, and never conflicts inside one process.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  // Wrapped at once, so every failure return below closes the descriptor.
  auto lock = DocumentLockAccess::make(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err != EWOULDBLOCK) return failed(err);
    char text[32] = {};
    // Reads up to 31 bytes from the start of the file. from_chars parses the leading digits, so
    // "1234\n" gives 1234; an empty or non-numeric file gives no pid.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    const auto parsed = std::from_chars(text, text + std::max<ssize_t>(n, 0), pid);
    if (parsed.ec == std::errc() && pid > 0) return failed(err, true, pid);
    return failed(err, true);
  }
  const auto pid = fmt::format("{}\n", ::getpid());
  // Truncating first means a shorter pid leaves no digits of a longer earlier one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // Only a hint for the message of a later process; the lock holds without it.
  }
  return lock;
}

}  // namespace zelk::core
