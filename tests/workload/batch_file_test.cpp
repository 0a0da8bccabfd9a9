// The streamed batch-file reader, against the in-memory forms of the same
// lines.
#include "workload/batch_file.h"
#include "support/test_env.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_source.h"
#include "support/batch_paths.h"
#include "workload/payout.h"

namespace zorvik::test {
namespace {

using workload::BatchHeader;
using workload::payoutLine;
using workload::readBatchFile;

// Lines is filled by the callback while the read is still going on, so it can hold payouts even
// where Header ends up as an error.
struct Read {
  Result<BatchHeader> Header;
  std::vector<payoutLine> Lines;
};

// Runs readBatchFile over text held in memory, handed out in pieces of `chunk` bytes; the default
// SIZE_MAX leaves the text whole. The callback copies each payout into the vector, so the results
// can be inspected after the source and the reader's own storage are gone.
Read readText(std::string_view text, std::size_t chunk = SIZE_MAX) {
  TextSource source(text, chunk);
  std::vector<payoutLine> lines;
  Result<BatchHeader> header =
      readBatchFile(source, "b.json", [&](const payoutLine& l) { lines.push_back(l); });
  return {std::move(header), std::move(lines)};
}

// Compares the bytes, since == takes -0.0 and 0.0 as equal and would let a lost sign pass.
bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The payouts stand before root and epoch, and the second payout gives its keys in reverse, so
// neither the batch nor a payout may depend on key order.
TEST(BatchFile, ReadsHeaderAndLinesInOrder) {
  const Read r = readText(R"({"payouts": [
    {"provider_id": "a\u003c\ud83d\ude80\/", "pow_zorv": 1.5, "ai_zorv": -0, "total_zorv": 1e2},
    {"total_zorv": 0.1, "ai_zorv": 1E-1, "pow_zorv": 123456789012345678901, "provider_id": ""}
  ], "root": "r\"t", "epoch": -9223372036854775808})");
  ASSERT_TRUE(r.Header) << r.Header.error().message();
  // The magnitude 2^63 has no positive int64 counterpart, so reading the digits first as a
  // positive signed number and then negating would overflow.
  EXPECT_EQ(r.Header->Epoch, INT64_MIN);
  EXPECT_EQ(r.Header->Root, "r\"t");
  EXPECT_EQ(r.Header->Lines, 2);
  ASSERT_EQ(r.Lines.size(), 2u);
  EXPECT_EQ(r.Lines[0].ProviderID, "a<\xf0\x9f\x9a\x80/");
  EXPECT_TRUE(sameBits(r.Lines[0].PowZORV, 1.5));
  EXPECT_TRUE(sameBits(r.Lines[0].AiZORV, -0.0)) << "the sign of -0 is kept";
  EXPECT_TRUE(sameBits(r.Lines[0].TotalZORV, 100.0));
  EXPECT_EQ(r.Lines[1].ProviderID, "");
  // About 1.2e20, beyond even an unsigned 64-bit integer, so an amount written without a fraction
  // still has to be read as a float.
  EXPECT_TRUE(sameBits(r.Lines[1].PowZORV, 123456789012345678901.0));
  EXPECT_TRUE(sameBits(r.Lines[1].AiZORV, 0.1));
}

