/*
 * Stores in an SQLite database which root each epoch of a key is bound to, and a queue of
 * attestations to send. open() and inMemory() both end in prepare(), which applies the settings,
 * checks or makes the schema and compiles the statements that the other methods reset, bind and
 * step. reserve() binds an epoch to a root; recordSigned(), recordRefused() or release() settle
 * that afterwards. Work of several writes runs in one transaction, undone unless commit() is
 * reached. The statements are shared and no lock guards them here, so calls on one record must not
 * overlap.
 */
#include "record/signing_record.h"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/rfc3339.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "record/sqlite_db.h"

namespace zorvik::record {
namespace {

using detail::Db;
using detail::Statement;
using detail::Transaction;

// The length is given because the closing NUL belongs to the header: built from the literal alone,
// the view would stop before it and hold 15 characters.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};

// Every connection: the lock file keeps other processes out, so SQLite's own
// locks are taken once and kept (no shared-memory index beside the log), and
// every commit reaches the disk before it returns.
constexpr std::string_view kSettings = R"(
PRAGMA locking_mode = EXCLUSIVE;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
PRAGMA foreign_keys = ON;
)";

// The primary key of epochs allows one row, and so one root, for a key's epoch. AUTOINCREMENT
// keeps the id of a deleted outbox row from being used again, so an old id cannot hit a newer
// attestation. The partial index covers rows with a null status, the test that the queries for
// waiting rows make. prepare() runs this text at user_version 0, so a change to it does not reach
// records that already exist.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  public_key TEXT NOT NULL UNIQUE,
  origin TEXT NOT NULL,
  added_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS epochs(
  key_id INTEGER NOT NULL REFERENCES keys(id),
  epoch INTEGER NOT NULL,
  root TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('reserved', 'signed')),
  attestation TEXT,
  PRIMARY KEY(key_id, epoch)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key_id INTEGER NOT NULL REFERENCES keys(id),
  epoch INTEGER NOT NULL,
  body TEXT NOT NULL,
  status INTEGER,
  reason TEXT,
  set_aside_at TEXT
);
CREATE INDEX IF NOT EXISTS outbox_waiting ON outbox(key_id, id) WHERE status IS NULL;
)";

std::string now() {
  return rfc3339UTC(std::chrono::system_clock::now());
}

}  // namespace

// These words are stored in the keys table, so changing one leaves older rows with the old word.
// The return after the switch serves a value outside the enumerators.
std::string_view originName(KeyOrigin origin) {
  switch (origin) {
    case KeyOrigin::Made:
      return "made";
    case KeyOrigin::Imported:
      return "imported";
    case KeyOrigin::Migrated:
      return "migrated";
    case KeyOrigin::Entered:
      return "entered";
  }
  return "made";
}

// Has three outcomes: Lock is set; HeldElsewhere and Error are set; or Error alone is set, when
// locking itself failed. open() does not take this lock, so the caller must get it first and keep
// it while the record is in use.
RecordLock lockRecord(std::string_view dir) {
  const std::string lockPath = platform::joinPath({dir, kLockFile});
  auto attempt = platform::tryLockFile(lockPath);
  RecordLock out;
  if (attempt) {
    out.Lock = std::move(*attempt);
    return out;
  }
  // A holder means that the lock is taken; without one the attempt failed for another reason,
  // which is passed on.
  if (!attempt.error().Holder) {
    out.Error = Error::wrap("signing record lock", attempt.error().Error);
    return out;
  }
  out.HeldElsewhere = true;
  std::string who = "another process";
  if (const std::optional<long> pid = attempt.error().Holder->Pid)
    who += " (process ID " + std::to_string(*pid) + ")";
  out.Error = Error("signing record " + platform::joinPath({dir, kRecordFile}) + " is in use by " +
                    who + ": one key must not sign in two places; stop that process first");
  return out;
}

