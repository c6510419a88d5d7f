/*
 * Tests for crash-safe saving and checked loading of a document file, with its lock. save_document
 * writes "<doc>.tmp", keeps the previous version as "<doc>.bak" and renames the new text into
 * place; an injected stop_at callback halts it after a chosen step. load_document runs a validator
 * on the text; a refused file is moved aside as "<doc>.corrupt-<stamp>" and the backup is loaded
 * and written back in its place. DocumentOptions controls the clock, suffixes, file mode and
 * fallbacks, and lock_document guards a document across processes with "<doc>.lock".
 */
#include "zelk/core/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::core {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp fills in the Xs in place and creates a unique directory. A constructor cannot use
  // ASSERT, so a failure aborts the test binary instead.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelk-document-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A strict reader as the stores use: the text must be one JSON value.
const DocumentValidator kJson = [](std::string_view text) -> std::expected<void, std::string> {
  // accept only checks the syntax, so the whole text must be a single JSON value; trailing text or
  // a truncated value is refused.
  if (nlohmann::ordered_json::accept(text)) return {};
  return std::unexpected("not JSON");
};

// A fixed clock makes the quarantine names predictable: 2026-03-04T05:06:07Z becomes the suffix
// "corrupt-20260304050607".
UtcTime fixed_now() { return *parse_rfc3339("2026-03-04T05:06:07Z"); }

DocumentOptions fixed_clock() {
  DocumentOptions o;
  o.now = fixed_now;
  return o;
}

// Members are initialised in declaration order, so dir must come first: doc, bak and tmp are built
// from its path.
struct Files {
  TempDir dir;
  fs::path doc = dir.path() / "doc.json";
  fs::path bak = dir.path() / "doc.json.bak";
  fs::path tmp = dir.path() / "doc.json.tmp";
  // With an empty suffix this is the first quarantine name; a later one in the same second gets
  // "-1" appended, and so on.
  fs::path corrupt(std::string_view suffix = "") const {
    return dir.path() / (std::string("doc.json.corrupt-20260304050607") + std::string(suffix));
  }
};

TEST(Document, SaveReplacesDocumentAndKeepsPreviousAsBackup) {
  Files f;
  ASSERT_TRUE(save_document(f.doc, R"({"v":1})"));
  // The backup always holds the version just before the current one: after saves 1, 2 and 3 it
  // holds 2.
  EXPECT_FALSE(fs::exists(f.bak)) << "nothing to back up on the first save";
  ASSERT_TRUE(save_document(f.doc, R"({"v":2})"));
  ASSERT_TRUE(save_document(f.doc, R"({"v":3})"));
  EXPECT_EQ(read(f.doc), R"({"v":3})");
  EXPECT_EQ(read(f.bak), R"({"v":2})");
  EXPECT_FALSE(fs::exists(f.tmp));

  struct stat st {};
  ASSERT_EQ(::stat(f.doc.c_str(), &st), 0);
  // With no mode in the options a new document is created with permissions 0600, and the mode
  // option is applied on the next save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DocumentOptions shared;
  shared.mode = 0644;
  ASSERT_TRUE(save_document(f.doc, R"({"v":4})", shared));
  ASSERT_EQ(::stat(f.doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Document, KilledSaveLeavesOldOrNewDocument) {
  struct Case {
    SaveStep step;
    const char* expected;
  };
  const Case cases[] = {
      {SaveStep::TmpWritten, R"({"v":"old"})"},
      {SaveStep::TmpSynced, R"({"v":"old"})"},
      {SaveStep::BackupRefreshed, R"({"v":"old"})"},
      {SaveStep::Renamed, R"({"v":"new"})"},
  };
  // A fresh Files per case keeps one case's leftovers away from the next. Two saves first make
  // sure that both the document and the backup exist before the interrupted save.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    Files f;
    ASSERT_TRUE(save_document(f.doc, R"({"v":"older"})"));
    ASSERT_TRUE(save_document(f.doc, R"({"v":"old"})"));

    DocumentOptions killed;
    // stop_at is called with each step as it is reached; returning true ends the save there with
    // SaveFailure::Stopped, which stands in for the process dying at that point.
    killed.stop_at = [&](SaveStep s) { return s == c.step; };
    const auto saved = save_document(f.doc, R"({"v":"new"})", killed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().failure, SaveFailure::Stopped);

    // Until the Renamed step the old text is still the document; from Renamed on the new one is,
    // and either way the load reads the main file, not the backup.
    const auto loaded = load_document(f.doc, kJson);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->source, LoadSource::Main);
    EXPECT_EQ(loaded->text, c.expected);
    EXPECT_FALSE(fs::exists(f.tmp)) << "a leftover temporary file is removed";
    // Whatever the moment, the backup is a whole earlier version.
    const auto bak = read(f.bak);
    EXPECT_TRUE(bak == R"({"v":"older"})" || bak == R"({"v":"old"})") << bak;
  }
}

