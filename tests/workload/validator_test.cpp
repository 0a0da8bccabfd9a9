// One run of the payout-batch validator, with the batch source replaced.
#include "workload/validator.h"

#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/error.h"

namespace zorvik::test {
namespace {

using namespace zorvik::workload;
using workload::Result;  // not zorvik::Result

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::array<std::uint8_t, 64> testKey() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x5a);
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  EXPECT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
  return sk;
}

// A validator whose batch source gives `batch` (or an error when there is
// none), after `delay`.
class SuppliedBatch : public ZorvValidator {
 public:
  SuppliedBatch(tl::expected<payoutBatch, Error> batch,
                std::chrono::nanoseconds wait = kNoBatchWait, std::chrono::milliseconds delay = 0ms)
      : ZorvValidator("wallet", testKey(), "http://127.0.0.1:1", wait),
        batch_(std::move(batch)),
        delay_(delay) {}

  mutable int fetches = 0;

 protected:
  zorvik::Result<payoutBatch> fetchPendingBatch(std::stop_token) const override {
    ++fetches;
    std::this_thread::sleep_for(delay_);
    return batch_;
  }

 private:
  tl::expected<payoutBatch, Error> batch_;
  std::chrono::milliseconds delay_;
};

payoutBatch verifiedBatch(std::int64_t epoch, std::vector<payoutLine> lines) {
  payoutBatch b;
  b.Epoch = epoch;
  b.Root = computeRoot(lines);
  b.Payouts = std::move(lines);
  return b;
}

Result named(bool ok, std::int64_t ms, std::string note) {
  Result r;
  r.WorkloadName = "zorv_validator";
  r.OK = ok;
  r.DurationMS = ms;
  r.Note = std::move(note);
  return r;
}

TEST(Validator, Identity) {
  ZorvValidator v("So1anaWa11et", testKey(), "https://dispatcher.example");
  for (std::int64_t mask : {std::int64_t{0}, std::int64_t{8}, std::int64_t{-1}}) {
    EXPECT_TRUE(v.Eligible(gpu::Capability{mask})) << mask;
  }
  EXPECT_EQ(v.Name(), "zorv_validator");
  EXPECT_EQ(v.Priority(), 10);
  EXPECT_EQ(v.WalletAddress, "So1anaWa11et");
  EXPECT_EQ(v.DispatcherURL, "https://dispatcher.example");
  EXPECT_EQ(v.PrivateKey, testKey());
}

TEST(Validator, NoBatchWaitsThenReportsNoBatchPending) {
  ZorvValidator v("w", testKey(), "u", 60ms);
  std::stop_source never;
  const auto start = Clock::now();
  const auto got = v.Run(never.get_token());
  const auto took = Clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, named(true, 0, "no batch pending"));
  EXPECT_GE(took, 60ms) << "the run must wait before reporting";
  EXPECT_LT(took, 20s);
}

TEST(Validator, AnySourceErrorReportsTheFixedNote) {
  SuppliedBatch v(tl::unexpected(Error("dispatcher said 503")), 10ms);
  std::stop_source never;
  const auto got = v.Run(never.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, named(true, 0, "no batch pending"));
  EXPECT_EQ(v.fetches, 1);
}

TEST(Validator, SignalEndsTheWaitAtOnce) {
  ZorvValidator v("w", testKey(), "u");  // the real 30-second wait
  std::stop_source stop;
  std::jthread raiser([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  const auto got = v.Run(stop.get_token());
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), canceledError());
}

TEST(Validator, SignalAlreadyRaisedEndsTheRunAtOnce) {
  ZorvValidator v("w", testKey(), "u");
  std::stop_source stop;
  stop.request_stop();
  const auto start = Clock::now();
  const auto got = v.Run(stop.get_token());
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST(Validator, VerifiedBatchIsSignedAndCounted) {
  SuppliedBatch v(verifiedBatch(
      42,
      {{"prov-1", 1.5, 0.5, 2}, {"prov-2", 0, 3.25, 3.25}, {"prov-\xe2\x80\xa8", 0.1, 0.2, 0.3}}));
  std::stop_source stop;
  stop.request_stop();  // not looked at once a batch is in hand
  const auto got = v.Run(stop.get_token());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->WorkloadName, "zorv_validator");
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Note, "epoch 42 signed (3 payouts verified)");
  EXPECT_GE(got->DurationMS, 0);
  EXPECT_EQ(got->USDCEarned, 0);
  EXPECT_EQ(got->ZORVEarned, 0);
  EXPECT_EQ(got->BytesServed, 0);
  EXPECT_EQ(got->Tokens, 0);
}

TEST(Validator, DurationCountsFromBeforeTheFetch) {
  SuppliedBatch v(verifiedBatch(-3, {}), ZorvValidator::kNoBatchWait, 40ms);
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
  b.Root = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  SuppliedBatch v(b);
  std::stop_source never;
  const auto got = v.Run(never.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Note, "epoch 7 signed (0 payouts verified)");
}

TEST(Validator, LinesWithoutFormAreStillCounted) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  SuppliedBatch v(verifiedBatch(5, {{"a", 1, 1, 2}, {"b", nan, 1, 2}, {"c", inf, 0, inf}}));
  std::stop_source never;
  const auto got = v.Run(never.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Note, "epoch 5 signed (3 payouts verified)");
}

TEST(Validator, FailedVerificationIsAResultNotAnError) {
  payoutBatch wrongRoot = verifiedBatch(9, {{"p", 1, 1, 2}});
  wrongRoot.Root = std::string(64, '0');
  struct Row {
    payoutBatch batch;
    std::string note;
  };
  const Row rows[] = {
      {wrongRoot, "batch verification failed: root mismatch: got " +
                      computeRoot(wrongRoot.Payouts) + " want " + std::string(64, '0')},
      {verifiedBatch(9, {{"neg", 1, -1, 0}}), "batch verification failed: negative payout for neg"},
      {verifiedBatch(9, {{"sum", 1, 1, 3}}),
       "batch verification failed: total mismatch for sum: 3.000000 != 2.000000"},
  };
  for (const Row& r : rows) {
    // A failure never waits, whatever the configured wait.
    SuppliedBatch v(r.batch, ZorvValidator::kNoBatchWait);
    std::stop_source never;
    const auto start = Clock::now();
    const auto got = v.Run(never.get_token());
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_TRUE(got.has_value()) << r.note;
    EXPECT_EQ(*got, named(false, 0, r.note));
  }
}

TEST(Validator, KeepsNothingBetweenRuns) {
  SuppliedBatch v(verifiedBatch(11, {{"p", 1, 1, 2}}));
  std::stop_source never;
  const auto first = v.Run(never.get_token());
  const auto second = v.Run(never.get_token());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->Note, second->Note);
  EXPECT_EQ(v.fetches, 2);
}

}  // namespace
}  // namespace zorvik::test
