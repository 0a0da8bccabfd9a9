// The signing record: what one root per epoch means in the store (the
// reservation, the verdicts), the outbox, moving a key's history between
// records, and files that are no record or of a newer schema.
#include "record/signing_record.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "record/interchange.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using record::EpochEntry;
using record::KeyEpochs;
using record::KeyOrigin;
using record::SigningRecord;
using Kind = record::Standing::StandingKind;

// Keys and roots share one form, 64 lowercase hexadecimal characters. Each constant repeats a
// different character, so a mixed-up value shows at once in a failure message.
const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');
const std::string kRootA(64, '1');
const std::string kRootB(64, '2');

// Returns null on failure instead of ending the test, so a caller checks the pointer before using
// it. The error is read only when the expectation fails, because the message after the macro is
// not evaluated otherwise.
std::unique_ptr<SigningRecord> openAt(const std::string& path) {
  auto rec = SigningRecord::open(path);
  EXPECT_TRUE(rec) << rec.error().message();
  return rec ? std::move(*rec) : nullptr;
}

// Each test gets a directory and a record file of its own, with kKey already added. kOtherKey is
// left out, so a test that needs it adds it or checks that it is unknown.
class SigningRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = openAt(path());
    ASSERT_NE(rec_, nullptr);
    ASSERT_TRUE(rec_->addKey(kKey, KeyOrigin::Made));
  }
  std::string path() const { return dir_.path("signing-record.sqlite"); }
  // Closes the record and opens it again, as a restart does.
  void reopen() {
    // The old record must go first. The assignment alone would open the file a second time while
    // the first connection was still alive, which is not what a restart does.
    rec_.reset();
    rec_ = openAt(path());
    ASSERT_NE(rec_, nullptr);
  }

  // Declared before rec_ and therefore destroyed after it: the database is closed before its
  // directory goes.
  TempDir dir_;
  std::unique_ptr<SigningRecord> rec_;
};

TEST_F(SigningRecordTest, OneRootPerEpochFromTheReservationOn) {
  // Reserved: counts as signed with its root, also after a restart (a crash
  // between reservation and verdict).
  auto first = rec_->reserve(kKey, 42, kRootA);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Kind, Kind::Reserved);
  // Fresh marks the call that made the reservation. Asking again with the same root also gives
  // Reserved, but with Fresh false.
  EXPECT_TRUE(first->Fresh);
  reopen();
  const struct {
    const char* name;
    const std::string& root;
    Kind want;
    bool fresh;
  } rows[] = {
      {"same root again: may be judged", kRootA, Kind::Reserved, false},
      {"another root: refused", kRootB, Kind::Other, false},
  };
  for (const auto& r : rows) {
    auto s = rec_->reserve(kKey, 42, r.root);
    ASSERT_TRUE(s) << r.name;
    EXPECT_EQ(s->Kind, r.want) << r.name;
    EXPECT_EQ(s->Fresh, r.fresh) << r.name;
    // The answer carries the root the record holds, not the one asked for: a request with kRootB
    // still gets kRootA back, so the caller can name the conflict.
    EXPECT_EQ(s->Root, kRootA) << r.name;
  }
  // Signed: the same root is answered with its attestation, another refused.
  ASSERT_TRUE(rec_->recordSigned(kKey, 42, kRootA, "{\"signed\":42}"));
  auto same = rec_->reserve(kKey, 42, kRootA);
  ASSERT_TRUE(same);
  // Before the verdict the same question gave Reserved. Once signed, the stored attestation is
  // returned, so nothing has to be signed again.
  EXPECT_EQ(same->Kind, Kind::SignedSame);
  EXPECT_EQ(same->Attestation, "{\"signed\":42}");
  EXPECT_EQ(rec_->reserve(kKey, 42, kRootB)->Kind, Kind::Other);
  // Another key is a record of its own.
  ASSERT_TRUE(rec_->addKey(kOtherKey, KeyOrigin::Made));
  // The rule holds per pair of key and epoch: kRootB was just refused for epoch 42 under kKey and
  // is accepted for epoch 42 under kOtherKey.
  EXPECT_EQ(rec_->reserve(kOtherKey, 42, kRootB)->Kind, Kind::Reserved);
}