TEST(Document, TornTemporaryFileIsNeverTrusted) {
  Files f;
  ASSERT_TRUE(save_document(f.doc, R"({"v":1})"));
  // A partly written temporary file next to a good document is ignored and deleted by the load,
  // never read in its place.
  write(f.tmp, R"({"v":2)");
  const auto loaded = load_document(f.doc, kJson);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->text, R"({"v":1})");
  EXPECT_FALSE(fs::exists(f.tmp));
}

TEST(Document, RefusedDocumentIsMovedAsideAndBackupRestored) {
  struct Case {
    const char* name;
    std::string content;
    const char* error_part;
  };
  // In the second case byte 6 is the 0xff: '{' '"' 'v' '"' ':' '"' sit at offsets 0 to 5.
  const Case cases[] = {
      {"reader refuses", R"({"v":)", "not JSON"},
      {"not UTF-8", "{\"v\":\"\xff\"}", "valid UTF-8 (byte 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    ASSERT_TRUE(save_document(f.doc, R"({"v":1})"));
    ASSERT_TRUE(save_document(f.doc, R"({"v":2})"));
    write(f.doc, c.content);

    // The load succeeds even though the main file is refused: the result carries the backup's text
    // and the main error, and the refused bytes are kept unchanged under the corrupt name.
    const auto loaded = load_document(f.doc, kJson, fixed_clock());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->source, LoadSource::Backup);
    EXPECT_EQ(loaded->text, R"({"v":1})");
    ASSERT_TRUE(loaded->main_error);
    EXPECT_NE(loaded->main_error->find(c.error_part), std::string::npos) << *loaded->main_error;
    EXPECT_EQ(loaded->quarantined_as, f.corrupt());
    EXPECT_EQ(read(f.corrupt()), c.content);
    EXPECT_EQ(read(f.doc), R"({"v":1})") << "the restored backup is written back";
    EXPECT_EQ(read(f.bak), R"({"v":1})");
    EXPECT_FALSE(loaded->write_back_error);
  }
}

TEST(Document, SecondQuarantineInTheSameSecondGetsASuffix) {
  Files f;
  // The first load has no backup to fall back on, yet it still succeeds with source None and takes
  // the bare corrupt name; the second, in the same clock second, gets "-1".
  write(f.doc, "bad one");
  ASSERT_TRUE(load_document(f.doc, kJson, fixed_clock()));
  write(f.doc, "bad two");
  const auto loaded = load_document(f.doc, kJson, fixed_clock());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->source, LoadSource::None);
  EXPECT_EQ(loaded->quarantined_as, f.corrupt("-1"));
  EXPECT_EQ(read(f.corrupt()), "bad one");
  EXPECT_EQ(read(f.corrupt("-1")), "bad two");
}

