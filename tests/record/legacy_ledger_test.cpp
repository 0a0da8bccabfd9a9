// The batch source's ledger: what it writes, what it reads back after a
// restart, and what it refuses to read.
#include "record/legacy_ledger.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zorvik::test {
namespace {

using record::Ledger;

// Sixty-four lowercase hexadecimal characters, the only form of root the ledger reads back. The
// refusal table below uses 'A' repeated and "abc" as the forms it rejects.
const std::string kRootA(64, 'a');
const std::string kRootB = "35410ee4ce6d6ecec704270ef2a2db0d046ca20c17d755abab071ced001f0171";
// The root inside is just "a" while the tests record it under kRootA: the ledger keeps an
// attestation as given and does not compare the two.
const std::string kAttA = R"({"provider_id":"p","epoch":42,"root":"a","signature":"s"})";
const std::string kAttB = R"({"provider_id":"p","epoch":43,"root":"b","error":"bad"})";

TEST(BatchLedger, AMissingFileIsAnEmptyLedger) {
  TempDir dir;
  Ledger ledger(dir.path("ledger.txt"));
  ASSERT_TRUE(ledger.load());
  EXPECT_TRUE(ledger.outbox().empty());
  EXPECT_EQ(ledger.signedEpoch(42), nullptr);
  EXPECT_FALSE(isFile(dir.path("ledger.txt"))) << "loading writes nothing";
}

TEST(BatchLedger, EveryChangeIsWrittenAndReadBackAfterARestart) {
  TempDir dir;
  const std::string path = dir.path("ledger.txt");
  {
    Ledger ledger(path);
    ASSERT_TRUE(ledger.load());
    // One call writes two lines, the signed record and an outbox entry with the same attestation,
    // which is why kAttA is in the outbox without an enqueue of its own.
    ASSERT_TRUE(ledger.recordSigned(42, kRootA, kAttA));
    ASSERT_TRUE(ledger.enqueue(kAttB));
    ASSERT_TRUE(ledger.enqueue(kAttB)) << "the same body twice is kept once";
    // Compared while the ledger is still open, so every change must reach the file during its own
    // call and not on destruction.
    EXPECT_EQ(fileText(path), "zorvik batch ledger 1\nsigned 42 " + kRootA + " " + kAttA +
                                  "\noutbox " + kAttA + "\noutbox " + kAttB + "\n");
  }
  Ledger again(path);
  ASSERT_TRUE(again.load());
  ASSERT_NE(again.signedEpoch(42), nullptr);
  EXPECT_EQ(again.signedEpoch(42)->Root, kRootA);
  EXPECT_EQ(again.signedEpoch(42)->Attestation, kAttA);
  EXPECT_EQ(again.signedEpoch(43), nullptr);
  ASSERT_EQ(again.outbox().size(), 2u);
  EXPECT_EQ(again.outbox().front(), kAttA) << "oldest first";

  // Takes kAttA off the front. The third ledger reads the file afresh, so it shows that the
  // removal was written and not just made in memory.
  ASSERT_TRUE(again.dropOldest());
  Ledger third(path);
  ASSERT_TRUE(third.load());
  ASSERT_EQ(third.outbox().size(), 1u);
  EXPECT_EQ(third.outbox().front(), kAttB);
  EXPECT_NE(third.signedEpoch(42), nullptr) << "the record stays when its attestation is sent";
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ledger.txt"}) << "no temporary left";
}

TEST(BatchLedger, AFileThatBreaksTheFormIsRefusedAndLeftAsItIs) {
  const std::string head = "zorvik batch ledger 1\n";
  const struct {
    const char* name;
    std::string content;
    std::string error;  // the part after "<path>: "
  } cases[] = {
      {"empty", "", "line 0: the file is empty"},
      {"other first line", "zorvik batch ledger 2\n", "line 1: not a batch ledger"},
      {"cut short", head + "outbox " + kAttA, "line 2: the line has no line end"},
      {"bad epoch", head + "signed 4x2 " + kRootA + " " + kAttA + "\n",
       "line 2: the epoch is not a whole number"},
      {"epoch out of range", head + "signed 9223372036854775808 " + kRootA + " " + kAttA + "\n",
       "line 2: the epoch is not a whole number"},
      {"capital root", head + "signed 1 " + std::string(64, 'A') + " " + kAttA + "\n",
       "line 2: the root is not 64 lowercase hexadecimal characters"},
      {"short root", head + "signed 1 abc " + kAttA + "\n",
       "line 2: the root is not 64 lowercase hexadecimal characters"},
      {"no attestation", head + "signed 1 " + kRootA + "\n",
       "line 2: the attestation is not a JSON object on one line"},
      {"epoch twice",
       head + "signed 1 " + kRootA + " " + kAttA + "\nsigned 1 " + kRootB + " " + kAttB + "\n",
       "line 3: epoch 1 is recorded twice"},
      {"unknown kind", head + "sent " + kAttA + "\n", "line 2: unknown kind of line"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.path("ledger.txt");
    writePlain(path, c.content);
    Ledger ledger(path);
    const auto loaded = ledger.load();
    ASSERT_FALSE(loaded) << c.name;
    // rfind with position 0 matches at the start only, so the message must begin with the path and
    // the expected error but may go on after them.
    EXPECT_EQ(loaded.error().message().rfind(path + ": " + c.error, 0), 0u)
        << c.name << ": " << loaded.error().message();
    EXPECT_EQ(fileText(path), c.content) << c.name;
  }
}

TEST(BatchLedger, AFileThatCannotBeReadIsNotTakenForAnEmptyOne) {
  TempDir dir;
  const std::string path = dir.path("ledger.txt");
  // Something exists at the path but cannot be read as a file, so load() has to tell a failed read
  // from a missing file.
  ASSERT_TRUE(std::filesystem::create_directory(path));
  Ledger ledger(path);
  const auto loaded = ledger.load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("is a directory"), std::string::npos)
      << loaded.error().message();
}

// A link whose target is missing (a volume not mounted yet) is no empty
// ledger: taking it for one would let a second root be signed.
TEST(BatchLedger, ALinkToNothingIsNotTakenForAMissingFile) {
  TempDir dir;
  const std::string path = dir.path("ledger.txt");
  std::error_code ec;
  // The directory "unmounted" is never made, so the link dangles. The error_code form keeps a
  // system that forbids links from throwing, and the test is skipped there.
  std::filesystem::create_symlink(dir.path("unmounted") + kSep + "ledger.txt", path, ec);
  if (ec)
    GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
  Ledger ledger(path);
  const auto loaded = ledger.load();
  ASSERT_FALSE(loaded) << "a link to nothing was read as an empty ledger";
  // The message names the link and not its target. The reason after it comes from the system and
  // differs between platforms, so it is not compared.
  EXPECT_TRUE(loaded.error().message().starts_with("open " + path + ": "))
      << loaded.error().message();
}

}  // namespace
}  // namespace zorvik::test
