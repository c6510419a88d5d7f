/*
 * Tests how the plugin registry is loaded, saved and guarded on disk. Each test builds a temporary
 * app-data folder through Fixture, opens a store, changes its plugin map with add, and saves; it
 * then damages, replaces or blocks registry.json, its .bak or its .tmp file, and checks what the
 * next open or save does. The clock is pinned by test_options, so the timestamps in quarantine
 * names and the boot id can be predicted exactly. Each store holds a folder lock, so a test drops
 * the lock (store.lock = {} or a new PluginStore) before it reopens the same folder.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "support/store_fixture.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_store/boot_journal.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_store {
namespace {

namespace fs = std::filesystem;

using test::read;
using test::write;

// Every timestamp in the expected file names comes from this instant: 2026-03-04T05:06:07Z becomes
// the suffix 20260304050607.
UtcTime fixed_now() { return core::parse_rfc3339("2026-03-04T05:06:07Z").value(); }

// Pins the clock so quarantine names and the boot id are predictable, and turns off sync so saves
// stay fast; stop_save_at is left unset, so saves run to the end.
StoreOptions test_options() {
  StoreOptions o;
  o.now = fixed_now;
  o.sync = false;
  return o;
}

// Records log lines of the store's target for the length of a test.
struct StoreLog : test::TargetLog {
  // Only records whose target is this name are collected, so log.has sees messages from the store
  // alone.
  StoreLog() : TargetLog("Zelk::plugins::plugin_store") {}
};

// Each instance owns a fresh temporary folder, so cases in a loop never see one another's files;
// the paths are those of the document, its backup and the temporary file the save writes first.
struct Fixture {
  testing::TempDir dir = testing::TempDir::create().value();
  fs::path plugins = dir.path() / "plugins";
  fs::path doc = plugins / "registry.json";
  fs::path bak = plugins / "registry.json.bak";
  fs::path tmp = plugins / "registry.json.tmp";
  // Builds the name a quarantined document is expected to get at fixed_now; a suffix such as "-1"
  // names a second copy made in the same second.
  fs::path corrupt(std::string_view suffix = "") const {
    return plugins / (std::string("registry.json.corrupt-20260304050607") + std::string(suffix));
  }

  // Any load error is reported through the test's EXPECT before the value is taken.
  PluginStore open(StoreOptions options = test_options()) {
    auto store = load_plugin_store(dir.path(), std::move(options));
    EXPECT_TRUE(store.has_value()) << store.error();
    return std::move(store).value();
  }

  // Matches on "json.corrupt-" rather than on the full document name, so a copy left by another
  // document ("other.json.corrupt-…") is counted too; names with ".unreadable-" are not counted.
  std::vector<fs::path> corrupt_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(plugins))
      if (e.path().filename().string().find("json.corrupt-") != std::string::npos) out.push_back(e.path());
    return out;
  }
};

// A minimal plugin whose fields are all fixed except the id, so two stores holding the same ids
// compare equal.
ManagedPlugin plugin(std::string id) {
  ManagedPlugin p;
  p.id = id;
  p.name = id;
  p.version = "1.0.0";
  p.platform = "linux";
  p.arch = "x64";
  p.install_date = "2026-01-01T00:00:00+00:00";
  p.paths.active = "/nowhere/" + id;
  return p;
}

// Insert-or-assign replaces an existing id rather than adding a duplicate; the store is returned
// so it can be passed straight to save_plugin_store.
PluginStore& add(PluginStore& store, std::string id) {
  store.data.plugins.insert_or_assign(id, plugin(id));
  return store;
}

// Loading alone creates the plugins folder but writes no document; the first save has no previous
// document, so no backup is made; the second save backs up the first document, which holds one
// plugin.
TEST(PluginStorePersistence, FirstStartCreatesTheDirectoryAndWritesNothing) {
  Fixture f;
  auto store = f.open();
  EXPECT_TRUE(fs::is_directory(f.plugins));
  EXPECT_FALSE(fs::exists(f.doc));
  EXPECT_TRUE(store.data.plugins.empty());
  EXPECT_EQ(store.data.boot_journal.status, BootStatus::InProgress);
  EXPECT_EQ(store.data.boot_journal.host_phase, HostPhase::HostSetup);
  // The boot id is the Unix time in milliseconds followed by a dash and the process id, both at
  // load time.
  EXPECT_EQ(store.data.boot_journal.boot_id, fmt::format("{}-{}", core::unix_millis(fixed_now()), ::getpid()));

  ASSERT_TRUE(save_plugin_store(add(store, "a")));
  EXPECT_FALSE(fs::exists(f.bak)) << "nothing to back up yet";
  ASSERT_TRUE(save_plugin_store(add(store, "b")));
  // Without dropping the lock, the reopen below would be refused as a second store on the same
  // folder.
  store.lock = {};  // as the process ends
  EXPECT_EQ(f.open().data, store.data);
  EXPECT_EQ(read_store_document(read(f.bak))->plugins.size(), 1u) << "the backup is one save old";
}

TEST(PluginStorePersistence, AppDataDirectoryErrors) {
  // A failing app-data lookup is passed in as an error value and comes back with a prefix added.
  EXPECT_EQ(load_plugin_store(std::unexpected(std::string("no home"))).error(), "Failed to get app data dir: no home");
  Fixture f;
  write(f.dir.path() / "file", "x");
  // A regular file where the plugins folder should be makes creating the folder fail.
  auto store = load_plugin_store(f.dir.path() / "file");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("Failed to create plugins directory: ")) << store.error();
}

// A kill at each step of a save leaves the old or the new document, and the
// next start reads one of them.
TEST(PluginStorePersistence, KillAtEachSaveStepLeavesAReadableDocument) {
  struct Case {
    core::SaveStep step;
    // After a restart, one plugin means the old document was read and two mean the new one was
    // read.
    std::size_t plugins_after_restart;  // 1: old document, 2: new one
  };
  // Up to BackupRefreshed the rename has not happened, so the old document stays in place; once
  // Renamed is reached the new one has replaced it.
  const Case cases[] = {
      {core::SaveStep::TmpWritten, 1},
      {core::SaveStep::TmpSynced, 1},
      {core::SaveStep::BackupRefreshed, 1},
      {core::SaveStep::Renamed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    Fixture f;
    auto store = f.open();
    ASSERT_TRUE(save_plugin_store(add(store, "a")));
    // The hook returns true at the chosen step, which ends the save there and makes it report
    // failure, so the test acts as if the process had been killed at that point.
    store.options.stop_save_at = [&](core::SaveStep s) { return s == c.step; };
    EXPECT_FALSE(save_plugin_store(add(store, "b")));
    EXPECT_EQ(store.data.plugins.size(), 2u) << "a failed save never undoes the change";

    store.lock = {};  // the killed process's lock goes with it
    auto restarted = f.open();
    EXPECT_EQ(restarted.data.plugins.size(), c.plugins_after_restart);
    // Whichever step the save stopped at, the restart finds a readable document and quarantines
    // nothing.
    EXPECT_TRUE(f.corrupt_copies().empty());
    EXPECT_FALSE(fs::exists(f.tmp)) << "a torn temporary file is never trusted";
  }
}

// The document is damaged after two saves, so the backup holds only the first plugin; the load
// moves the bad file aside under the timestamped corrupt name and loads the backup in its place.
TEST(PluginStorePersistence, CorruptDocumentIsMovedAsideAndTheBackupRestored) {
  Fixture f;
  StoreLog log;
  {
    auto store = f.open();
    ASSERT_TRUE(save_plugin_store(add(store, "a")));
    ASSERT_TRUE(save_plugin_store(add(store, "b")));
  }
  const auto good = read(f.doc);
  auto bad = good;
  // Replaces the 8-character token "manual" (quotes included) with a value the parser rejects, so
  // the JSON stays well formed but fails to deserialize.
  bad.replace(bad.find("\"manual\""), 8, "\"beta\"");
  write(f.doc, bad);

  auto store = f.open();
  EXPECT_EQ(store.data.plugins.size(), 1u) << "the backup is one save old";
  EXPECT_EQ(read(f.corrupt()), bad);
  EXPECT_FALSE(fs::exists(f.doc)) << "the load does not save";
  EXPECT_TRUE(log.has(core::LogLevel::err, "Failed to parse registry.json: unknown variant `beta`"));
  EXPECT_TRUE(log.has(core::LogLevel::err, "— quarantining corrupt file"));
  EXPECT_TRUE(log.has(core::LogLevel::warn, "Restored plugin registry from registry.json.bak"));

  // The next save writes the restored document and keeps the backup as it is.
  const auto backup = read(f.bak);
  // No registry.json exists now, so the save has nothing to copy and leaves the backup as it was.
  ASSERT_TRUE(save_plugin_store(store));
  EXPECT_EQ(read(f.bak), backup);
  EXPECT_EQ(read_store_document(read(f.doc))->plugins.size(), 1u);
}

// Swaps the 3-character "b" token for a quoted 0xFF byte, which is not valid UTF-8; the file is
// quarantined as corrupt and the backup's single plugin is loaded.
TEST(PluginStorePersistence, BytesThatAreNotUtf8CountAsCorrupt) {
  Fixture f;
  {
    auto store = f.open();
    ASSERT_TRUE(save_plugin_store(add(store, "a")));
    ASSERT_TRUE(save_plugin_store(add(store, "b")));
  }
  auto text = read(f.doc);
  text.replace(text.find("\"b\""), 3, "\"\xff\"");
  write(f.doc, text);
  auto store = f.open();
  EXPECT_EQ(store.data.plugins.size(), 1u);
  EXPECT_EQ(read(f.corrupt()), text);
}

// Something in the document's place that cannot be read stops nothing: it goes aside as it is,
// the store starts from the backup (or empty), and no save ever writes over it.
TEST(PluginStorePersistence, AnUnreadableDocumentIsKeptAsideAndTheBackupOrNothingUsed) {
  // Cases where the document path exists but cannot be read as a file; such a path is renamed to
  // ".unreadable-<stamp>" instead of ".corrupt-<stamp>", and the warning names the OS error text.
  enum class Kind { directory, fifo, no_permission };
  struct Case {
    const char* name;
    Kind kind;
    bool good_backup;
    const char* error;
  };
  const Case cases[] = {
      {"directory", Kind::directory, false, "Is a directory"},
      {"directory, good backup", Kind::directory, true, "Is a directory"},
      {"fifo, good backup", Kind::fifo, true, "not a regular file"},
      {"no read permission", Kind::no_permission, false, "Permission denied"},
      {"no read permission, good backup", Kind::no_permission, true, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root can read a file with no permission bits, so this case would not fail the read.
    if (c.kind == Kind::no_permission && ::geteuid() == 0) {
      std::cout << "skipped as root (reads anything): " << c.name << "\n";
      continue;
    }
    Fixture f;
    StoreLog log;
    fs::create_directories(f.plugins);
    // A backup holding one plugin is written directly from the serializer, so no save has run
    // before the load.
    if (c.good_backup) {
      auto data = empty_store_data(fixed_now());
      data.plugins.emplace("a", plugin("a"));
      write(f.bak, write_store_document(data).value());
    }
    const auto backup = c.good_backup ? read(f.bak) : std::string();
    switch (c.kind) {
      // A file inside the directory shows that the whole directory is moved aside with its
      // contents.
      case Kind::directory: write(f.doc / "inside", "kept"); break;
      case Kind::fifo: ASSERT_EQ(::mkfifo(f.doc.c_str(), 0600), 0); break;
      case Kind::no_permission:
        write(f.doc, "what nobody could read");
        fs::permissions(f.doc, fs::perms::none);
        break;
    }

    auto store = f.open();
    EXPECT_EQ(store.data.plugins.size(), c.good_backup ? 1u : 0u);
    // The same timestamp as the corrupt copies, with a different kind in the name.
    const auto kept = f.plugins / "registry.json.unreadable-20260304050607";
    EXPECT_TRUE(log.has(core::LogLevel::warn,
                        fmt::format("Failed to read registry.json: {} — {} (kept as {})", c.error,
                                    c.good_backup ? "starting from registry.json.bak" : "starting empty",
                                    kept.filename().string())))
        << fmt::format("{}", fmt::join(log.messages(), "\n"));

    // Two saves: the first writes the document, the second refreshes the backup from it.
    ASSERT_TRUE(save_plugin_store(add(store, "b")));
    // The first save finds no registry.json to copy, so the backup is still the one written before
    // the load, or still absent.
    EXPECT_EQ(c.good_backup ? read(f.bak) : std::string(), backup) << "the backup is left for the first save";
    ASSERT_TRUE(save_plugin_store(store));
    // With a backup the store began with "a" and now has "b" as well, so 2; without one it holds
    // only "b", so 1.
    EXPECT_EQ(read_store_document(read(f.doc))->plugins.size(), c.good_backup ? 2u : 1u);
    switch (c.kind) {
      case Kind::directory: EXPECT_EQ(read(kept / "inside"), "kept"); break;
      case Kind::fifo: EXPECT_TRUE(fs::is_fifo(kept)); break;
      case Kind::no_permission:
        // Read permission is put back only to check that the moved file's bytes are untouched.
        fs::permissions(kept, fs::perms::owner_read);
        EXPECT_EQ(read(kept), "what nobody could read");
        break;
    }
    // Unreadable paths go aside under the ".unreadable-" name, so none of them counts against the
    // corrupt-copy limit.
    EXPECT_TRUE(f.corrupt_copies().empty());
  }
}

// A backup that cannot be read either: both go aside, the store starts empty.
TEST(PluginStorePersistence, AnUnreadableBackupAfterARefusedDocumentStartsEmpty) {
  // The document cannot be parsed, so it is quarantined as corrupt; the backup is a directory, so
  // it is moved aside as unreadable, and the load starts empty.
  Fixture f;
  StoreLog log;
  write(f.doc, "not json");
  write(f.bak / "inside", "kept");
  auto store = f.open();
  EXPECT_TRUE(store.data.plugins.empty());
  EXPECT_TRUE(log.has(core::LogLevel::warn, "registry.json.bak exists but is also unreadable"));
  EXPECT_EQ(read(f.corrupt()), "not json");
  EXPECT_EQ(read(f.plugins / "registry.json.unreadable-20260304050607" / "inside"), "kept");
  // Two saves are needed: the first writes the document and the second copies it into a fresh
  // backup.
  ASSERT_TRUE(save_plugin_store(store));
  ASSERT_TRUE(save_plugin_store(store));
  EXPECT_TRUE(read_store_document(read(f.bak))->plugins.empty());
}

// Three older copies plus the new one would make four, and only three are kept; the one with the
// oldest modification time is deleted, whatever document name it carries.
TEST(PluginStorePersistence, KeepsTheThreeNewestCorruptCopies) {
  Fixture f;
  fs::create_directories(f.plugins);
  // Old copies, one of them under another document's name: all count.
  const char* old_names[] = {"registry.json.corrupt-20200101000000", "registry.json.corrupt-20200102000000",
                             "other.json.corrupt-20200103000000"};
  for (int i = 0; i < 3; ++i) {
    const auto p = f.plugins / old_names[i];
    write(p, "old");
    // Sets both access and modification times to 1000, 1001 and 1002 seconds, so old_names[0] is
    // the oldest-modified.
    const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  write(f.doc, "{");
  f.open();
  auto copies = f.corrupt_copies();
  EXPECT_EQ(copies.size(), 3u);
  EXPECT_FALSE(fs::exists(f.plugins / old_names[0])) << "the oldest-modified goes";
  EXPECT_TRUE(fs::exists(f.corrupt()));
}

// The whole life of a store with two plugins through both kinds of damage.
TEST(PluginStorePersistence, TwoPluginStoreSurvivesCorruptDocumentThenCorruptBoth) {
  // The third save, with no change, copies the two-plugin document into the backup, so both files
  // match before either is damaged.
  Fixture f;
  StoreLog log;
  {
    auto store = f.open();
    ASSERT_TRUE(save_plugin_store(add(store, "a")));
    ASSERT_TRUE(save_plugin_store(add(store, "b")));
    ASSERT_TRUE(save_plugin_store(store));  // the backup now holds both plugins too
  }
  const auto both = read(f.doc);
  ASSERT_EQ(read(f.bak), both);

  // 1. Only registry.json is damaged: both plugins come back from the backup.
  write(f.doc, "{\"safe_mode_active\": tru");
  {
    // Step 1 runs at fixed_now, so the damaged document is quarantined under the name f.corrupt()
    // returns.
    auto store = f.open();
    EXPECT_EQ(store.data.plugins.size(), 2u);
    EXPECT_EQ(read(f.bak), both) << "the readable backup is untouched";
    // The store from the backup is saved back unchanged, and the new document matches the old
    // bytes exactly.
    ASSERT_TRUE(save_plugin_store(store));
    EXPECT_EQ(read(f.doc), both);
  }

  // 2. Both copies damaged: empty store, both copies kept aside, and no later
  // save writes over either of them.
  write(f.doc, "not json");
  write(f.bak, "neither");
  StoreOptions later = test_options();
  // Moves the clock one second on, so step 2's stamp, …08, does not clash with step 1's copy at
  // …07.
  later.now = [] { return fixed_now() + std::chrono::seconds(1); };
  auto store = f.open(later);
  EXPECT_TRUE(store.data.plugins.empty());
  EXPECT_TRUE(log.has(core::LogLevel::warn, "registry.json.bak exists but is also unreadable"));
  const auto stamp = f.plugins / "registry.json.corrupt-20260304050608";
  // The backup is quarantined in the same second as the document, so its name gets "-1" appended
  // to stay unique.
  const auto stamp2 = f.plugins / "registry.json.corrupt-20260304050608-1";
  EXPECT_EQ(read(stamp), "not json");
  EXPECT_EQ(read(stamp2), "neither");
  EXPECT_FALSE(fs::exists(f.bak));

  // The document was moved aside at load, so this save makes no backup; only the second save
  // creates it from the new empty document.
  ASSERT_TRUE(save_plugin_store(store));
  EXPECT_FALSE(fs::exists(f.bak)) << "no registry.json to copy at that moment";
  ASSERT_TRUE(save_plugin_store(store));
  EXPECT_TRUE(read_store_document(read(f.bak))->plugins.empty());
  EXPECT_EQ(read(stamp), "not json");
  EXPECT_EQ(read(stamp2), "neither");
  // Step 1's quarantined copy is still there after all of step 2.
  EXPECT_EQ(read(f.corrupt()), "{\"safe_mode_active\": tru");
}

// With no registry.json and a readable backup, the load restores the backup's one plugin; the
// second save makes the backup equal the one-plugin document.
TEST(PluginStorePersistence, MissingDocumentWithReadableBackupRestoresIt) {
  // A crash after a refused document was moved aside and before the next save.
  Fixture f;
  {
    auto store = f.open();
    ASSERT_TRUE(save_plugin_store(add(store, "a")));
    ASSERT_TRUE(save_plugin_store(store));
  }
  fs::remove(f.doc);
  EXPECT_EQ(f.open().data.plugins.size(), 1u);
}

// A failing save changes the document only by renaming a finished temporary file over it; neither
// a serialize error nor a failure to create the temporary file reaches that step.
TEST(PluginStorePersistence, SaveErrorsKeepTheDocumentOnDisk) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(save_plugin_store(add(store, "a")));
  const auto before = read(f.doc);

  // A path that is not UTF-8 fails every save until it changes.
  store.data.plugins.at("a").paths.active = std::string("/x/\xff");
  EXPECT_EQ(save_plugin_store(store).error(), "Failed to serialize registry: path contains invalid UTF-8 characters");
  EXPECT_EQ(read(f.doc), before);
  store.data.plugins.at("a").paths.active = "/x/ok";

  // The temporary file's name taken by a directory.
  fs::create_directories(f.tmp);
  // A directory already holds the temporary file's name, so the save fails before anything is
  // written.
  auto saved = save_plugin_store(store);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create temp registry file: ")) << saved.error();
  EXPECT_EQ(read(f.doc), before);
}

// Refreshing the backup is best effort: if it fails, a warning is logged and the document is still
// replaced.
TEST(PluginStorePersistence, BackupThatCannotBeRefreshedIsLoggedAndTheSaveGoesOn) {
  Fixture f;
  StoreLog log;
  auto store = f.open();
  ASSERT_TRUE(save_plugin_store(add(store, "a")));
  fs::create_directories(f.bak / "occupied");  // a non-empty directory cannot be replaced
  ASSERT_TRUE(save_plugin_store(add(store, "b")));
  EXPECT_EQ(read_store_document(read(f.doc))->plugins.size(), 2u);
  bool warned = false;
  for (const auto& r : log.records())
    warned |= r.level == core::LogLevel::warn &&
              r.message.starts_with("could not refresh registry.json.bak before write error=");
  EXPECT_TRUE(warned);
}

TEST(PluginStorePersistence, RenameFailureLeavesTheNewTextInTheTemporaryFile) {
  Fixture f;
  auto store = f.open();
  // A non-empty directory at the document path makes the rename fail after the temporary file is
  // complete.
  fs::create_directories(f.doc / "occupied");
  auto saved = save_plugin_store(add(store, "a"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to rename registry file: ")) << saved.error();
  // The new text is left in the temporary file, readable and holding one plugin.
  EXPECT_EQ(read_store_document(read(f.tmp))->plugins.size(), 1u);
}

// Every save writes the whole document from memory: a second store on the same folder would
// undo the first one's changes, so it is refused while the first lives.
TEST(PluginStoreLock, ASecondStoreOnTheSameFolderIsRefused) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(save_plugin_store(add(store, "a")));
  const auto before = read(f.doc);

  // The error gives the document path and the holder's pid, which is this test's own pid because
  // the first store lives in the same process.
  auto second = load_plugin_store(f.dir.path(), test_options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            fmt::format("{} is in use by another Zelk process (pid {})", f.doc.string(), ::getpid()));
  EXPECT_EQ(read(f.doc), before);

  // Replacing the first store releases its lock, so the next open succeeds.
  store = PluginStore{};
  EXPECT_EQ(f.open().data.plugins.size(), 1u) << "free again once the first store is gone";
}

// A guard that is destroyed while an exception unwinds leaves the shared store poisoned, so every
// later lock attempt returns an error instead of a guard.
TEST(PluginStoreLock, PoisonedStoreAnswersTheLockText) {
  SharedPluginStore shared;
  // The first lock's guard is a temporary, released at the end of this statement, so the lock
  // inside the try below can succeed.
  ASSERT_TRUE(lock_plugin_store(shared));
  try {
    auto guard = lock_plugin_store(shared);
    throw std::runtime_error("panic inside an operation");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock_plugin_store(shared).error(), "Failed to lock registry: poisoned lock: another task failed inside");
}


// A journal step is written but keeps the backup the last flushed version, and
// so does the durable save right after it; the one after that refreshes it again.
TEST(PluginStorePersistence, JournalStepsKeepTheBackupTheLastFlushedDocument) {
  // The backup is refreshed only from a document a durable save wrote: journal steps and
  // host-phase writes replace registry.json but leave the backup alone, and the next durable save
  // also leaves it because the document on disk came from a journal step.
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(save_plugin_store(add(store, "a")));
  const auto first = read(f.doc);
  ASSERT_TRUE(save_plugin_store(add(store, "b")));
  ASSERT_EQ(read(f.bak), first);
  const auto second = read(f.doc);

  ASSERT_TRUE(record_boot_journal_step(store, "b", "plugin:dlopen"));
  // The journal step rewrote the document, so its bytes differ from the second durable save's.
  EXPECT_NE(read(f.doc), second);
  EXPECT_EQ(read(f.bak), first) << "a journal step leaves the backup";
  ASSERT_TRUE(set_boot_host_phase(store, HostPhase::PostInit));
  EXPECT_EQ(read_store_document(read(f.doc))->boot_journal.host_phase, HostPhase::PostInit);
  EXPECT_EQ(read(f.bak), first);

  ASSERT_TRUE(save_plugin_store(add(store, "c")));
  EXPECT_EQ(read(f.bak), first) << "the document of a journal step is not made the backup";
  const auto durable = read(f.doc);
  // The document on disk now came from the durable save of "c", so this save copies it into the
  // backup.
  ASSERT_TRUE(save_plugin_store(add(store, "d")));
  EXPECT_EQ(read(f.bak), durable);

  // A journal step stopped after its rename has replaced the document all the same.
  store.options.stop_save_at = [](core::SaveStep step) { return step == core::SaveStep::Renamed; };
  // The stopped journal step still renamed its file into place, so the next durable save sees a
  // journal document and keeps the backup as durable; only the save after that copies latest.
  EXPECT_FALSE(record_boot_journal_step(store, "d", "plugin:dlopen"));
  store.options.stop_save_at = {};
  ASSERT_TRUE(save_plugin_store(store));
  EXPECT_EQ(read(f.bak), durable);
  const auto latest = read(f.doc);
  ASSERT_TRUE(save_plugin_store(store));
  EXPECT_EQ(read(f.bak), latest);
}

}  // namespace
}  // namespace zelk::plugin_store