TEST(Document, WithoutUsableBackupThereIsNoDocument) {
  struct Case {
    const char* name;
    std::optional<std::string> backup;
    bool backup_error;
  };
  // A missing backup is not an error, so backup_error is set only when a backup existed and the
  // validator refused it as well.
  const Case cases[] = {
      {"no backup", std::nullopt, false},
      {"refused backup", std::string("also bad"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    write(f.doc, "bad");
    if (c.backup) write(f.bak, *c.backup);
    const auto loaded = load_document(f.doc, kJson, fixed_clock());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->source, LoadSource::None);
    EXPECT_TRUE(loaded->text.empty());
    EXPECT_TRUE(loaded->main_error);
    EXPECT_EQ(loaded->backup_error.has_value(), c.backup_error);
    // The refused document is moved aside even when nothing replaces it, so the path is free for
    // the next save.
    EXPECT_FALSE(fs::exists(f.doc));
    EXPECT_TRUE(fs::exists(f.corrupt()));
  }
}

TEST(Document, RefusedBackupCanBeMovedAsideToo) {
  Files f;
  write(f.doc, "bad");
  write(f.bak, "also bad");
  auto options = fixed_clock();
  // With this option a refused backup is moved aside as well; the document already took the bare
  // corrupt name, so the backup gets "-1".
  options.quarantine_refused_backup = true;
  const auto loaded = load_document(f.doc, kJson, options);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->source, LoadSource::None);
  EXPECT_TRUE(loaded->backup_error);
  EXPECT_EQ(loaded->backup_quarantined_as, f.corrupt("-1"));
  EXPECT_EQ(read(f.corrupt()), "bad");
  EXPECT_EQ(read(f.corrupt("-1")), "also bad");
  EXPECT_FALSE(fs::exists(f.bak));
  // The next save has nothing to back up and overwrites neither copy.
  ASSERT_TRUE(save_document(f.doc, "{}", options));
  EXPECT_FALSE(fs::exists(f.bak));
  EXPECT_EQ(read(f.corrupt("-1")), "also bad");
}

TEST(Document, AbsentDocument) {
  Files f;
  auto loaded = load_document(f.doc, kJson);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->source, LoadSource::None);
  EXPECT_FALSE(loaded->main_error);

  write(f.bak, R"({"v":1})");
  DocumentOptions no_fallback;
  // With backup_when_missing off, a missing document yields no document even when a valid backup
  // exists; by default the backup is loaded and copied back to the document path.
  no_fallback.backup_when_missing = false;
  loaded = load_document(f.doc, kJson, no_fallback);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->source, LoadSource::None);

  loaded = load_document(f.doc, kJson);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->source, LoadSource::Backup);
  EXPECT_EQ(read(f.doc), R"({"v":1})");
}

TEST(Document, KeepsOnlyTheNewestCorruptCopies) {
  struct Case {
    const char* name;
    std::string match;
    std::vector<std::string> kept;
  };
  // The ages run corrupt-1 (1000) < corrupt-2 (2000) < other (2500) < corrupt-3 (3000), and the
  // fresh quarantine is newest. With no match only this document's copies are pruned and the
  // oldest goes; the broader match also counts "other", so corrupt-1 and corrupt-2 go. Both cases
  // expect three copies to remain.
  const Case cases[] = {
      {"own copies", "", {"doc.json.corrupt-20260304050607", "doc.json.corrupt-3", "doc.json.corrupt-2",
                          "other.json.corrupt-1"}},
      {"every json copy", "json.corrupt-",
       {"doc.json.corrupt-20260304050607", "doc.json.corrupt-3", "other.json.corrupt-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    const auto age = [&](const char* name, std::time_t secs) {
      write(f.dir.path() / name, "old");
      // The first timespec is the access time and the second the modification time; both are set
      // to the same number of seconds.
      const timespec times[2] = {{secs, 0}, {secs, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir.path() / name).c_str(), times, 0), 0);
    };
    age("doc.json.corrupt-1", 1000);
    age("doc.json.corrupt-2", 2000);
    age("doc.json.corrupt-3", 3000);
    age("other.json.corrupt-1", 2500);
    write(f.doc, "bad");

    auto options = fixed_clock();
    options.corrupt_match = c.match;
    ASSERT_TRUE(load_document(f.doc, kJson, options));

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(f.dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    auto kept = c.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
  }
}

TEST(Document, UnreadableDocumentIsAnErrorAndStaysUntouched) {
  Files f;
  write(f.bak, R"({"v":1})");
  // A directory at the document path cannot be read, so the load is an error naming that path, not
  // a refusal, and the backup is left unused.
  fs::create_directory(f.doc);

  const auto loaded = load_document(f.doc, kJson);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().path, f.doc);
  EXPECT_NE(loaded.error().message().find("Is a directory"), std::string::npos) << loaded.error().message();

  const auto saved = save_document(f.doc, "{}");
  ASSERT_FALSE(saved);
  // The save fails only when renaming over the directory, which stays where it is, and the backup
  // still holds its earlier text.
  EXPECT_EQ(saved.error().failure, SaveFailure::Rename);
  EXPECT_TRUE(fs::is_directory(f.doc));
  EXPECT_EQ(read(f.bak), R"({"v":1})");
}