TEST_F(SigningRecordTest, AFailedVerdictReleasesTheEpoch) {
  ASSERT_EQ(rec_->reserve(kKey, 7, kRootA)->Kind, Kind::Reserved);
  ASSERT_TRUE(rec_->recordRefused(kKey, 7, kRootA, "{\"error\":\"bad\"}"));
  EXPECT_EQ(rec_->reserve(kKey, 7, kRootB)->Kind, Kind::Reserved)
      << "nothing was signed for epoch 7, so another root may be judged";
  // release() drops a reservation, never a signature.
  ASSERT_TRUE(rec_->release(kKey, 7, kRootB));
  ASSERT_EQ(rec_->reserve(kKey, 8, kRootA)->Kind, Kind::Reserved);
  ASSERT_TRUE(rec_->recordSigned(kKey, 8, kRootA, "{}"));
  // The call succeeds although it changes nothing: epoch 8 is already signed, and the next line
  // shows that kRootB is still refused there.
  ASSERT_TRUE(rec_->release(kKey, 8, kRootA));
  EXPECT_EQ(rec_->reserve(kKey, 8, kRootB)->Kind, Kind::Other);
  auto waiting = rec_->waiting(kKey, 10);
  ASSERT_TRUE(waiting);
  // Both verdicts put their body in the outbox, the refusal for epoch 7 and the attestation for
  // epoch 8, oldest first. Giving the epoch free again does not take the refusal back out.
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ(waiting->at(0).Body, "{\"error\":\"bad\"}");
  EXPECT_EQ(waiting->at(0).Epoch, 7);
}

TEST_F(SigningRecordTest, TheOutboxKeepsOrderSetsAsideAndTakesNoCopies) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rec_->enqueue(kKey, i, "{\"n\":" + std::to_string(i) + "}"));
  ASSERT_TRUE(rec_->enqueue(kKey, 1, "{\"n\":1}")) << "a copy is no error";
  EXPECT_EQ(rec_->waitingSize(kKey)->Count, 3);
  // Each body, such as {"n":0}, is 7 bytes long, so three make 21. The copy of {"n":1} adds
  // neither to the count nor to the bytes.
  EXPECT_EQ(rec_->waitingSize(kKey)->Bytes, 3 * 7);
  auto waiting = rec_->waiting(kKey, 10);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 3u);
  // Setting aside and sending both take an entry out of the queue, but only the first keeps it,
  // with its status and reason. Of bodies 0, 1 and 2 only 2 is still waiting after the reopen.
  ASSERT_TRUE(rec_->setAside(waiting->at(0).Id, 413, "too large"));
  ASSERT_TRUE(rec_->sent(waiting->at(1).Id));
  reopen();
  waiting = rec_->waiting(kKey, 10);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->at(0).Body, "{\"n\":2}");
  auto aside = rec_->setAsideList();
  ASSERT_TRUE(aside);
  ASSERT_EQ(aside->size(), 1u);
  EXPECT_EQ(aside->at(0).Status, 413);
  EXPECT_EQ(aside->at(0).Reason, "too large");
  EXPECT_EQ(aside->at(0).PublicKey, kKey);
  // What was set aside is not queued again; what was accepted may be.
  ASSERT_TRUE(rec_->enqueue(kKey, 0, "{\"n\":0}"));
  ASSERT_TRUE(rec_->enqueue(kKey, 1, "{\"n\":1}"));
  // Body 2 never left and body 1 is queued again after being sent. Body 0 is in the list set
  // aside, so its enqueue succeeds without adding an entry.
  EXPECT_EQ(rec_->waitingSize(kKey)->Count, 2);
  // Only the newest `keep` set aside stay.
  waiting = rec_->waiting(kKey, 10);
  // Starts with body 0 set aside and bodies 2 and 1 waiting, in that order because 1 was queued
  // again later. Setting aside 2 makes two entries; setting aside 1 makes three, and the limit of
  // 2 then drops body 0, the oldest.
  for (const auto& a : *waiting)
    ASSERT_TRUE(rec_->setAside(a.Id, 400, "no", 2));
  aside = rec_->setAsideList();
  ASSERT_EQ(aside->size(), 2u);
  EXPECT_EQ(aside->at(0).Body, "{\"n\":2}");
  EXPECT_EQ(aside->at(1).Body, "{\"n\":1}");
}

