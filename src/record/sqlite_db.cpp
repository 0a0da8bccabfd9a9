/*
 * Wraps SQLite's C interface in owning, move-only handles that report failure as a Result instead
 * of a return code. A Db prepares Statements; a caller binds parameters, then either steps through
 * rows and reads columns, or runs the statement to its end, which also readies it for new
 * bindings. A Transaction spans several such calls on one Db and rolls back on destruction unless
 * its commit succeeded.
 */
#include "record/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace zorvik::record::detail {
namespace {

// The connection's message is the more detailed one, but it describes the latest failed call, so
// it is used only while its code still matches; otherwise the generic text for the code serves.
Error sqliteError(sqlite3* db, int code) {
  if (db != nullptr && sqlite3_errcode(db) == code)
    return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(code));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  // The message is built before the reset. The connection comes from the statement itself, not
  // from `db_`.
  Error error = sqliteError(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

// Discards any rows. After a failure the bindings remain, since only the success path clears them.
Result<void> Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row)
      return fail(row.error());
    if (!*row)
      break;
  }
  reset();
  return {};
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  // Order matters: fetching the text may convert the value to UTF-8, and the byte count must be
  // that of the converted form. NULL reads as an empty string; isNull() tells the two apart.
  const auto* bytes = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old bindings.
  sqlite3_clear_bindings(stmt_);
}

Result<Db> Db::open(const std::string& path, bool create) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // owns the handle whatever the outcome
  if (rc != SQLITE_OK)
    return fail(sqliteError(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // close_v2 defers the real close until the last statement is finalized.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  sqlite3_close_v2(db_);
}

Result<void> Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK)
    return {};
  std::string what = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(what));
}

Result<Statement> Db::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK)
    return fail(sqliteError(db_, rc));
  return Statement(stmt, this);
}

// Reads the first column of the first row; no row gives 0, as does NULL.
Result<std::int64_t> Db::integer(std::string_view sql) const {
  Result<Statement> st = prepare(sql);
  if (!st)
    return fail(st.error());
  Result<bool> row = st->step();
  if (!row)
    return fail(row.error());
  return *row ? st->integer(0) : 0;
}

std::string Db::lastError() const {
  return sqlite3_errmsg(db_);
}

bool Db::inTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

Result<Transaction> Transaction::begin(Db& db) {
  // IMMEDIATE takes the write lock up front, so a read followed by a write cannot fail midway on
  // upgrading its lock.
  if (Result<void> begun = db.exec("BEGIN IMMEDIATE"); !begun)
    return fail(begun.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // SQLite rolls back by itself on some errors, and a second ROLLBACK would then fail.
  if (db_ != nullptr && db_->inTransaction())
    (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  Result<void> done = db_->exec("COMMIT");
  if (!done)
    return done;  // the destructor rolls back what SQLite left open
  db_ = nullptr;
  return {};
}

}  // namespace zorvik::record::detail
