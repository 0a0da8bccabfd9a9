// The payout-batch validator: one run with the batch source replaced, the
// verification of a batch (whole or line by line) and the signature of its
// root.
#include "workload/validator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/capped_text.h"
#include "base/error.h"
#include "base/hex.h"
#include "support/payout_lines.h"

namespace zorvik::test {
namespace {

using namespace zorvik::workload;
using workload::Result;  // not zorvik::Result

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 64-byte validator key (seed, then public half) made from a seed of
// 32 bytes `fill`.
std::array<std::uint8_t, 64> keyFromSeed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  // libsodium's 64-byte secret key already ends with the public half; pk is only an output the
  // call demands and is dropped.
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  EXPECT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
  return sk;
}

std::array<std::uint8_t, 64> testKey() {
  return keyFromSeed(0x5a);
}

// Its callers use verifyBatch and signBatch on the result and not Run, so the wallet and the URL
// are mere fillers.
ZorvValidator validatorWith(const std::array<std::uint8_t, 64>& key) {
  return ZorvValidator("wallet", key, "http://127.0.0.1:1");
}

// A batch source that gives `batch` (or its error), after `delay`, from
// memory.
class OneBatch : public BatchSource {
 public:
  OneBatch(tl::expected<payoutBatch, Error> batch, std::chrono::milliseconds delay)
      : batch_(std::move(batch)), delay_(delay) {}

  // Ignores the stop token, so a stop request cannot shorten the delay. Each call gives the same
  // batch or error again, since batch_ is const and cannot be moved from.
  zorvik::Result<std::unique_ptr<workload::SuppliedBatch>> next(std::stop_token) override {
    ++Fetches;
    std::this_thread::sleep_for(delay_);
    if (!batch_)
      return tl::unexpected(batch_.error());
    return batchInMemory(*batch_);
  }

  int Fetches = 0;  // on the run's thread

 private:
  const tl::expected<payoutBatch, Error> batch_;
  const std::chrono::milliseconds delay_;
};

// A validator whose batch source is a OneBatch.
class SuppliedBatch : public ZorvValidator {
 public:
  // Makes the source first and hands it to the private constructor, which needs it twice: for the
  // base class and for the Fetches reference.
  SuppliedBatch(tl::expected<payoutBatch, Error> batch,
                std::chrono::nanoseconds wait = kNoBatchWait, std::chrono::milliseconds delay = 0ms)
      : SuppliedBatch(std::make_shared<OneBatch>(std::move(batch), delay), wait) {}

  // Refers to the counter inside the OneBatch and may be read only while that source is alive; the
  // base class is given a share of it.
  int& Fetches;

