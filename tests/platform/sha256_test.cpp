/*
 * Checks SHA-256 against known digests, with the input given whole, cut into pieces, and mixed
 * between byte spans and text. The tests share one table of vectors, and some pick entries from it
 * by position. The last test reuses one object to show that finish also resets it.
 */
#include "platform/sha256.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"

namespace zorvik::test {
namespace {

using platform::Sha256;

std::string hexOf(const Sha256::Digest& d) {
  return toHex(d);
}

// Exactly 15625 blocks of 64 bytes, so the padding needs a block of its own.
const std::string kMillionA(1'000'000, 'a');

// Known answers from FIPS 180-4's examples.
struct Vector {
  const char* name;
  // A pointer, so the million-byte string is not copied into the table.
  const std::string* input;
  const char* want;
};
const std::string kEmpty;
const std::string kAbc = "abc";
// 56 bytes: with the 0x80 byte and the 8-byte length that makes 65, so the padding spills into a
// second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// Keep the order: later tests use entries 0, 1 and 2 by index.
const Vector kVectors[] = {
    {"empty", &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", &k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million a", &kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswersInOneUpdate) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(hexOf(Sha256::of(*v.input)), v.want) << v.name;
  }
}

TEST(Sha256, KnownAnswersFedInPieces) {
  // Piece sizes that straddle the 64-byte block boundary in different ways,
  // including empty pieces.
  for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 1000u}) {
    for (const Vector& v : kVectors) {
      Sha256 h;
      const std::string& in = *v.input;
      // Empty input skips the loop, so finish is then called without any update. For the rest,
      // substr shortens the last piece: 56 bytes in pieces of 55 are fed as 55 and 1.
      for (std::size_t at = 0; at < in.size(); at += piece) {
        h.update(std::string_view(in).substr(at, piece));
        h.update(std::string_view());
      }
      EXPECT_EQ(hexOf(h.finish()), v.want) << v.name << " in pieces of " << piece;
    }
  }
}

TEST(Sha256, ByteSpanAndTextAgree) {
  const std::vector<std::uint8_t> bytes(k448.begin(), k448.end());
  Sha256 h;
  // The first 10 bytes go in as a span and the other 46 as text; both must feed the same running
  // digest.
  h.update(std::span<const std::uint8_t>(bytes).first(10));
  h.update(std::string_view(k448).substr(10));
  EXPECT_EQ(hexOf(h.finish()), kVectors[2].want);
}

TEST(Sha256, FinishStartsAFreshDigest) {
  Sha256 h;
  h.update("abc");
  EXPECT_EQ(hexOf(h.finish()), kVectors[1].want);
  // Nothing fed since: the digest of no input.
  EXPECT_EQ(hexOf(h.finish()), kVectors[0].want);
  h.update(k448);
  EXPECT_EQ(hexOf(h.finish()), kVectors[2].want);
}

}  // namespace
}  // namespace zorvik::test