TEST(Document, UnreadableEntriesCanBeMovedAsideInstead) {
  DocumentOptions options = fixed_clock();
  // With an unreadable_infix set, an entry that cannot be read is moved aside under that name
  // instead of failing the load.
  options.unreadable_infix = ".unreadable-";
  const auto kept = [](const Files& f) { return f.dir.path() / "doc.json.unreadable-20260304050607"; };

  // The document: aside as it is, then the backup.
  {
    Files f;
    write(f.bak, R"({"v":1})");
    fs::create_directory(f.doc);
    write(f.doc / "inside", "x");
    const auto loaded = load_document(f.doc, kJson, options);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->source, LoadSource::Backup);
    EXPECT_EQ(loaded->text, R"({"v":1})");
    EXPECT_EQ(loaded->unreadable_error, "Is a directory");
    EXPECT_EQ(loaded->unreadable_moved_as, kept(f));
    EXPECT_FALSE(loaded->main_error) << "unreadable is not refused";
    // The directory is moved as a whole, so its contents stay inside it.
    EXPECT_EQ(read(kept(f) / "inside"), "x");
  }
  // The backup behind a refused document: a FIFO never stalls the load.
  {
    Files f;
    write(f.doc, "bad");
    ASSERT_EQ(::mkfifo(f.bak.c_str(), 0600), 0);
    const auto loaded = load_document(f.doc, kJson, options);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->source, LoadSource::None);
    // The FIFO is refused as "not a regular file" and moved aside under the unreadable name, while
    // the refused document takes the corrupt name.
    EXPECT_EQ(loaded->backup_error, "not a regular file");
    EXPECT_EQ(loaded->backup_quarantined_as, kept(f));
    EXPECT_EQ(loaded->quarantined_as, f.corrupt());
    EXPECT_TRUE(fs::is_fifo(kept(f)));
  }
}

TEST(Document, DocumentUnderAFileIsAnErrorNotAbsent) {
  TempDir dir;
  write(dir.path() / "plain", "x");
  const auto loaded = load_document(dir.path() / "plain" / "doc.json", kJson);
  ASSERT_FALSE(loaded);
  // A path whose parent is a plain file gives ENOTDIR, which is reported as an error; only a
  // missing file counts as absent.
  EXPECT_NE(loaded.error().error.find("Not a directory"), std::string::npos);
}

TEST(Document, UnreadableBackupAfterRefusedDocumentIsAnError) {
  Files f;
  write(f.doc, "bad");
  fs::create_directory(f.bak);
  const auto loaded = load_document(f.doc, kJson, fixed_clock());
  // The document was already quarantined before the unreadable backup was met, so the error names
  // the backup's path yet still carries main_error and quarantined_as.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().path, f.bak);
  EXPECT_TRUE(loaded.error().main_error);
  EXPECT_EQ(loaded.error().quarantined_as, f.corrupt());
}