 private:
  SuppliedBatch(const std::shared_ptr<OneBatch>& source, std::chrono::nanoseconds wait)
      : ZorvValidator("wallet", testKey(), "http://127.0.0.1:1", source, wait),
        Fetches(source->Fetches) {}
};

// A batch of `lines` whose root is the one computed from them.
payoutBatch batchOf(std::vector<payoutLine> lines, std::int64_t epoch = 1) {
  payoutBatch b;
  b.Epoch = epoch;
  // Must come before the move below, after which lines can no longer be relied on to hold the
  // payouts.
  b.Root = computeRoot(lines);
  b.Payouts = std::move(lines);
  return b;
}

using Kind = Outcome::OutcomeKind;

Result named(bool ok, std::int64_t ms, std::string note, Outcome outcome) {
  Result r;
  r.WorkloadName = "zorv_validator";
  r.OK = ok;
  r.DurationMS = ms;
  r.Note = std::move(note);
  r.Outcome = outcome;
  return r;
}

TEST(Validator, Identity) {
  ZorvValidator v("So1anaWa11et", testKey(), "https://dispatcher.example");
  // No bit, a single bit and, with -1, all bits set: the capability mask must not affect
  // eligibility.
  for (std::int64_t mask : {std::int64_t{0}, std::int64_t{8}, std::int64_t{-1}}) {
    EXPECT_TRUE(v.Eligible(gpu::Capability{mask})) << mask;
  }
  EXPECT_EQ(v.Name(), "zorv_validator");
  EXPECT_EQ(v.Priority(), 10);
  EXPECT_EQ(v.WalletAddress, "So1anaWa11et");
  EXPECT_EQ(v.DispatcherURL, "https://dispatcher.example");
  // The key cannot be read back; that it signs with the key it was given is
  // what the Sign cases check.
}

TEST(Validator, NoBatchWaitsThenReportsNoBatchPending) {
  ZorvValidator v("w", testKey(), "u", 60ms);
  std::stop_source never;
  const auto start = Clock::now();
  const auto got = v.Run(never.get_token());
  const auto took = Clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The duration is expected to be 0 although the run has just waited 60 ms: the wait is left out
  // of the reported time.
  EXPECT_EQ(*got, named(true, 0, "no batch pending", {Kind::NothingPending, std::nullopt, 0}));
  EXPECT_GE(took, 60ms) << "the run must wait before reporting";
  EXPECT_LT(took, 20s);
}

TEST(Validator, AnySourceErrorReportsTheFixedNote) {
  // The error's text must not reach the result. The note is the same as for an idle run, and only
  // the outcome kind, SourceFault in place of NothingPending, tells the two apart.
  SuppliedBatch v(tl::unexpected(Error("dispatcher said 503")), 10ms);
  std::stop_source never;
  const auto got = v.Run(never.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, named(true, 0, "no batch pending", {Kind::SourceFault, std::nullopt, 0}));
  EXPECT_EQ(v.Fetches, 1);
}

TEST(Validator, SignalEndsTheWaitAtOnce) {
  ZorvValidator v("w", testKey(), "u");  // the real 30-second wait
  std::stop_source stop;
  // Declared after stop, so it is destroyed, and thereby joined, before the stop source its lambda
  // refers to.
  std::jthread raiser([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  const auto got = v.Run(stop.get_token());
  // Well under the 30-second wait, so it holds only if the stop request at about 100 ms cuts the
  // wait short.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), canceledError());
}

TEST(Validator, SignalAlreadyRaisedEndsTheRunAtOnce) {
  ZorvValidator v("w", testKey(), "u");
  std::stop_source stop;
  // Raised before Run is called: the run must notice a stop that is already pending, not only one
  // that arrives while it waits.
  stop.request_stop();
  const auto start = Clock::now();
  const auto got = v.Run(stop.get_token());
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST(Validator, VerifiedBatchIsSignedAndCounted) {
  // Each total matches its sum: 1.5 + 0.5 = 2, 0 + 3.25 = 3.25, and 0.1 + 0.2 misses 0.3 only by
  // floating-point rounding. The last id ends in the UTF-8 bytes of U+2028, a line separator, so
  // an id outside ASCII must verify too.
  SuppliedBatch v(batchOf(
      {{"prov-1", 1.5, 0.5, 2}, {"prov-2", 0, 3.25, 3.25}, {"prov-\xe2\x80\xa8", 0.1, 0.2, 0.3}},
      42));
  std::stop_source stop;
  stop.request_stop();  // not looked at once a batch is in hand
  const auto got = v.Run(stop.get_token());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->WorkloadName, "zorv_validator");
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Note, "epoch 42 signed (3 payouts verified)");
  EXPECT_EQ(got->Outcome, (Outcome{Kind::Signed, 42, 3}));
  EXPECT_GE(got->DurationMS, 0);
  EXPECT_EQ(got->USDCEarned, 0);
  EXPECT_EQ(got->ZORVEarned, 0);
  EXPECT_EQ(got->BytesServed, 0);
  EXPECT_EQ(got->Tokens, 0);
}

TEST(Validator, DurationCountsFromBeforeTheFetch) {
  // The 40 ms pass inside next(), so a clock started after the fetch would report less. The
  // negative epoch must come through with its sign.
  SuppliedBatch v(batchOf({}, -3), ZorvValidator::kNoBatchWait, 40ms);
  std::stop_source never;
  const auto got = v.Run(never.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Note, "epoch -3 signed (0 payouts verified)");
  EXPECT_GE(got->DurationMS, 40);
  EXPECT_LT(got->DurationMS, 20000);
}

TEST(Validator, EmptyBatchWithTheEmptyRootVerifies) {
  payoutBatch b;
  b.Epoch = 7;
  // Uses the constant and not computeRoot, so kEmptyRoot must be the very root that verification
  // computes for no lines.
  b.Root = kEmptyRoot;
  SuppliedBatch v(b);
  std::stop_source never;
  const auto got = v.Run(never.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Note, "epoch 7 signed (0 payouts verified)");
}

TEST(Validator, LinesWithoutFormAreStillCounted) {
  // Line b has a NaN amount and line c is infinite in both its sum and its total. Neither is a
  // mismatch under the rules that Verify.Outcomes pins down, so all three lines count.
  SuppliedBatch v(batchOf({{"a", 1, 1, 2}, {"b", kNaN, 1, 2}, {"c", kInf, 0, kInf}}, 5));
  std::stop_source never;
  const auto got = v.Run(never.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Note, "epoch 5 signed (3 payouts verified)");
}

TEST(Validator, FailedVerificationIsAResultNotAnError) {
  payoutBatch wrongRoot = batchOf({{"p", 1, 1, 2}}, 9);
  wrongRoot.Root = std::string(64, '0');
  payoutBatch longRoot = wrongRoot;
  longRoot.Root = std::string(100'000, 'f');
  struct Row {
    payoutBatch batch;
    std::string note;
  };
  // After the two root rows the root is right, and the refusal comes from the line itself. With 1
  // + -1 = 0 the line adds up and fails only for its negative amount; 1 + 1 = 2 against 3 fails
  // only for its total. The length in brackets is that of the uncut text.
  const Row rows[] = {
      {wrongRoot, "batch verification failed: root mismatch: got " +
                      computeRoot(wrongRoot.Payouts) + " want " + std::string(64, '0')},
      {longRoot, "batch verification failed: root mismatch: got " + computeRoot(longRoot.Payouts) +
                     " want " + std::string(kMaxPeerText, 'f') + "... (100000 bytes)"},
      {batchOf({{"neg", 1, -1, 0}}, 9), "batch verification failed: negative payout for neg"},
      {batchOf({{"sum", 1, 1, 3}}, 9),
       "batch verification failed: total mismatch for sum: 3.000000 != 2.000000"},
      // A peer's text is cut, so the note stays short whatever the batch holds.
      {batchOf({{std::string(1'000'000, '\x01'), 1, -1, 0}}, 9),
       "batch verification failed: negative payout for " + std::string(kMaxPeerText, '\x01') +
           "... (1000000 bytes)"},
      {batchOf({{std::string(600, 'q'), 1, 1, 3}}, 9),
       "batch verification failed: total mismatch for " + std::string(kMaxPeerText, 'q') +
           "... (600 bytes): 3.000000 != 2.000000"},
  };
  for (const Row& r : rows) {
    // A failure never waits, whatever the configured wait.
    SuppliedBatch v(r.batch, ZorvValidator::kNoBatchWait);
    std::stop_source never;
    const auto start = Clock::now();
    const auto got = v.Run(never.get_token());
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_TRUE(got.has_value()) << r.note;
    // A refusal still gives the batch's epoch, 9 in each row, but counts no payout, even when only
    // the root was wrong, and reports a duration of 0.
    EXPECT_EQ(*got, named(false, 0, r.note, {Kind::Refused, 9, 0}));
  }
}

TEST(Validator, KeepsNothingBetweenRuns) {
  SuppliedBatch v(batchOf({{"p", 1, 1, 2}}, 11));
  std::stop_source never;
  const auto first = v.Run(never.get_token());
  const auto second = v.Run(never.get_token());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Compares the notes and not the whole results, because the measured durations may differ.
  EXPECT_EQ(first->Note, second->Note);
  EXPECT_EQ(v.Fetches, 2);
}

// ---- verification ----------------------------------------------------------

std::string fixed6(double v) {
  // Wide enough for the largest double: 1.7e308 has 309 digits before the point, and with the
  // point and six decimals takes 316 characters plus the terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

TEST(Verify, Outcomes) {
  const auto v = validatorWith(keyFromSeed(1));
  const std::string lowerRoot = computeRoot(std::vector{kProv7, kNode2});
  std::string upperRoot = lowerRoot;
  for (char& c : upperRoot)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards the capital-hex row: a root made of digits alone would have no other case, and the row
  // would test nothing.
  ASSERT_NE(upperRoot, lowerRoot);

  // Adds up, -1 + 0 = -1, so only the sign rule can refuse it. Paired with a wrong root below, it
  // shows that the root is judged first.
  const payoutLine negative{"neg", -1, 0, -1};
  const std::string negativeRoot = computeRoot(std::vector{negative});

  struct Row {
    const char* name;
    payoutBatch batch;
    std::string want;  // empty: verifies
  };
  auto withRoot = [](std::vector<payoutLine> lines, std::string root) {
    payoutBatch b = batchOf(std::move(lines));
    b.Root = std::move(root);
    return b;
  };
  // These rows fix the order of the checks: the root, then line by line, the sign of both amounts
  // before the total. The sign rule does not cover the total, so {0, 0, -0.5} is a mismatch. A
  // difference may reach 1e-9; at 2e-9 the line fails although both sides print as 0.000000. A NaN
  // is no mismatch, while 1.7e308 + 1.7e308 overflows to infinity and fails against the finite
  // total. The message gives the stated total first, then the sum.
  const Row rows[] = {
      {"worked lines", batchOf({kProv7, kNode2}), ""},
      {"empty batch", withRoot({}, kEmptyRoot), ""},
      {"capital hex root", withRoot({kProv7, kNode2}, upperRoot),
       "root mismatch: got " + lowerRoot + " want " + upperRoot},
      {"root with a trailing blank", withRoot({kProv7, kNode2}, lowerRoot + " "),
       "root mismatch: got " + lowerRoot + " want " + lowerRoot + " "},
      {"empty root", withRoot({}, ""), std::string("root mismatch: got ") + kEmptyRoot + " want "},
      {"root checked before the lines", withRoot({negative}, kEmptyRoot),
       "root mismatch: got " + negativeRoot + " want " + kEmptyRoot},
      {"negative pow", batchOf({payoutLine{"p1", -1, 2, 1}}), "negative payout for p1"},
      {"negative ai before wrong total", batchOf({payoutLine{"p2", 1, -0.5, 7}}),
       "negative payout for p2"},
      {"line 1 total before line 2 negative",
       batchOf({payoutLine{"first", 1, 2, 4}, payoutLine{"second", -1, 0, -1}}),
       "total mismatch for first: 4.000000 != 3.000000"},
      {"negative zero is not negative", batchOf({payoutLine{"nz", -0.0, -0.0, 0}}), ""},
      {"difference of exactly 1e-9 passes", batchOf({payoutLine{"tol", 0, 0, 1e-9}}), ""},
      {"difference of 2e-9 fails", batchOf({payoutLine{"tol2", 0, 0, 2e-9}}),
       "total mismatch for tol2: 0.000000 != 0.000000"},
      {"sum rounding within tolerance", batchOf({payoutLine{"r", 0.1, 0.2, 0.3}}), ""},
      {"NaN total passes", batchOf({payoutLine{"nan", 1, 2, kNaN}}), ""},
      {"NaN component passes", batchOf({payoutLine{"nan2", kNaN, 2, 3}}), ""},
      {"infinite total against finite sum", batchOf({payoutLine{"inf", 1, 2, kInf}}),
       "total mismatch for inf: +Inf != 3.000000"},
      {"negative infinite total", batchOf({payoutLine{"ninf", 1, 2, -kInf}}),
       "total mismatch for ninf: -Inf != 3.000000"},
      {"infinite component", batchOf({payoutLine{"icomp", kInf, 2, 5}}),
       "total mismatch for icomp: 5.000000 != +Inf"},
      {"infinite on both sides passes", batchOf({payoutLine{"both", kInf, 2, kInf}}), ""},
      {"line without a form is still checked", batchOf({kProv7, payoutLine{"nf", -1, kNaN, 0}}),
       "negative payout for nf"},
      {"negative infinite component", batchOf({payoutLine{"nic", 1, -kInf, -kInf}}),
       "negative payout for nic"},
      {"finite amounts whose sum overflows",
       batchOf({payoutLine{"big", 1.7e308, 1.7e308, 1.7e308}}),
       "total mismatch for big: " + fixed6(1.7e308) + " != +Inf"},
      {"negative total", batchOf({payoutLine{"nt", 0, 0, -0.5}}),
       "total mismatch for nt: -0.500000 != 0.000000"},
      {"id printed as given", batchOf({payoutLine{"a<b>\n", 1, 1, 1}}),
       "total mismatch for a<b>\n: 1.000000 != 2.000000"},
  };
  for (const Row& r : rows) {
    const auto got = v.verifyBatch(r.batch);
    if (r.want.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is read only
      // when there is an error.
      EXPECT_TRUE(got.has_value()) << r.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().message(), r.want) << r.name;
    }
  }
}

TEST(BatchVerifier, AgreesWithVerifyBatch) {
  const payoutLine good{"p", 1, 2, 3};
  const payoutLine negative{"n", -1, 0, -1};
  const payoutLine wrongTotal{"t", 1, 2, 4};
  const std::vector<std::vector<payoutLine>> batches = {
      {}, {good}, {good, negative}, {wrongTotal, negative}, {good, good, wrongTotal}};
  const ZorvValidator validator("w", {}, "u");
  for (const auto& lines : batches) {
    // The stream sees its lines before finish() gives it the root, yet with a wrong root both ways
    // must report the same error. As verifyBatch judges the root first, a bad line met in add()
    // must not settle the verdict early.
    for (bool rightRoot : {true, false}) {
      payoutBatch b;
      b.Payouts = lines;
      b.Root = rightRoot ? computeRoot(lines) : std::string(64, '0');
      BatchVerifier v;
      for (const payoutLine& l : lines)
        v.add(l);
      // Lines after a bad one count too: {wrongTotal, negative} must give 2.
      EXPECT_EQ(v.lines(), static_cast<std::int64_t>(lines.size()));
      const zorvik::Result<void> streamed = v.finish(b.Root);
      const zorvik::Result<void> whole = validator.verifyBatch(b);
      // Asserted, not expected, because both errors may be read below only when the two verdicts
      // agree.
      ASSERT_EQ(streamed.has_value(), whole.has_value());
      if (!whole) {
        EXPECT_EQ(streamed.error().message(), whole.error().message());
      }
    }
  }
}

// ---- signing ---------------------------------------------------------------

std::array<std::uint8_t, 64> keyFromHex(std::string_view seedHex, std::string_view pkHex) {
  // Expects 64 hex digits in each part, 128 in all for 64 bytes. Seed first, public half second is
  // the order in which libsodium stores a secret key.
  std::array<std::uint8_t, 64> key{};
  const std::string both = std::string(seedHex) + std::string(pkHex);
  EXPECT_EQ(
      sodium_hex2bin(key.data(), key.size(), both.data(), both.size(), nullptr, nullptr, nullptr),
      0);
  return key;
}

TEST(Sign, PlainEd25519KnownAnswers) {
  // RFC 8032, section 7.1, tests 1 and 2: the message is the Root text's bytes.
  const auto key1 = keyFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                               "d7502bc03170e799ae455f111530d770c58e34cc7ea130c80130f324cf2d3796");
  payoutBatch b;
  b.Root = "";
  EXPECT_EQ(validatorWith(key1).signBatch(b),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const auto key2 = keyFromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                               "3d4c75493b44d9cc4aa634042807dea7179273ed2cc7aa6f7f939ee1f1ae05f7");
  // A single byte, 0x72, and not two hex digits; signBatch must sign it as it stands, though it is
  // no 64-character root.
  b.Root = "\x72";
  EXPECT_EQ(validatorWith(key2).signBatch(b),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
            "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
}

TEST(Sign, SignsTheRootTextAndVerifiesWithThePublicHalf) {
  const auto key = keyFromSeed(7);
  const payoutBatch b = batchOf({kProv7, kNode2});
  const std::string sig = validatorWith(key).signBatch(b);
  ASSERT_EQ(sig.size(), 128u);
  for (char c : sig)
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << sig;

  std::array<std::uint8_t, 64> raw{};
  ASSERT_EQ(
      sodium_hex2bin(raw.data(), raw.size(), sig.data(), sig.size(), nullptr, nullptr, nullptr), 0);
  // The message is the 64 hex characters, not the 32 digest bytes they spell.
  EXPECT_EQ(
      crypto_sign_verify_detached(raw.data(), reinterpret_cast<const unsigned char*>(b.Root.data()),
                                  b.Root.size(), key.data() + 32),
      0);
  // The opposite check: the same signature must fail over the decoded digest, which rules out a
  // signer that decodes the root first.
  std::array<std::uint8_t, 32> digest{};
  ASSERT_EQ(sodium_hex2bin(digest.data(), digest.size(), b.Root.data(), b.Root.size(), nullptr,
                           nullptr, nullptr),
            0);
  EXPECT_NE(crypto_sign_verify_detached(raw.data(), digest.data(), digest.size(), key.data() + 32),
            0);
}

TEST(Sign, DeterministicPerKeyAndRoot) {
  const auto v = validatorWith(keyFromSeed(3));
  const payoutBatch a = batchOf({kProv7});
  const payoutBatch b = batchOf({kNode2});
  // Ed25519 draws no random number when signing, so repeating the call, even on a fresh validator
  // with an equal key, must give the same text. The last two checks make sure that the root and
  // the key both matter.
  EXPECT_EQ(v.signBatch(a), v.signBatch(a));
  EXPECT_EQ(v.signBatch(a), validatorWith(keyFromSeed(3)).signBatch(a));
  EXPECT_NE(v.signBatch(a), v.signBatch(b));
  EXPECT_NE(v.signBatch(a), validatorWith(keyFromSeed(4)).signBatch(a));
}

TEST(Sign, UsesTheStoredPublicHalfWhenTheHalvesDoNotBelongTogether) {
  const auto keyA = keyFromSeed(1);
  const auto keyB = keyFromSeed(2);
  std::array<std::uint8_t, 64> mixed = keyA;  // seed of A, public half of B
  std::copy(keyB.begin() + 32, keyB.end(), mixed.begin() + 32);

  const payoutBatch b = batchOf({kProv7});
  const std::string sig = validatorWith(mixed).signBatch(b);

  // The same as a signature made directly with the stored 64 bytes...
  std::array<std::uint8_t, 64> direct{};
  crypto_sign_detached(direct.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(b.Root.data()), b.Root.size(),
                       mixed.data());
  EXPECT_EQ(sig, toHex(direct));
  // ...and not the signature of the matching key A, which a signer that
  // re-derived the public half from the seed would give.
  EXPECT_NE(sig, validatorWith(keyA).signBatch(b));
  // Such a signature verifies against neither public half.
  const auto* msg = reinterpret_cast<const unsigned char*>(b.Root.data());
  // The signing scalar comes from A's seed while the hash inside the signature covers B's public
  // half. Checked with B, the scalar is the wrong one; checked with A, the hash differs.
  EXPECT_NE(crypto_sign_verify_detached(direct.data(), msg, b.Root.size(), mixed.data() + 32), 0);
  EXPECT_NE(crypto_sign_verify_detached(direct.data(), msg, b.Root.size(), keyA.data() + 32), 0);
}

}  // namespace
}  // namespace zorvik::test