// Wants correct rounding to the last bit. Too small an amount becomes a zero that keeps its sign,
// as -1e-400 shows, whereas one that is too large, such as 1e999 in the next test, is an error.
TEST(BatchFile, AmountsAreTheNearestFloat) {
  struct Row {
    const char* text;
    double want;
  };
  const Row rows[] = {
      {"0.1", 0.1},
      {"5e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest: rounds up
      {"2.4e-324", 0.0},                    // below half: rounds to zero
      {"-1e-400", -0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: ties to even
      {"0.30000000000000004441", 0.30000000000000004},
  };
  for (const Row& row : rows) {
    const std::string text = std::string(R"({"payouts":[{"provider_id":"p","pow_zorv":)") +
                             row.text + R"(,"ai_zorv":0,"total_zorv":0}]})";
    const Read r = readText(text);
    // Stops the test on a refused row, because at(0) below needs a payout to have been delivered.
    ASSERT_TRUE(r.Header) << row.text << ": " << r.Header.error().message();
    EXPECT_TRUE(sameBits(r.Lines.at(0).PowZORV, row.want)) << row.text;
  }
}

// Each bad input gives one line naming the place; no lines are lost before it.
TEST(BatchFile, BadInputGivesOneLineNamingThePlace) {
  // 64 nested arrays. The first bracket, at column 12, opens payouts; the second, at column 13, is
  // already the wrong type for payouts[0], so the message is about the type and not about depth.
  const std::string deep =
      std::string(R"({"payouts":)") + std::string(64, '[') + std::string(64, ']') + "}";
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"", "b.json:1:1: the file is empty; a batch is a JSON object"},
      {"  \n\t ", "b.json:2:3: the file is empty; a batch is a JSON object"},
      {"not json", "b.json:1:1: a batch is a JSON object, but the file begins with 'n'"},
      {"\xef\xbb\xbf{}",
       "b.json:1:1: the file begins with a byte-order mark; write it as UTF-8 without one"},
      {"[]", "b.json:1:1: a batch is a JSON object, but the file begins with an array"},
      {"{}", "b.json:1:3: the batch has no \"payouts\""},
      {R"({"payouts":[]} x)", "b.json:1:16: unexpected 'x' after the batch object"},
      {R"({"payouts":[]}{})", "b.json:1:15: unexpected an object after the batch object"},
      {R"({"payouts":{}})", "b.json:1:12: payouts: want an array of payout objects, got an object"},
      {R"({"payouts":[],"payouts":[]})", "b.json:1:15: the key \"payouts\" is given twice"},
      {R"({"payouts":[],"extra":1})",
       "b.json:1:15: unknown key \"extra\" in the batch; it holds \"epoch\", \"root\" and "
       "\"payouts\""},
      {R"({"epoch":1.5,"payouts":[]})",
       "b.json:1:10: epoch: want a whole number in the signed 64-bit range (no fraction or "
       "exponent), got \"1.5\""},
      {R"({"epoch":9223372036854775808,"payouts":[]})",
       "b.json:1:10: epoch: want a whole number in the signed 64-bit range (no fraction or "
       "exponent), got \"9223372036854775808\""},
      {R"({"epoch":"1","payouts":[]})", "b.json:1:10: epoch: want a whole number, got a string"},
      {R"({"root":null,"payouts":[]})", "b.json:1:9: root: want a string, got null"},
      {R"({"payouts":[1]})", "b.json:1:13: payouts[0]: want a payout object, got a number"},
      {"{\"payouts\":[\n{\"provider_id\":\"a\",\"pow_zorv\":1,\"ai_zorv\":0,\"total_zorv\":1},\n"
       "{\"provider_id\":\"b\",\"pow_zorv\":1,\"ai_zorv\":0}]}",
       "b.json:3:45: payouts[1]: the payout has no \"total_zorv\""},
      {R"({"payouts":[{"provider_id":7}]})",
       "b.json:1:28: payouts[0].provider_id: want a string, got a number"},
      {R"({"payouts":[{"pow_zorv":"1"}]})",
       "b.json:1:25: payouts[0].pow_zorv: want a number, got a string"},
      {R"({"payouts":[{"ai_zorv":true}]})",
       "b.json:1:24: payouts[0].ai_zorv: want a number, got true"},
      {R"({"payouts":[{"ai_zorv":nul}]})",
       "b.json:1:24: payouts[0].ai_zorv: want a number, got 'n'"},
      {R"({"payouts":[{"total_zorv":1e999}]})",
       "b.json:1:27: payouts[0].total_zorv: \"1e999\" is too large for a 64-bit float (largest "
       "1.7976931348623157e+308)"},
      {R"({"payouts":[{"pow_zorv":01}]})",
       "b.json:1:25: payouts[0].pow_zorv: \"01\" is not a JSON number"},
      {R"({"payouts":[{"pow_zorv":1.}]})",
       "b.json:1:25: payouts[0].pow_zorv: \"1.\" is not a JSON number"},
      {R"({"payouts":[{"pow_zorv":-}]})",
       "b.json:1:25: payouts[0].pow_zorv: \"-\" is not a JSON number"},
      {R"({"payouts":[{"pow_zorv":NaN}]})",
       "b.json:1:25: payouts[0].pow_zorv: want a number, got 'N'"},
      {R"({"payouts":[{"pow_zorv":1,"pow_zorv":1}]})",
       "b.json:1:27: payouts[0]: the key \"pow_zorv\" is given twice"},
      {R"({"payouts":[{"memo":1}]})",
       "b.json:1:14: payouts[0]: unknown key \"memo\"; a payout holds \"provider_id\", "
       "\"pow_zorv\", \"ai_zorv\" and \"total_zorv\""},
      {R"({"payouts":[{"provider_id":"a
"}]})",
       "b.json:1:30: the control character 0x0a stands raw in a string; write it as an escape "
       "(such as \\n or \\u000a)"},
      {R"({"payouts":[{"provider_id":"\x"}]})",
       "b.json:1:30: invalid escape: a backslash followed by 'x'"},
      {R"({"payouts":[{"provider_id":"\ud800x"}]})",
       "b.json:1:29: a high surrogate escape must be followed by a low one"},
      {R"({"payouts":[{"provider_id":"\udc00"}]})",
       "b.json:1:29: the escape of a lone low surrogate (\\udc00 to \\udfff)"},
      {R"({"payouts":[{"provider_id":"\u12g4"}]})",
       "b.json:1:29: invalid \\u escape: want four hexadecimal digits"},
      {R"({"payouts":[{"provider_id":"abc)", "b.json:1:28: the file ends inside this string"},
      {R"({"payouts":[{"provider_id":"abc",)",
       "b.json:1:34: want a key (a string) in payouts[0], got the end of the file"},
      {R"({"payouts":[{"provider_id":"a","pow_zorv":1,"ai_zorv":0,"total_zorv":1} {)",
       "b.json:1:73: want ',' or ']' after payouts[0], got an object"},
      {R"({"payouts":[{"provider_id":"abc"}]})",
       "b.json:1:34: payouts[0]: the payout has no \"pow_zorv\""},
      {R"({"payouts" [)", "b.json:1:12: want ':' after the key \"payouts\", got an array"},
      {deep, "b.json:1:13: payouts[0]: want a payout object, got an array"},
  };
  for (const Row& row : rows) {
    const Read r = readText(row.text);
    ASSERT_FALSE(r.Header) << row.text;
    EXPECT_EQ(r.Header.error().message(), row.want) << row.text;
    // Matters most for the row with a raw newline in a string: the message must spell the byte as
    // 0x0a and not echo it.
    EXPECT_EQ(r.Header.error().message().find('\n'), std::string::npos);
  }
}

