// A thin owner of one SQLite connection and its prepared statements, for the
// signing record and the local dispatcher's database
// (tools/dispatcher/store.h). Errors come back as values with SQLite's own
// text and the operation named ("<what>: <sqlite message>"); a full disk, a
// read-only file and a locked database keep SQLite's wording ("database or
// disk is full", "attempt to write a readonly database", "database is locked").
//
// Not thread-safe: one connection, used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvik::record::detail {

class Db;

// One prepared statement; reset and its bindings cleared before each use.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bindNull(int index);

  // Runs one step: true when a row is ready (read it with the column
  // accessors), false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  [[nodiscard]] Result<void> run();

  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] bool isNull(int column) const;

  // Makes the statement ready for new bindings.
  void reset();

 private:
  friend class Db;
  Statement(sqlite3_stmt* stmt, const Db* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  const Db* db_ = nullptr;
};

class Db {
 public:
  // Opens (creating it when `create`) the database at `path`, a UTF-8 path;
  // ":memory:" gives a database in memory for this connection's life.
  [[nodiscard]] static Result<Db> open(const std::string& path, bool create);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  // Runs one or more statements without results.
  [[nodiscard]] Result<void> exec(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql) const;
  // The integer in the first column of the first row that `sql` gives
  // (a PRAGMA such as user_version, a count), 0 when it gives no row.
  [[nodiscard]] Result<std::int64_t> integer(std::string_view sql) const;

  // The connection's last error text.
  [[nodiscard]] std::string lastError() const;
  [[nodiscard]] bool inTransaction() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  friend class Statement;
  sqlite3* db_ = nullptr;
};

// Runs a write transaction: BEGIN IMMEDIATE now, COMMIT by commit(), and a
// rollback when it goes out of scope uncommitted (also after a failed
// commit, which SQLite may leave open).
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

}  // namespace zorvik::record::detail
