// downloads.db: how the one connection is opened and shared.

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "zelk/downloads/db.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::downloads {
namespace {

std::string pragma_text(SQLite::Database& connection, const char* pragma) {
  SQLite::Statement query(connection, std::string("PRAGMA ") + pragma);
  return query.executeStep() ? query.getColumn(0).getString() : std::string();
}

// Checks that the file is created and that the open leaves these settings: a busy time-out of 5000
// ms, the delete journal mode, synchronous level 2, no connection mutex and a writable main
// database.
TEST(DownloadsDb, OpensACreatedFileWithTheBusyTimeOutAndSQLiteDefaults) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "downloads.db";
  auto db = open_downloads_db(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::exists(path));

  auto guard = lock_downloads_db(*db);
  auto& connection = guard.connection();
  EXPECT_EQ(pragma_text(connection, "busy_timeout"), "5000");
  EXPECT_EQ(pragma_text(connection, "journal_mode"), "delete");
  EXPECT_EQ(pragma_text(connection, "synchronous"), "2");  // FULL, SQLite's default
  // Multi-thread mode: the connection has no mutex of its own.
  EXPECT_EQ(sqlite3_db_mutex(connection.getHandle()), nullptr);
  EXPECT_EQ(sqlite3_db_readonly(connection.getHandle(), "main"), 0);
}

TEST(DownloadsDb, AcceptsAFileUri) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "by-uri.db";
  // This works because the open accepts URI names; mode=rwc asks SQLite to create the file when it
  // is missing.
  auto db = open_downloads_db("file:" + path.string() + "?mode=rwc");
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(DownloadsDb, CopiesShareOneConnection) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  auto db = open_downloads_db(dir->path() / "downloads.db");
  ASSERT_TRUE(db) << db.error();
  const DownloadsDb copy = *db;
  // A temporary table lives in its connection only.
  lock_downloads_db(*db).connection().exec("CREATE TEMP TABLE seen (id TEXT); INSERT INTO seen VALUES ('x')");
  auto guard = lock_downloads_db(copy);
  SQLite::Statement query(guard.connection(), "SELECT id FROM seen");
  ASSERT_TRUE(query.executeStep());
  EXPECT_EQ(query.getColumn(0).getString(), "x");
}

TEST(DownloadsDb, AnUnopenableFileIsTheErrorWithPathAndSQLiteText) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "downloads.db";
  // A directory at the path makes SQLite fail to open it, which yields the error with the path and
  // SQLite's text.
  std::filesystem::create_directory(path);
  auto db = open_downloads_db(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Failed to open downloads DB at " + path.string() + ": unable to open database file");
}

}  // namespace
}  // namespace zelk::downloads
