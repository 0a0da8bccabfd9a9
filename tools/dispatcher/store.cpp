/*
 * Keeps provider registrations and judged attestations in two SQLite tables, one row per key, so
 * that a restart can pick them up. Opening takes the lock, creates the file, checks the schema
 * version and only then creates the tables; a failure at any step yields no Store. Loading turns
 * the rows back into records, and the two put methods write one row each, replacing the row with
 * the same key. Loading and writing share one connection and hold its mutex from preparing a
 * statement to its last step.
 */
#include "tools/dispatcher/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zorvik::localdispatcher {
namespace {

using record::detail::Db;
using record::detail::Statement;

// Written to the file as user_version on each successful open. A new database reads 0 there, which
// passes the check in open() and then becomes 1.
constexpr int kSchemaVersion = 1;

// Runs on every open, so each table is made only if absent; a table that exists keeps its columns,
// whatever this text says. Only signature and error may be null, matching what putAttestation()
// writes for empty texts.
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS providers(
  provider_id TEXT PRIMARY KEY,
  registration TEXT NOT NULL,
  token_digest TEXT NOT NULL,
  registered_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS attestations(
  provider_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  root TEXT NOT NULL,
  public_key TEXT NOT NULL,
  signature TEXT,
  error TEXT,
  verdict TEXT NOT NULL,
  first_key TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (provider_id, epoch, root));
)";

// Drops the fraction of a second: a time 12.9 s after the epoch is stored as 12 and loads as 12.0.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixSeconds(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

}  // namespace

// lock_ is declared before db_, so db_ is destroyed first and the connection is gone before the
// lock is let go.
Store::Store(std::string path, platform::FileLock lock, Db db)
    : path_(std::move(path)), lock_(std::move(lock)), db_(std::move(db)) {}

// The lock comes first, so a second dispatcher is turned away before it creates or opens the
// database itself.
Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  const std::string where = "--db " + path;
  Result<platform::FileLock> lock = platform::lockFile(path + ".lock");
  if (!lock) {
    return fail(where + ": " + lock.error().message() +
                ": another zorvik-dispatcher keeps its state there; stop it, or give this one "
                "another file");
  }
  // Made here with mode 0600 before SQLite sees it: it holds who registered.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The mode applies only when the call creates the file; an existing one keeps its permissions
  // and its content, since nothing truncates it.
  if (fd < 0) {
    return fail(where + ": " + std::strerror(errno) +
                "; give a file in a folder this user may write to");
  }
  ::close(fd);
  // A file just created is empty, which SQLite accepts as a new database.
  Result<Db> db = Db::open(path, false);
  if (!db)
    return fail(where + ": " + db.error().message());
  // Reading the version also makes SQLite look at the file's header, so a file of another kind is
  // refused here, before anything is written to it.
  Result<std::int64_t> version = db->integer("PRAGMA user_version");
  if (!version) {
    return fail(where + ": " + version.error().message() +
                " (is it a zorvik-dispatcher database? give another file)");
  }
  // Must come before the schema runs, which would otherwise stamp a newer file with the lower
  // version.
  if (*version > kSchemaVersion) {
    return fail(where + ": made by a newer zorvik-dispatcher (schema " + std::to_string(*version) +
                "); use that one, or give another file");
  }
  const std::string schema =
      std::string(kSchema) + "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  if (Result<void> made = db->exec(schema); !made) {
    return fail(where + ": " + made.error().message() +
                " (is it a zorvik-dispatcher database? give another file)");
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Store>(new Store(path, std::move(*lock), std::move(*db)));
}

