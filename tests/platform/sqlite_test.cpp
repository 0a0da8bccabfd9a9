// The SQLite library the build links (Debian's on Linux, the static one built
// from Debian's source for Windows) as the signing record uses it: a database
// file in a directory of its own, write-ahead log, full synchronous commits,
// a transaction written, then read back by a second connection.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zorvik::test {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Db open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Db db(raw);
  EXPECT_EQ(rc, SQLITE_OK) << path << ": " << (raw ? sqlite3_errmsg(raw) : "out of memory");
  return rc == SQLITE_OK ? std::move(db) : Db();
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

// The single text value of `sql`'s first row.
std::string textOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  Statement s(raw);
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW)
    return "(no row: " + std::string(sqlite3_errmsg(db)) + ")";
  const auto* text = sqlite3_column_text(s.get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "(null)";
}

TEST(Sqlite, IsThreadSafe) {
  // Serialized mode: one connection may be used from any thread.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(Sqlite, CommitsInWalModeAndReadsBack) {
  TempDir dir;
  const std::string path = dir.path("record.sqlite");
  Db writer = open(path);
  ASSERT_TRUE(writer);
  EXPECT_EQ(textOf(writer.get(), "PRAGMA journal_mode=WAL"), "wal");
  exec(writer.get(), "PRAGMA synchronous=FULL");
  EXPECT_EQ(textOf(writer.get(), "PRAGMA synchronous"), "2");  // FULL

  exec(writer.get(), "CREATE TABLE epochs(epoch INTEGER PRIMARY KEY, root TEXT NOT NULL)");
  exec(writer.get(), "BEGIN IMMEDIATE");
  const std::vector<std::pair<int, std::string>> rows = {{41, "aa"}, {42, "bb"}, {43, "cc"}};
  for (const auto& [epoch, root] : rows) {
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(writer.get(), "INSERT INTO epochs VALUES(?1, ?2)", -1, &raw, nullptr),
        SQLITE_OK);
    Statement insert(raw);
    ASSERT_EQ(sqlite3_bind_int(insert.get(), 1, epoch), SQLITE_OK);
    ASSERT_EQ(sqlite3_bind_text(insert.get(), 2, root.c_str(), -1, SQLITE_TRANSIENT), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE) << sqlite3_errmsg(writer.get());
  }

  // Uncommitted rows are not seen by another connection...
  Db reader = open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(textOf(reader.get(), "SELECT count(*) FROM epochs"), "0");
  exec(writer.get(), "COMMIT");
  // ...committed ones are, and the key refuses a second root for an epoch.
  EXPECT_EQ(textOf(reader.get(), "SELECT group_concat(epoch || '=' || root, ',') FROM epochs"),
            "41=aa,42=bb,43=cc");
  EXPECT_EQ(
      sqlite3_exec(writer.get(), "INSERT INTO epochs VALUES(42, 'zz')", nullptr, nullptr, nullptr),
      SQLITE_CONSTRAINT);

  // The write-ahead log is there beside the database while it is open.
  EXPECT_TRUE(isFile(path + "-wal"));
}

}  // namespace
}  // namespace zorvik::test