// Members are destroyed in reverse order, so the statements, declared after the connection, are
// gone before it closes. Keep Db first.
struct SigningRecord::Impl {
  explicit Impl(detail::Db d) : Db(std::move(d)) {}
  detail::Db Db;
  Statement KeyID, AddKey, Keys, Judge, Reserve, Sign, Release, Epochs, Enqueue, IsWaiting,
      WaitingSize, Waiting, Sent, SetAside, Prune, SetAsideList, AllWaiting;
};

SigningRecord::SigningRecord(std::string path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as the unique_ptr needs the full type to destroy it.
SigningRecord::~SigningRecord() = default;

Result<std::unique_ptr<SigningRecord>> SigningRecord::open(const std::string& path) {
  const auto where = [&](Error cause) { return Error::wrap(path, std::move(cause)); };
  // Only a name that is not there is a new record: a link to nothing (a
  // volume not mounted yet) or an unreadable file could hide signed epochs.
  std::array<char, kSqliteMagic.size()> head{};
  const platform::FileHead found = platform::readFileHead(path, head);
  bool create = false;
  switch (found.Found) {
    case platform::FileHead::FoundKind::Nothing:
      create = true;
      break;
    case platform::FileHead::FoundKind::File:
      // An empty file passes: the create step below leaves one if the process stops before the
      // schema is written, and SQLite takes it for a new database. A file of 5 bytes is refused by
      // its length, before the comparison.
      if (found.Size != 0 && (found.Length < head.size() ||
                              std::string_view(head.data(), found.Length) != kSqliteMagic)) {
        return fail(path +
                    ": not a signing record (not an SQLite database); move it aside or "
                    "restore the record from its backup");
      }
      break;
    case platform::FileHead::FoundKind::NotAFile:
    case platform::FileHead::FoundKind::Unreadable:
      return fail(Error(found.Error.message() +
                        "; the signing record is left as it is: make it readable (or mount or "
                        "restore what it points to), then start again"));
  }
  if (create) {
    // Owner-only from the first byte: SQLite creates it with the umask's mode.
    if (Result<void> made = platform::writeFileAtomic(path, "", 0600); !made)
      return fail(where(made.error()));
  }
  Result<Db> db = Db::open(path, false);
  if (!db)
    return fail(where(db.error()));
  auto impl = std::make_unique<Impl>(std::move(*db));
  std::unique_ptr<SigningRecord> record(new SigningRecord(path, std::move(impl)));
  // A record that fails here is destroyed together with its connection, so the caller does not get
  // one that is half prepared.
  if (Result<void> ready = record->prepare(); !ready)
    return fail(where(ready.error()));
  return record;
}

// Goes through the same prepare() as a file, so the schema and statements are the same. The
// contents vanish with the object, and asking for WAL has no effect on a database in memory.
Result<std::unique_ptr<SigningRecord>> SigningRecord::inMemory() {
  Result<Db> db = Db::open(":memory:", true);
  if (!db)
    return fail(db.error());
  auto impl = std::make_unique<Impl>(std::move(*db));
  std::unique_ptr<SigningRecord> record(new SigningRecord("(in memory)", std::move(impl)));
  if (Result<void> ready = record->prepare(); !ready)
    return fail(ready.error());
  return record;
}

Result<void> SigningRecord::prepare() {
  Db& db = impl_->Db;
  // Has to run before the first transaction: inside one, SQLite does not switch to WAL and ignores
  // a change of foreign_keys.
  if (Result<void> set = db.exec(kSettings); !set)
    return set;
  // The settings take effect with the first access, which also finds out
  // whether the file is a database at all.
  Result<std::int64_t> schema = db.integer("PRAGMA user_version");
  if (!schema)
    return fail(schema.error());
  Result<std::int64_t> appId = db.integer("PRAGMA application_id");
  if (!appId)
    return fail(appId.error());
  // Tested before anything is created, so a record with a newer schema keeps its tables and
  // version as they are.
  if (*schema > kSchemaVersion) {
    return fail("the signing record has schema version " + std::to_string(*schema) +
                ", newer than this program's " + std::to_string(kSchemaVersion) +
                ": run the version of the node that wrote it, or a newer one");
  }
  // A database that has not set user_version reports 0, so a new file and one of another program
  // look alike here. The table count and the application id part them: no tables means new, three
  // tables under another id are refused.
  if (*schema == 0) {
    Result<std::int64_t> tables = db.integer("SELECT count(*) FROM sqlite_schema");
    if (!tables)
      return fail(tables.error());
    if (*tables != 0 && *appId != kApplicationId)
      return fail("not a signing record (an SQLite database of something else)");
    // Tables, application id and version are committed together. A crash before the commit leaves
    // version 0 without the tables, and the next start makes them again.
    Result<Transaction> tx = Transaction::begin(db);
    if (!tx)
      return fail(tx.error());
    if (Result<void> made = db.exec(kSchema); !made)
      return made;
    if (Result<void> v = db.exec("PRAGMA application_id = " + std::to_string(kApplicationId) +
                                 "; PRAGMA user_version = " + std::to_string(kSchemaVersion));
        !v)
      return v;
    if (Result<void> done = tx->commit(); !done)
      return done;
  } else if (*appId != kApplicationId) {
    return fail("not a signing record (an SQLite database of something else)");
  }

  // Pairs a field of Impl with its text so that one loop can fill them all. A new statement needs
  // both a field and a row in the table below.
  struct Sql {
    Statement Impl::*Field;
    std::string_view Text;
  };
  // Parameter numbers and column order must match the bind() calls and column reads in the methods
  // below. Sign turns a reserved row into a signed one in place, and its WHERE clause keeps a
  // stored root from being replaced by another. Release deletes a reservation with the given root
  // and leaves signed rows alone.
  static constexpr Sql kStatements[] = {
      {&Impl::KeyID, "SELECT id FROM keys WHERE public_key = ?1"},
      {&Impl::AddKey,
       "INSERT INTO keys(public_key, origin, added_at) VALUES(?1, ?2, ?3) "
       "ON CONFLICT(public_key) DO NOTHING"},
      {&Impl::Keys,
       "SELECT k.public_key, k.origin, k.added_at, "
       "  (SELECT count(*) FROM epochs e WHERE e.key_id = k.id AND e.state = 'signed'), "
       "  (SELECT count(*) FROM epochs e WHERE e.key_id = k.id AND e.state = 'reserved'), "
       "  (SELECT min(epoch) FROM epochs e WHERE e.key_id = k.id), "
       "  (SELECT max(epoch) FROM epochs e WHERE e.key_id = k.id) "
       "FROM keys k ORDER BY k.id"},
      {&Impl::Judge,
       "SELECT root, state, attestation FROM epochs WHERE key_id = ?1 AND epoch = ?2"},
      {&Impl::Reserve,
       "INSERT INTO epochs(key_id, epoch, root, state) VALUES(?1, ?2, ?3, 'reserved')"},
      {&Impl::Sign,
       "INSERT INTO epochs(key_id, epoch, root, state, attestation) VALUES(?1, ?2, ?3, 'signed', "
       "?4) "
       "ON CONFLICT(key_id, epoch) DO UPDATE SET state = 'signed', attestation = "
       "excluded.attestation "
       "WHERE root = excluded.root"},
      {&Impl::Release,
       "DELETE FROM epochs WHERE key_id = ?1 AND epoch = ?2 AND root = ?3 AND state = 'reserved'"},
      {&Impl::Epochs, "SELECT epoch, root, state FROM epochs WHERE key_id = ?1 ORDER BY epoch"},
      {&Impl::Enqueue, "INSERT INTO outbox(key_id, epoch, body) VALUES(?1, ?2, ?3)"},
      {&Impl::IsWaiting, "SELECT 1 FROM outbox WHERE key_id = ?1 AND body = ?2 LIMIT 1"},
      {&Impl::WaitingSize,
       "SELECT count(*), total(length(CAST(body AS BLOB))) FROM outbox "
       "WHERE key_id = ?1 AND status IS NULL"},
      {&Impl::Waiting,
       "SELECT id, epoch, body FROM outbox WHERE key_id = ?1 AND status IS NULL ORDER BY id LIMIT "
       "?2"},
      {&Impl::Sent, "DELETE FROM outbox WHERE id = ?1"},
      {&Impl::SetAside,
       "UPDATE outbox SET status = ?2, reason = ?3, set_aside_at = ?4 WHERE id = ?1"},
      {&Impl::Prune,
       "DELETE FROM outbox WHERE status IS NOT NULL AND id NOT IN "
       "(SELECT id FROM outbox WHERE status IS NOT NULL ORDER BY id DESC LIMIT ?1)"},
      {&Impl::SetAsideList,
       "SELECT o.id, k.public_key, o.epoch, o.body, o.status, o.reason, o.set_aside_at "
       "FROM outbox o JOIN keys k ON k.id = o.key_id WHERE o.status IS NOT NULL ORDER BY o.id"},
      {&Impl::AllWaiting,
       "SELECT o.id, k.public_key, o.epoch, o.body FROM outbox o JOIN keys k ON k.id = o.key_id "
       "WHERE o.status IS NULL ORDER BY o.id"},
  };
  // Comes after the schema step, since SQLite cannot compile a statement that names a table not
  // yet there.
  for (const Sql& s : kStatements) {
    Result<Statement> stmt = db.prepare(s.Text);
    if (!stmt)
      return fail(stmt.error());
    (*impl_).*(s.Field) = std::move(*stmt);
  }
  return {};
}

// Turns a public key into the row id that the other tables refer to, and fails for a key that is
// not in the record.
Result<std::int64_t> SigningRecord::keyId(std::string_view publicKey) {
  Statement& q = impl_->KeyID;
  q.reset();
  q.bind(1, publicKey);
  Result<bool> row = q.step();
  if (!row)
    return fail(row.error());
  // Zero can stand for "no row" because AddKey leaves the id to SQLite, which counts from 1. The
  // column is read before the reset, which ends the row.
  const std::int64_t id = *row ? q.integer(0) : 0;
  q.reset();
  if (id == 0)
    return fail("the key " + std::string(publicKey) + " is not in the signing record");
  return id;
}

// An unknown key is a plain false here, where keyId() makes it an error.
Result<bool> SigningRecord::knowsKey(std::string_view publicKey) {
  Statement& q = impl_->KeyID;
  q.reset();
  q.bind(1, publicKey);
  Result<bool> row = q.step();
  q.reset();
  return row;
}

// A key that is already there keeps its first origin and date, and the call still succeeds. It
// begins no transaction, so importKeys() can call it inside its own.
Result<void> SigningRecord::addKey(std::string_view publicKey, KeyOrigin origin) {
  Statement& q = impl_->AddKey;
  q.reset();
  q.bind(1, publicKey).bind(2, originName(origin)).bind(3, now());
  return q.run();
}

Result<std::vector<KeyEntry>> SigningRecord::keys() {
  Statement& q = impl_->Keys;
  // Resetting before use matters as well as after: an earlier call that returned on an error
  // leaves the statement unreset.
  q.reset();
  std::vector<KeyEntry> out;
  for (;;) {
    Result<bool> row = q.step();
    if (!row)
      return fail(row.error());
    if (!*row)
      break;
    KeyEntry k;
    k.PublicKey = q.text(0);
    k.Origin = q.text(1);
    k.AddedAt = q.text(2);
    k.Signed = q.integer(3);
    k.Reserved = q.integer(4);
    // min() and max() over no rows are NULL, so a key without epochs keeps the defaults for
    // FirstEpoch and LastEpoch.
    if (!q.isNull(5))
      k.FirstEpoch = q.integer(5);
    if (!q.isNull(6))
      k.LastEpoch = q.integer(6);
    out.push_back(std::move(k));
  }
  q.reset();
  return out;
}

// Looks the epoch up and, if it is free, inserts it in the same transaction. If epoch 7 is
// reserved with root A, asking for A again gives Reserved without Fresh, and asking for B gives
// Other with A in Root. Fresh marks a row that this very call made.
Result<Standing> SigningRecord::reserve(std::string_view publicKey, std::int64_t epoch,
                                        std::string_view root) {
  Result<std::int64_t> id = keyId(publicKey);
  if (!id)
    return fail(id.error());
  Result<Transaction> tx = Transaction::begin(impl_->Db);
  if (!tx)
    return fail(tx.error());
  Statement& q = impl_->Judge;
  q.reset();
  q.bind(1, *id).bind(2, epoch);
  Result<bool> row = q.step();
  if (!row)
    return fail(row.error());
  Standing standing;
  if (*row) {
    standing.Root = q.text(0);
    // An epoch imported without its attestation may be signed again with
    // the same root: the signature is the same.
    standing.Attestation = q.text(2);
    // The remaining column is read before the reset below, after which the row is gone.
    const bool isSigned = q.text(1) == "signed" && !standing.Attestation.empty();
    q.reset();
    if (standing.Root != root)
      standing.Kind = Standing::StandingKind::Other;
    else if (isSigned)
      standing.Kind = Standing::StandingKind::SignedSame;
    else
      standing.Kind = Standing::StandingKind::Reserved;
    return standing;  // nothing written: the transaction rolls back
  }
  q.reset();
  // This insert has no conflict clause, so if the epoch did have a row, the primary key would make
  // it fail instead of replacing the root.
  Statement& r = impl_->Reserve;
  r.reset();
  r.bind(1, *id).bind(2, epoch).bind(3, root);
  if (Result<void> done = r.run(); !done)
    return fail(done.error());
  // Reserved may be reported after this succeeds and not before: a caller that signs on the answer
  // relies on the row still being there after a crash.
  if (Result<void> done = tx->commit(); !done)
    return fail(done.error());
  standing.Kind = Standing::StandingKind::Reserved;
  standing.Root = std::string(root);
  standing.Fresh = true;
  return standing;
}

Result<void> SigningRecord::recordSigned(std::string_view publicKey, std::int64_t epoch,
                                         std::string_view root, std::string_view attestation) {
  return settle(publicKey, epoch, root, attestation, true);
}

// Deletes the reservation, which frees the epoch for another root, yet queues the attestation just
// as recordSigned() does.
Result<void> SigningRecord::recordRefused(std::string_view publicKey, std::int64_t epoch,
                                          std::string_view root, std::string_view attestation) {
  return settle(publicKey, epoch, root, attestation, false);
}

// Changes the epoch's row and queues the attestation in one transaction, so a crash between the
// two writes leaves neither behind.
Result<void> SigningRecord::settle(std::string_view publicKey, std::int64_t epoch,
                                   std::string_view root, std::string_view attestation,
                                   bool signedIt) {
  Result<std::int64_t> id = keyId(publicKey);
  if (!id)
    return fail(id.error());
  Result<Transaction> tx = Transaction::begin(impl_->Db);
  if (!tx)
    return fail(tx.error());
  Statement& change = signedIt ? impl_->Sign : impl_->Release;
  change.reset();
  change.bind(1, *id).bind(2, epoch).bind(3, root);
  // Release has three parameters, so the fourth is bound for Sign alone.
  if (signedIt)
    change.bind(4, attestation);
  if (Result<void> done = change.run(); !done)
    return fail(done.error());
  // A plain insert, without the search for an equal body that enqueue() makes.
  Statement& e = impl_->Enqueue;
  e.reset();
  e.bind(1, *id).bind(2, epoch).bind(3, attestation);
  if (Result<void> done = e.run(); !done)
    return fail(done.error());
  return tx->commit();
}

// Also succeeds, deleting nothing, when the epoch has no row, is signed already or is held with
// another root. Unlike recordRefused(), it queues nothing.
Result<void> SigningRecord::release(std::string_view publicKey, std::int64_t epoch,
                                    std::string_view root) {
  Result<std::int64_t> id = keyId(publicKey);
  if (!id)
    return fail(id.error());
  Statement& r = impl_->Release;
  r.reset();
  r.bind(1, *id).bind(2, epoch).bind(3, root);
  return r.run();
}

Result<std::vector<EpochEntry>> SigningRecord::epochs(std::string_view publicKey) {
  Result<std::int64_t> id = keyId(publicKey);
  if (!id)
    return fail(id.error());
  Statement& q = impl_->Epochs;
  q.reset();
  q.bind(1, *id);
  std::vector<EpochEntry> out;
  for (;;) {
    Result<bool> row = q.step();
    if (!row)
      return fail(row.error());
    if (!*row)
      break;
    // The query does not fetch the attestation, so that field stays empty even for a signed epoch.
    out.push_back(EpochEntry{q.integer(0), q.text(1), q.text(2) == "signed", {}});
  }
  q.reset();
  return out;
}

// All or nothing for the whole list: a conflict or failure returns before the commit, and the keys
// and epochs added so far are undone. The helpers called inside must not begin a transaction of
// their own, because SQLite does not nest BEGIN.
Result<void> SigningRecord::importKeys(const std::vector<KeyEpochs>& keys, KeyOrigin origin) {
  Result<Transaction> tx = Transaction::begin(impl_->Db);
  if (!tx)
    return fail(tx.error());
  for (const KeyEpochs& key : keys) {
    if (Result<void> added = addKey(key.PublicKey, origin); !added)
      return added;
    Result<std::int64_t> id = keyId(key.PublicKey);
    if (!id)
      return fail(id.error());
    for (const EpochEntry& e : key.Epochs) {
      Statement& q = impl_->Judge;
      q.reset();
      q.bind(1, *id).bind(2, e.Epoch);
      Result<bool> row = q.step();
      if (!row)
        return fail(row.error());
      // The same root leaves the row as it is: a reserved epoch stays reserved, and an attestation
      // already held is kept. Another root ends the import.
      if (*row) {
        const std::string held = q.text(0);
        q.reset();
        if (held != e.Root) {
          return fail("epoch " + std::to_string(e.Epoch) + " of key " + key.PublicKey +
                      ": the record holds root " + held + ", the file root " + e.Root +
                      "; nothing was imported");
        }
        continue;
      }
      q.reset();
      // The Signed field of the entry is not consulted: an epoch new to this record is stored as
      // signed. With no attestation it gets NULL, and reserve() then still grants the same root.
      Statement& s = impl_->Sign;
      s.reset();
      s.bind(1, *id).bind(2, e.Epoch).bind(3, e.Root);
      if (e.Attestation.empty())
        s.bindNull(4);
      else
        s.bind(4, e.Attestation);
      if (Result<void> done = s.run(); !done)
        return fail(done.error());
    }
    // Going through enqueue() means that importing the same list twice does not queue a body
    // twice. New rows get rising ids, so the order of the list is the order of sending.
    for (const auto& [epoch, body] : key.Waiting) {
      if (Result<void> queued = enqueue(key.PublicKey, epoch, body); !queued)
        return queued;
    }
  }
  return tx->commit();
}

// Succeeds without writing when the key already has a row with this body. The search ignores the
// status, so a body that was set aside and is still kept is not queued again.
Result<void> SigningRecord::enqueue(std::string_view publicKey, std::int64_t epoch,
                                    std::string_view body) {
  Result<std::int64_t> id = keyId(publicKey);
  if (!id)
    return fail(id.error());
  Statement& w = impl_->IsWaiting;
  w.reset();
  w.bind(1, *id).bind(2, body);
  Result<bool> there = w.step();
  w.reset();
  if (!there)
    return fail(there.error());
  if (*there)
    return {};
  Statement& e = impl_->Enqueue;
  e.reset();
  e.bind(1, *id).bind(2, epoch).bind(3, body);
  return e.run();
}

// Gives the number of waiting attestations and their total size in bytes. The cast to BLOB makes
// length() count bytes instead of characters.
Result<OutboxSize> SigningRecord::waitingSize(std::string_view publicKey) {
  Result<std::int64_t> id = keyId(publicKey);
  if (!id)
    return fail(id.error());
  Statement& q = impl_->WaitingSize;
  q.reset();
  q.bind(1, *id);
  // An aggregate without GROUP BY yields one row even for an empty queue, and total() is then 0
  // where sum() would be NULL. That is why the row itself is not tested.
  Result<bool> row = q.step();
  if (!row)
    return fail(row.error());
  OutboxSize size{q.integer(0), q.integer(1)};
  q.reset();
  return size;
}

namespace {

// Expects q to be reset and bound by the caller. The flags must match its SELECT list, because c
// counts the columns as they are taken: without the key the epoch is column 1 and the body 2; with
// it they are 2 and 3, and the set-aside fields follow from 4.
Result<std::vector<Attestation>> readAttestations(Statement& q, bool withKey, bool setAside,
                                                  std::string_view publicKey = {}) {
  std::vector<Attestation> out;
  for (;;) {
    Result<bool> row = q.step();
    if (!row)
      return fail(row.error());
    if (!*row)
      break;
    Attestation a;
    int c = 0;
    a.Id = q.integer(c++);
    a.PublicKey = withKey ? q.text(c++) : std::string(publicKey);
    a.Epoch = q.integer(c++);
    a.Body = q.text(c++);
    if (setAside) {
      a.Status = static_cast<long>(q.integer(c++));
      a.Reason = q.text(c++);
      a.SetAsideAt = q.text(c++);
    }
    out.push_back(std::move(a));
  }
  q.reset();
  return out;
}

}  // namespace

// Gives up to limit attestations, oldest first, and leaves them queued: the same rows come back
// until sent() or setAside() is called for them. SQLite takes a negative limit as no limit.
Result<std::vector<Attestation>> SigningRecord::waiting(std::string_view publicKey,
                                                        std::int64_t limit) {
  Result<std::int64_t> id = keyId(publicKey);
  if (!id)
    return fail(id.error());
  Statement& q = impl_->Waiting;
  q.reset();
  q.bind(1, *id).bind(2, limit);
  return readAttestations(q, false, false, publicKey);
}

// An id that is no longer there deletes nothing and still counts as success, so repeating the call
// does no harm.
Result<void> SigningRecord::sent(std::int64_t id) {
  Statement& q = impl_->Sent;
  q.reset();
  q.bind(1, id);
  return q.run();
}

// Giving the row a status is what takes it out of the waiting queries. Marking and pruning share a
// transaction, so a failed prune also undoes the mark.
Result<void> SigningRecord::setAside(std::int64_t id, long status, std::string_view reason,
                                     std::int64_t keep) {
  Result<Transaction> tx = Transaction::begin(impl_->Db);
  if (!tx)
    return fail(tx.error());
  Statement& q = impl_->SetAside;
  q.reset();
  q.bind(1, id).bind(2, static_cast<std::int64_t>(status)).bind(3, reason).bind(4, now());
  if (Result<void> done = q.run(); !done)
    return done;
  // Keeps the set-aside rows with the highest ids, over all keys together. With keep at 2 and rows
  // 3, 5 and 8 set aside, row 3 is deleted; waiting rows are not touched.
  Statement& p = impl_->Prune;
  p.reset();
  p.bind(1, keep);
  if (Result<void> done = p.run(); !done)
    return done;
  return tx->commit();
}

Result<std::vector<Attestation>> SigningRecord::setAsideList() {
  Statement& q = impl_->SetAsideList;
  q.reset();
  // The flags match a SELECT that carries both the key and the three set-aside columns.
  return readAttestations(q, true, true);
}

// Covers all keys in the order of queuing and has no limit, so the whole queue is held in memory
// at once.
Result<std::vector<Attestation>> SigningRecord::allWaiting() {
  Statement& q = impl_->AllWaiting;
  q.reset();
  return readAttestations(q, true, false);
}

}  // namespace zorvik::record