// All or nothing: the first row that cannot be read fails the whole load, and the rows gathered so
// far are dropped. Empty tables give empty vectors.
Result<KeptState> Store::load() {
  std::lock_guard lock(mu_);
  KeptState state;
  Result<Statement> providers = db_.prepare(
      "SELECT provider_id, registration, token_digest, registered_at FROM providers "
      "ORDER BY provider_id");
  if (!providers)
    return fail(Error::wrap("--db " + path_ + ": reading the providers", providers.error()));
  for (;;) {
    Result<bool> row = providers->step();
    if (!row)
      return fail(Error::wrap("--db " + path_ + ": reading the providers", row.error()));
    if (!*row)
      break;
    ProviderRecord p;
    // Columns are counted from 0 here, in the order of the SELECT, while the parameters bound in
    // the put methods start at 1.
    if (Result<void> read = dispatcher::decode(providers->text(1), p.Registration); !read) {
      return fail(Error::wrap("--db " + path_ + ": the registration of provider " +
                                  providers->text(0) + " cannot be read",
                              read.error()));
    }
    // The key column overrides whatever identifier the decoded registration carries, so the record
    // matches the row it came from.
    p.Registration.ProviderID = providers->text(0);
    p.TokenDigest = providers->text(2);
    p.RegisteredAt = fromUnixSeconds(providers->integer(3));
    state.Providers.push_back(std::move(p));
  }
  Result<Statement> attestations = db_.prepare(
      "SELECT provider_id, epoch, root, public_key, signature, error, verdict, first_key, "
      "received_at FROM attestations ORDER BY provider_id, epoch, root");
  if (!attestations)
    return fail(Error::wrap("--db " + path_ + ": reading the attestations", attestations.error()));
  for (;;) {
    Result<bool> row = attestations->step();
    if (!row)
      return fail(Error::wrap("--db " + path_ + ": reading the attestations", row.error()));
    if (!*row)
      break;
    AttestationView v;
    v.Attestation.ProviderID = attestations->text(0);
    v.Attestation.Epoch = attestations->integer(1);
    v.Attestation.Root = attestations->text(2);
    v.Attestation.PublicKey = attestations->text(3);
    v.Attestation.Signature = attestations->text(4);
    v.Attestation.Error = attestations->text(5);
    // Verdicts are stored by name, so verdictNamed() must keep recognising every name that
    // verdictName() has written, or older files no longer load.
    const std::optional<Verdict> verdict = verdictNamed(attestations->text(6));
    if (!verdict) {
      return fail("--db " + path_ + ": an attestation of provider " + v.Attestation.ProviderID +
                  " has the unknown verdict \"" + attestations->text(6) + "\"; give another file");
    }
    v.Verdict = *verdict;
    v.FirstKey = attestations->text(7);
    v.ReceivedAt = fromUnixSeconds(attestations->integer(8));
    state.Attestations.push_back(std::move(v));
  }
  return state;
}

// Encoding needs no connection, so it is done before the mutex is taken, and a record that cannot
// be encoded leaves the table untouched.
Result<void> Store::putProvider(const ProviderRecord& p) {
  Result<std::string> registration = dispatcher::encode(p.Registration);
  if (!registration)
    return fail(registration.error());
  std::lock_guard lock(mu_);
  // Registering again under the same provider_id replaces the whole row, so the earlier token
  // digest goes with it.
  Result<Statement> st = db_.prepare(
      "INSERT OR REPLACE INTO providers(provider_id, registration, token_digest, registered_at) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!st)
    return fail(Error::wrap("--db " + path_ + ": keeping the registration", st.error()));
  st->bind(1, p.Registration.ProviderID)
      .bind(2, *registration)
      .bind(3, p.TokenDigest)
      .bind(4, unixSeconds(p.RegisteredAt));
  if (Result<void> done = st->run(); !done)
    return fail(Error::wrap("--db " + path_ + ": keeping the registration", done.error()));
  return {};
}

Result<void> Store::putAttestation(const AttestationView& v) {
  const Attestation& a = v.Attestation;
  std::lock_guard lock(mu_);
  // The key is provider, epoch and root together: two roots for epoch 5 from one provider make two
  // rows, while a repeat for the same root replaces its row. The replacement covers first_key too,
  // so the caller must pass the first key along each time.
  Result<Statement> st = db_.prepare(
      "INSERT OR REPLACE INTO attestations(provider_id, epoch, root, public_key, signature, "
      "error, verdict, first_key, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st)
    return fail(Error::wrap("--db " + path_ + ": keeping the attestation", st.error()));
  st->bind(1, a.ProviderID).bind(2, a.Epoch).bind(3, a.Root).bind(4, a.PublicKey);
  // An absent signature is stored as NULL rather than as an empty text; the error below is treated
  // the same way.
  if (a.Signature.empty())
    st->bindNull(5);
  else
    st->bind(5, a.Signature);
  if (a.Error.empty())
    st->bindNull(6);
  else
    st->bind(6, a.Error);
  st->bind(7, verdictName(v.Verdict)).bind(8, v.FirstKey).bind(9, unixSeconds(v.ReceivedAt));
  if (Result<void> done = st->run(); !done)
    return fail(Error::wrap("--db " + path_ + ": keeping the attestation", done.error()));
  return {};
}

}  // namespace zorvik::localdispatcher
