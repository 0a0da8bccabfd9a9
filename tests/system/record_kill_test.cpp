// The signing record under kill -9: a node signing hundreds of epochs a
// second against the local dispatcher is killed again and again, then
// started once more to finish. Every signature the dispatcher accepted is in
// the record, no epoch reaches the dispatcher signed with two roots, and a
// clean start leaves no temporary file behind.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/temp_name.h"
#include "record/signing_record.h"
#include "support/daemon.h"
#include "support/test_env.h"
#include "system/dispatcher_process.h"
#include "workload/payout.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kEpochs = 300;
// Every tenth epoch comes a second time, right after the first, with another
// root: refused, never signed.
constexpr int kConflictEvery = 10;
// Bounds of the loop: the node is slower under the sanitizers and gets less
// done between two kills.
constexpr int kMostKills = 400;
constexpr auto kMostTime = std::chrono::seconds(90);  // inside the test's 120 s

// A one-line batch of `epoch` paying `who`: it verifies.
std::string batchText(std::int64_t epoch, const std::string& who) {
  const workload::payoutLine line{who, 1, 2, 3};
  return R"({"epoch": )" + std::to_string(epoch) + R"(, "root": ")" +
         workload::computeRoot(std::span(&line, 1)) + R"(", "payouts": [{"provider_id": ")" + who +
         R"(", "pow_zorv": 1, "ai_zorv": 2, "total_zorv": 3}]})";
}

TEST(RecordUnderKill, EverySignatureRecordedAndNoEpochWithTwoRoots) {
  ScratchTree tree("zorvik-kill");
  ASSERT_TRUE(tree.ready());
  const std::string batches = tree.Root + "/batches";
  fs::create_directory(batches);
  char name[32];
  int files = 0;
  for (int e = 1; e <= kEpochs; ++e) {
    std::snprintf(name, sizeof name, "%04d-a.json", e);
    std::ofstream(batches + "/" + name) << batchText(e, "first-" + std::to_string(e));
    ++files;
    if (e % kConflictEvery == 0) {
      std::snprintf(name, sizeof name, "%04d-b.json", e);
      std::ofstream(batches + "/" + name) << batchText(e, "second-" + std::to_string(e));
      ++files;
    }
  }
  auto d = startDispatcher({"--batches", batches, "--heartbeat-sec", "60"});
  ASSERT_TRUE(d) << d.error().message();
  const auto options = daemonOptions(tree, {"--id", "killed", "--dispatcher", d->URL},
                                     {"ZORVIK_BATCH_SOURCE=dispatcher"});

  // Every batch attested, as the listing shows it; the listing in `out`.
  const auto allAttested = [&](json& out) {
    const Answer a = d->get("/v1/batches");
    if (a.Status != 200)
      return false;
    out = json::parse(a.Body);
    if (out["batches"].size() != static_cast<std::size_t>(files))
      return false;
    for (const json& b : out["batches"]) {
      if (b["attestations"].empty())
        return false;
    }
    return true;
  };

  // Killed again and again somewhere in the middle of signing (a refused
  // batch's wait included), until every batch has been attested.
  std::mt19937 random(std::random_device{}());
  json listing;
  int kills = 0;
  const auto giveUp = std::chrono::steady_clock::now() + kMostTime;
  while (!allAttested(listing) && kills < kMostKills && std::chrono::steady_clock::now() < giveUp) {
    auto node = Process::start(options);
    ASSERT_TRUE(node) << node.error().message();
    ASSERT_TRUE((*node)->waitForStderr(kRegistered, 20s)) << (*node)->stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 150));
    ASSERT_TRUE((*node)->sendSignal(SIGKILL));
    ASSERT_TRUE((*node)->wait(20s));
    ++kills;
  }
  ASSERT_TRUE(allAttested(listing)) << "not done after " << kills << " kills";
  EXPECT_GE(kills, 2) << "the node was not killed in the middle of its work";
  std::cout << "every batch attested after " << kills << " kills\n";

  // A clean start and stop. A killed run may have left an attestation
  // waiting that the dispatcher took already; the node sends what waits
  // before it fetches again, so the signal comes once the dispatcher has
  // seen this node's fetch.
  constexpr char kFetch[] = "POST /v1/validator/batch ";
  const int fetchesBefore = countLines(d->Process->stderrText(), kFetch);
  auto last = startUntilRunning(options);
  ASSERT_NE(last, nullptr);
  const auto fetchedBy = std::chrono::steady_clock::now() + 20s;
  while (countLines(d->Process->stderrText(), kFetch) == fetchesBefore) {
    ASSERT_LT(std::chrono::steady_clock::now(), fetchedBy)
        << "the last node did not fetch; its log:\n"
        << last->stderrText();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(last->sendSignal(SIGINT));
  const auto stopped = last->wait(20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, ExitStatus::exitedWith(0)) << last->stderrText();

  // At the dispatcher: one signed root per epoch.
  std::map<std::int64_t, std::set<std::string>> signedRoots;
  std::size_t batchesListed = 0;
  for (const json& b : listing["batches"]) {
    ++batchesListed;
    for (const json& a : b["attestations"]) {
      if (!a["signature"].is_null())
        signedRoots[b["epoch"].get<std::int64_t>()].insert(b["root"].get<std::string>());
    }
  }
  EXPECT_EQ(batchesListed, static_cast<std::size_t>(files));
  EXPECT_EQ(signedRoots.size(), static_cast<std::size_t>(kEpochs));
  for (const auto& [epoch, roots] : signedRoots)
    EXPECT_EQ(roots.size(), 1u) << "epoch " << epoch << " signed with two roots";

  // In the record: the same roots, nothing waiting.
  const std::string key = fileText(tree.keyPath());
  ASSERT_EQ(key.size(), 64u);
  static const char* digits = "0123456789abcdef";
  std::string publicKey;
  for (std::size_t i = 32; i < 64; ++i) {
    publicKey += digits[static_cast<unsigned char>(key[i]) >> 4];
    publicKey += digits[static_cast<unsigned char>(key[i]) & 15];
  }
  auto rec = record::SigningRecord::open(tree.keyDir() + "/signing-record.sqlite");
  ASSERT_TRUE(rec) << rec.error().message();
  auto epochs = (*rec)->epochs(publicKey);
  ASSERT_TRUE(epochs) << epochs.error().message();
  std::map<std::int64_t, std::string> recorded;
  for (const auto& e : *epochs)
    recorded[e.Epoch] = e.Root;
  for (const auto& [epoch, roots] : signedRoots) {
    ASSERT_EQ(recorded.count(epoch), 1u) << "epoch " << epoch << " signed but not recorded";
    EXPECT_EQ(recorded[epoch], *roots.begin()) << "epoch " << epoch;
  }
  EXPECT_EQ((*rec)->waitingSize(publicKey)->Count, 0);

  // No temporary file of the node's atomic writes is left after that clean
  // start.
  for (const auto& dir : {tree.keyDir(), tree.AppData + "/Zorvik"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string n = entry.path().filename().string();
      EXPECT_EQ(n.find(".tmp-"), std::string::npos) << dir << ": " << n;
    }
  }
}

}  // namespace
}  // namespace zorvik::test