TEST(BatchFile, OverlongStringIsRefused) {
  // One byte over the limit. The input follows kMaxTokenSize while the expected message spells the
  // limit as a number, so the two must be changed together.
  const std::string text =
      R"({"payouts":[{"provider_id":")" + std::string(workload::kMaxTokenSize + 1, 'a') + "\"}]}";
  const Read r = readText(text);
  ASSERT_FALSE(r.Header);
  // Column 28 is the opening quote, not the byte at which the limit was passed.
  EXPECT_EQ(r.Header.error().message(), "b.json:1:28: this string is longer than 1048576 bytes");
}

// The source fails after the object has begun, so the reader must neither take the failure for the
// end of the file nor put a "b.json:1:2:" place in front of it.
TEST(BatchFile, SourceErrorIsPassedOnUnchanged) {
  class Failing : public ByteSource {
   public:
    // Delivers one byte on the first call, whatever room the caller offers, and an error on every
    // later call.
    Result<std::size_t> read(char* buf, std::size_t) override {
      if (calls_++ == 0) {
        buf[0] = '{';
        return std::size_t{1};
      }
      return fail("read b.json: input/output error");
    }

   private:
    int calls_ = 0;
  };
  Failing source;
  // The callback can be empty: a lone '{' never gets as far as a payout.
  Result<BatchHeader> r = readBatchFile(source, "b.json", [](const payoutLine&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read b.json: input/output error");
}

// Tokens split anywhere by the source read the same as whole.
TEST(BatchFile, ChunkBoundariesChangeNothing) {
  for (const auto& entry : std::filesystem::directory_iterator(ZORVIK_TESTDATA_DIR)) {
    if (entry.path().extension() != ".json")
      continue;
    const std::string text = fileText(entry.path());
    const Read whole = readText(text);
    // Every .json file directly in the directory must be a valid batch here; a vector meant to be
    // refused would fail at this point.
    ASSERT_TRUE(whole.Header) << entry.path() << ": " << whole.Header.error().message();
    // A chunk of 1 puts a boundary between all neighbouring bytes, so each escape, number and
    // keyword is cut at every possible place; the larger sizes cut at varying offsets and leave
    // some tokens whole.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
      const Read split = readText(text, chunk);
      ASSERT_TRUE(split.Header) << entry.path() << " chunk " << chunk;
      // Has to stop the test on a mismatch, since the loop below indexes both vectors by the
      // length of the whole read.
      ASSERT_EQ(split.Lines.size(), whole.Lines.size());
      for (std::size_t i = 0; i < whole.Lines.size(); ++i) {
        // Fresh strings for each payout, because appendLineForm adds to what is already there.
        std::string a, b;
        ASSERT_TRUE(workload::appendLineForm(a, whole.Lines[i]));
        ASSERT_TRUE(workload::appendLineForm(b, split.Lines[i]));
        EXPECT_EQ(a, b) << entry.path() << " chunk " << chunk << " line " << i;
      }
      EXPECT_EQ(split.Header->Root, whole.Header->Root);
      EXPECT_EQ(split.Header->Epoch, whole.Header->Epoch);
    }
  }
}

// Every test vector read the verifier's way (the fast lane on this thread),
// in pieces of any size, gives what the general way gives.
TEST(BatchFile, EveryVectorTheFastWay) {
  for (const auto& entry : std::filesystem::directory_iterator(ZORVIK_TESTDATA_DIR)) {
    if (entry.path().extension() != ".json")
      continue;
    const std::string text = fileText(entry.path());
    // Read first, because its LineRoot is an input of every fast read below. Success is not
    // required: a refused vector passes too, provided both outcomes compare equal.
    const BatchOutcome general = readGeneral(text);
    // The braces give the elements one common type, which the loop needs to deduce its list; plain
    // 1 and 7 would be int beside SIZE_MAX.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      // An EXPECT, so after a mismatch the other piece sizes and files still run, which shows
      // whether the difference depends on where the text was cut.
      const BatchOutcome fast = readVerifier(text, oneThread(), general.LineRoot, piece);
      EXPECT_EQ(fast, general) << entry.path() << " pieces of " << piece
                               << "\n general: " << general.text() << "\n fast:    " << fast.text();
    }
  }
}

}  // namespace
}  // namespace zorvik::test