TEST_F(SigningRecordTest, ExportThenImportRoundTripsAndAConflictImportsNothing) {
  // A negative epoch and the largest signed 64-bit one, to show that neither is cut or rounded on
  // the way through the JSON text. The first is signed and the second only reserved, yet the
  // export lists both in the same form.
  ASSERT_EQ(rec_->reserve(kKey, -3, kRootA)->Kind, Kind::Reserved);
  ASSERT_TRUE(rec_->recordSigned(kKey, -3, kRootA, "{}"));
  ASSERT_EQ(rec_->reserve(kKey, 9223372036854775807, kRootB)->Kind, Kind::Reserved);
  auto exported = record::exportRecord(*rec_);
  ASSERT_TRUE(exported);
  const std::string text = record::writeInterchange(*exported);
  // Compared byte for byte: epochs in ascending order, no attestation and no mark of signed or
  // reserved, and one line end after the object.
  EXPECT_EQ(text, R"({"format":"zorvik-signing-record","version":1,"keys":[{"public_key":")" +
                      kKey + R"(","epochs":[{"epoch":-3,"root":")" + kRootA +
                      R"("},{"epoch":9223372036854775807,"root":")" + kRootB + "\"}]}]}\n");

  TempDir other;
  auto target = openAt(other.path("r.sqlite"));
  ASSERT_NE(target, nullptr);
  auto read = record::readInterchange(text, "moved.json");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(target->importKeys(*read, KeyOrigin::Imported));
  ASSERT_TRUE(target->importKeys(*read, KeyOrigin::Imported)) << "importing twice changes nothing";
  auto again = record::exportRecord(*target);
  ASSERT_TRUE(again);
  // Exporting the target gives the very text that was imported, even after two imports, so the
  // file loses nothing that a later export would need.
  EXPECT_EQ(record::writeInterchange(*again), text);
  auto keys = target->keys();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(0).Origin, "imported");
  // An imported epoch may be signed again with its root (the signature is
  // the same), never with another.
  EXPECT_EQ(target->reserve(kKey, -3, kRootA)->Kind, Kind::Reserved);
  // Epoch -3 was signed in the source record, but the file carries no attestation. The target
  // therefore answers Reserved for its root where the source would answer SignedSame, and it still
  // refuses any other root.
  EXPECT_EQ(target->reserve(kKey, -3, kRootB)->Kind, Kind::Other);

  // A file that gives another root for a held epoch: refused whole.
  std::vector<KeyEpochs> conflicting{
      {kOtherKey, {EpochEntry{1, kRootA, true, {}}}, {}},
      {kKey, {EpochEntry{5, kRootA, true, {}}, EpochEntry{-3, kRootB, true, {}}}, {}},
  };
  // The conflict at epoch -3 comes last on purpose: kOtherKey and epoch 5 are both acceptable and
  // stand before it, so an import that wrote as it went would leave them behind.
  auto refused = target->importKeys(conflicting, KeyOrigin::Imported);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "epoch -3 of key " + kKey + ": the record holds root " +
                                           kRootA + ", the file root " + kRootB +
                                           "; nothing was imported");
  EXPECT_FALSE(*target->knowsKey(kOtherKey));
  // Asked with kRootB although the file gave kRootA for epoch 5: had that entry been stored, the
  // answer would be Other.
  EXPECT_EQ(target->reserve(kKey, 5, kRootB)->Kind, Kind::Reserved) << "epoch 5 came not in";
}