TEST(Document, InvalidUtf8CanCountAsUnreadable) {
  Files f;
  // 0xc3 starts a two-byte UTF-8 sequence that is cut short by the quote.
  write(f.doc, "{\"v\":\"\xc3\"}");
  write(f.bak, R"({"v":1})");
  DocumentOptions options;
  // ReadError makes bad UTF-8 a read failure rather than a refusal, so nothing is moved aside and
  // the backup is not tried.
  options.invalid_utf8 = InvalidUtf8::ReadError;
  const auto loaded = load_document(f.doc, kJson, options);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().error.find("valid UTF-8"), std::string::npos);
  EXPECT_EQ(read(f.doc), "{\"v\":\"\xc3\"}") << "the file is left in place";
}

TEST(Document, DocumentWithoutBackupOrQuarantine) {
  Files f;
  DocumentOptions plain;
  // Empty backup_suffix and corrupt_infix turn off both the backup and the quarantine.
  plain.backup_suffix = "";
  plain.corrupt_infix = "";
  ASSERT_TRUE(save_document(f.doc, R"({"v":1})", plain));
  ASSERT_TRUE(save_document(f.doc, R"({"v":2})", plain));
  EXPECT_FALSE(fs::exists(f.bak));

  write(f.doc, "bad");
  const auto loaded = load_document(f.doc, kJson, plain);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->source, LoadSource::None);
  EXPECT_TRUE(loaded->main_error);
  EXPECT_EQ(read(f.doc), "bad") << "the refused document stays until the next save";
  // Only doc.json is left in the directory: no .bak, .tmp or corrupt copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 1);
}

TEST(Document, SaveIntoMissingDirectoryFails) {
  TempDir dir;
  const auto saved = save_document(dir.path() / "missing" / "doc.json", "{}");
  ASSERT_FALSE(saved);
  // The temporary file is created first, so a missing directory fails at CreateTmp, and the
  // message gives the tmp path with the system's error text.
  EXPECT_EQ(saved.error().failure, SaveFailure::CreateTmp);
  EXPECT_NE(saved.error().message().find("doc.json.tmp: No such file or directory"), std::string::npos)
      << saved.error().message();
}

// The lock file is doc.json.lock beside the document; a holder's pid is read from it and reported
// in the error.
TEST(DocumentLock, OneHolderAtATimeAcrossProcesses) {
  Files f;
  auto first = lock_document(f.doc);
  ASSERT_TRUE(first) << first.error().error;
  EXPECT_TRUE(first->held());

  auto again = lock_document(f.doc);
  ASSERT_FALSE(again) << "a second owner in this process is refused too";
  EXPECT_TRUE(again.error().held_elsewhere);
  EXPECT_EQ(again.error().holder_pid, ::getpid());
  EXPECT_EQ(again.error().path, f.dir.path() / "doc.json.lock");

  // Another process finds it taken while this one holds it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit status alone; _exit skips the test framework's exit handlers and the
  // destructors the child inherited, such as TempDir's cleanup.
  if (child == 0) {
    auto theirs = lock_document(f.doc);
    ::_exit(!theirs && theirs.error().held_elsewhere && theirs.error().holder_pid == ::getppid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Moving a lock hands over the hold: the source no longer holds it, the target does, and
  // assigning an empty lock releases it.
  DocumentLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(lock_document(f.doc)) << "the lock moved, it did not go";
  moved = {};
  auto after = lock_document(f.doc);
  ASSERT_TRUE(after) << after.error().error;
  // The file holds the holder's pid followed by a newline.
  EXPECT_EQ(read(f.dir.path() / "doc.json.lock"), std::to_string(::getpid()) + "\n");
}

TEST(DocumentLock, AFolderThatCannotHoldTheLockFileIsAnError) {
  TempDir dir;
  auto lock = lock_document(dir.path() / "missing" / "doc.json");
  ASSERT_FALSE(lock);
  // A lock file that cannot be created is an error with held_elsewhere false, and the error is the
  // bare system message.
  EXPECT_FALSE(lock.error().held_elsewhere);
  EXPECT_EQ(lock.error().error, "No such file or directory");
}

}  // namespace
}  // namespace zelk::core