TEST(SigningRecordInterchange, MalformedOrForeignFilesAreRefusedWithTheirPlace) {
  // Both are well formed, so each row that uses them gets past the form checks and fails only for
  // the fault it is about.
  const std::string key = std::string(64, 'c');
  const std::string root = std::string(64, 'd');
  const std::string head = R"({"format":"zorvik-signing-record","version":1,"keys":)";
  // Columns count from 1 and point at the value where the reader stopped. In the first row that is
  // 54, the bracket after "keys":, and not the version at 45, so format and version are judged on
  // reaching the keys. For an epoch given twice, 250 is the start of the second root.
  const struct {
    std::string text;
    std::string error;
  } rows[] = {
      {R"({"format":"zorvik-signing-record","version":2,"keys":[]})",
       "f.json: line 1, column 54: interchange version 2 is newer than this program reads (1): "
       "import it with a newer zorvik-node"},
      {R"({"format":"something-else","version":1,"keys":[]})",
       "f.json: line 1, column 47: not a signing record interchange file (format "
       "\"something-else\", want \"zorvik-signing-record\")"},
      {head + R"([{"public_key":"ABC","epochs":[]}]})",
       "f.json: line 1, column 69: a public key is 64 lowercase hexadecimal characters"},
      {head + R"([{"public_key":")" + key + R"(","epochs":[{"epoch":1.5,"root":")" + root +
           "\"}]}]}",
       "f.json: line 1, column 155: want a whole number of 64 bits, not 1.5"},
      {head + R"([{"public_key":")" + key + R"(","epochs":[{"epoch":1,"root":")" + root +
           R"("},{"epoch":1,"root":")" + key + "\"}]}]}",
       "f.json: line 1, column 250: epoch 1 is given two roots, " + root + " and " + key},
      {head + "[]} x", "f.json: line 1, column 58: text after the record's object"},
      {head + R"([{"public_key":")" + key + R"(","epochs":[],"extra":1}]})",
       "f.json: line 1, column 156: unknown member \"extra\""},
      {"", "f.json: line 1, column 1: want an object"},
  };
  for (const auto& r : rows) {
    auto read = record::readInterchange(r.text, "f.json");
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().message(), r.error) << r.text;
  }
}

TEST(SigningRecordFile, FilesThatAreNoRecordAreLeftAsTheyAre) {
  TempDir dir;
  const std::string notDb = dir.path("text");
  { std::ofstream(notDb, std::ios::binary) << "zorvik batch ledger 1\n"; }
  // The file holds the first line of a batch ledger, a real file of the wrong kind. open() must
  // refuse it without making it a database, which the comparison of its content afterwards
  // confirms.
  auto rec = SigningRecord::open(notDb);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), notDb +
                                       ": not a signing record (not an SQLite database); "
                                       "move it aside or restore the record from its backup");
  EXPECT_EQ(fileText(notDb), "zorvik batch ledger 1\n");

#ifndef _WIN32
  // A link to nothing (a volume not mounted yet) is no new record.
  const std::string link = dir.path("link.sqlite");
  // Not even the directory of the target exists. The check below that it is still missing shows
  // that open() did not create it while following the link.
  std::filesystem::create_symlink(dir.path("missing/r.sqlite"), link);
  rec = SigningRecord::open(link);
  ASSERT_FALSE(rec);
  EXPECT_NE(rec.error().message().find("does not exist"), std::string::npos)
      << rec.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));

  // Through a link to a record, the record itself is used.
  const std::string real = dir.path("real.sqlite");
  {
    auto made = openAt(real);
    ASSERT_TRUE(made->addKey(kKey, KeyOrigin::Made));
  }
  const std::string goodLink = dir.path("good.sqlite");
  std::filesystem::create_symlink(real, goodLink);
  {
    auto viaLink = openAt(goodLink);
    ASSERT_NE(viaLink, nullptr);
    ASSERT_TRUE(viaLink->addKey(kOtherKey, KeyOrigin::Made));
  }
  // is_symlink looks at the link itself, where exists would follow it, so a link overwritten by a
  // regular file would be noticed.
  EXPECT_TRUE(std::filesystem::is_symlink(goodLink)) << "the link is not replaced";
  // Opened by its real path, the record knows the key that was added through the link, so both
  // names led to one database.
  EXPECT_TRUE(*openAt(real)->knowsKey(kOtherKey));
#endif

  // A record of a newer schema is not touched.
  const std::string newer = dir.path("newer.sqlite");
  { ASSERT_NE(openAt(newer), nullptr); }
  {
    // Goes to SQLite directly to set the number by hand. user_version is an integer in the
    // database header that SQLite leaves to the application, and 2 is one above the schema this
    // program knows. The record made just before is closed by then, and this connection is closed
    // before open() looks at the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  rec = SigningRecord::open(newer);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(),
            newer +
                ": the signing record has schema version 2, newer than this program's 1: run "
                "the version of the node that wrote it, or a newer one");
}

}  // namespace
}  // namespace zorvik::test
