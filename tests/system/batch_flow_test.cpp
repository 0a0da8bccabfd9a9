// The payout-batch flow end to end, offline: real nodes (zorvd-validator with
// ZORVIK_BATCH_SOURCE=dispatcher) fetch the test vectors from the real
// zorvik-dispatcher, verify and sign them, and the dispatcher checks the
// attestations they send back. Each node runs in a scratch tree of its own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "support/daemon.h"
#include "support/test_env.h"
#include "system/dispatcher_process.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kVectors = ZORVIK_TESTDATA_DIR;

std::string vectorLine(const std::string& name) {
  return fileLine(kVectors / name);
}

// The test vectors: every "NN-name.json" of the directory, by name.
std::vector<std::string> vectorNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kVectors)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".json"))
      names.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a node must make of a vector: its Result note and what it attests.
struct Expected {
  std::int64_t Epoch = 0;
  std::string Root;  // as the batch states it
  bool Verifies = false;
  std::string Note;
  std::string Signature;  // by the test key, when it verifies
  std::string Error;      // the verification message, when it does not
};

Expected expectedOf(const std::string& vector) {
  Expected e;
  // Some vectors hold bytes that are not UTF-8, which a JSON library refuses:
  // the two values are taken from the text.
  const std::string text = fileText(kVectors / (vector + ".json"));
  static const std::regex epoch(R"re("epoch"\s*:\s*(-?\d+))re");
  static const std::regex root(R"re("root"\s*:\s*"([^"]*)")re");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(text, found, epoch)) << vector;
  e.Epoch = found.empty() ? 0 : std::stoll(found[1].str());
  EXPECT_TRUE(std::regex_search(text, found, root)) << vector;
  e.Root = found.empty() ? "" : found[1].str();
  const std::string verify = vectorLine(vector + ".verify");
  static const std::regex ok(R"(ok: epoch (-?\d+), (\d+) payouts verified)");
  std::smatch m;
  e.Verifies = std::regex_match(verify, m, ok);
  if (e.Verifies) {
    e.Note = "epoch " + m[1].str() + " signed (" + m[2].str() + " payouts verified)";
    e.Signature = vectorLine(vector + ".sign");
  } else {
    e.Note = "batch verification failed: " + verify;
    e.Error = verify;
  }
  return e;
}

// One node in a scratch tree of its own.
struct Node {
  std::string ID;
  std::unique_ptr<ScratchTree> Tree;
  std::unique_ptr<test::Process> Process;
};

class BatchFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ready());
    batches_ = scratch_.Root + "/batches";
    fs::create_directory(batches_);
  }

  void TearDown() override {
    nodes_.clear();  // kills any node a failed test left running
    dispatcher_.Process.reset();
  }

  void put(const std::string& vector) const {
    fs::copy_file(kVectors / (vector + ".json"), fs::path(batches_) / (vector + ".json"));
  }

  void startDispatcherWithBatches() {
    auto d = startDispatcher({"--batches", batches_});
    ASSERT_TRUE(d) << d.error().message();
    dispatcher_ = std::move(*d);
  }

  // Starts a node; with `testKey` it signs with the test vectors' key.
  Node& startNode(const std::string& id, bool testKey) {
    Node n;
    n.ID = id;
    n.Tree = std::make_unique<ScratchTree>("zorvik-flow-" + id);
    EXPECT_TRUE(n.Tree->ready());
    std::vector<std::string> env{"ZORVIK_BATCH_SOURCE=dispatcher"};
    if (testKey) {
      fs::create_directories(n.Tree->keyDir());
      const std::string key = fileText(kVectors / "test.key");
      writeBytes(n.Tree->keyPath(), Bytes(key.begin(), key.end()), 0600);
      // A key put there by hand, without its signing record: it has never
      // signed, which the node is told.
      env.emplace_back("ZORVIK_NEW_SIGNING_RECORD=1");
    }
    auto p =
        Process::start(daemonOptions(*n.Tree, {"--id", id, "--dispatcher", dispatcher_.URL}, env));
    EXPECT_TRUE(p) << p.error().message();
    if (p) {
      n.Process = std::move(*p);
      EXPECT_TRUE(n.Process->waitForStderr(kRegistered, kHangTimeout)) << n.Process->stderrText();
    }
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }

  json listing() const {
    const Answer a = dispatcher_.get("/v1/batches");
    EXPECT_EQ(a.Status, 200) << a.Body;
    return a.Status == 200 ? json::parse(a.Body) : json::object();
  }

  // Polls the listing until every batch holds an attestation of each of
  // `ids`; false after the hang limit.
  bool waitForAttestations(const std::vector<std::string>& ids) const {
    const auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const json all = listing();
      bool done = all.contains("batches") && !all["batches"].empty();
      for (const json& b : all.value("batches", json::array())) {
        for (const std::string& id : ids) {
          const auto& atts = b["attestations"];
          done = done && std::any_of(atts.begin(), atts.end(),
                                     [&](const json& a) { return a["provider_id"] == id; });
        }
      }
      if (done)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // SIGINT: the node ends with status 0; gives its log messages.
  std::vector<std::string> stopNode(Node& n) {
    EXPECT_TRUE(n.Process->sendSignal(SIGINT));
    auto status = n.Process->wait(kHangTimeout);
    EXPECT_TRUE(status) << status.error().message();
    if (status) {
      EXPECT_EQ(*status, ExitStatus::exitedWith(0)) << n.Process->stderrText();
    }
    return logMessages(n.Process->stderrText());
  }

  // The attestation of provider `id` in the listing's batch (epoch, root).
  static json attestationOf(const json& all, std::int64_t epoch, const std::string& root,
                            const std::string& id) {
    for (const json& b : all["batches"]) {
      if (b["epoch"] != epoch || b["root"] != root)
        continue;
      for (const json& a : b["attestations"]) {
        if (a["provider_id"] == id)
          return a;
      }
    }
    return json();
  }

  ScratchTree scratch_{"zorvik-flow"};
  std::string batches_;
  RunningDispatcher dispatcher_;
  std::vector<Node> nodes_;
};

// Every vector, handed out to a node that holds the test key, gives the
// Result note of its .verify file and comes back as the attestation that the
// vectors predict: the .sign signature, or the verification message. Epoch 42
// comes twice among the vectors (01 and 08, two roots), so 08 goes to a node
// of its own.
TEST_F(BatchFlow, EveryVectorGivesItsNoteAndItsAttestation) {
  std::vector<std::string> first;
  for (const std::string& v : vectorNames()) {
    if (v != "08-file-layout")
      first.push_back(v);
  }
  ASSERT_EQ(first.size(), 11u);
  for (const std::string& v : first)
    put(v);
  startDispatcherWithBatches();
  startNode("vectors", true);
  ASSERT_TRUE(waitForAttestations({"vectors"})) << dispatcher_.Process->stderrText();
  const json all = listing();

  // And 08 alone, to a node of a second dispatcher.
  fs::remove_all(batches_);
  fs::create_directory(batches_);
  put("08-file-layout");
  const RunningDispatcher firstDispatcher = std::move(dispatcher_);
  startDispatcherWithBatches();
  startNode("layout", true);
  ASSERT_TRUE(waitForAttestations({"layout"})) << dispatcher_.Process->stderrText();
  const json layoutAll = listing();

  const std::vector<std::string> vectorsLog = stopNode(nodes_[0]);
  const std::vector<std::string> layoutLog = stopNode(nodes_[1]);
  const auto noteLine = [](const Expected& e) {
    return "[zorv_validator] ok=" + std::string(e.Verifies ? "true" : "false") + " dur=";
  };
  const auto hasNote = [&](const std::vector<std::string>& log, const Expected& e) {
    const std::string tail = " note=" + quote(e.Note);
    return std::any_of(log.begin(), log.end(), [&](const std::string& m) {
      return m.starts_with(noteLine(e)) && m.ends_with(tail);
    });
  };
  for (const std::string& v : vectorNames()) {
    SCOPED_TRACE(v);
    const Expected e = expectedOf(v);
    const bool alone = v == "08-file-layout";
    const std::string id = alone ? "layout" : "vectors";
    EXPECT_TRUE(hasNote(alone ? layoutLog : vectorsLog, e))
        << e.Note << "\n"
        << (alone ? nodes_[1] : nodes_[0]).Process->stderrText();
    const json a = attestationOf(alone ? layoutAll : all, e.Epoch, e.Root, id);
    ASSERT_TRUE(a.is_object()) << (alone ? layoutAll : all);
    EXPECT_EQ(a["public_key"], vectorLine("test.pub"));
    if (e.Verifies) {
      EXPECT_EQ(a["signature"], e.Signature);
      EXPECT_TRUE(a["error"].is_null());
      EXPECT_EQ(a["verdict"], "signature valid");
    } else {
      EXPECT_TRUE(a["signature"].is_null());
      EXPECT_EQ(a["error"], e.Error);
      EXPECT_EQ(a["verdict"], "refused");
    }
  }
}

// Three nodes, each with a key of its own, sign one epoch; the dispatcher
// checks and counts three valid signatures.
TEST_F(BatchFlow, ThreeNodesSignOneEpochAndTheDispatcherCountsThree) {
  put("01-worked-example");
  startDispatcherWithBatches();
  const std::vector<std::string> ids = {"node-a", "node-b", "node-c"};
  for (const std::string& id : ids)
    startNode(id, false);
  ASSERT_TRUE(waitForAttestations(ids)) << dispatcher_.Process->stderrText();

  const json all = listing();
  ASSERT_EQ(all["batches"].size(), 1u) << all;
  const json& b = all["batches"][0];
  EXPECT_EQ(b["epoch"], 42);
  EXPECT_EQ(b["valid_signatures"], 3) << b;
  std::set<std::string> keys;
  for (const json& a : b["attestations"]) {
    EXPECT_EQ(a["verdict"], "signature valid") << a;
    keys.insert(a["public_key"].get<std::string>());
  }
  EXPECT_EQ(keys.size(), 3u) << "each node signs with its own key";
  EXPECT_TRUE(dispatcher_.Process->waitForStderr("signed, signature valid (3 of 3 nodes)", 5s))
      << dispatcher_.Process->stderrText();
  for (Node& n : nodes_) {
    const std::string log = n.Process->stderrText();
    (void)stopNode(n);
    EXPECT_EQ(countLines(log, "note=\"epoch 42 signed (2 payouts verified)\""), 1) << log;
  }
}

// Epoch 42 is handed out twice with two roots (01, then 08). Every node signs
// the first and refuses the second: it is never verified, the node logs the
// refusal once with both roots, and the attestation of the second root names
// the first.
TEST_F(BatchFlow, ASecondRootForASignedEpochIsRefusedOnEveryNode) {
  put("01-worked-example");
  put("08-file-layout");
  startDispatcherWithBatches();
  const std::vector<std::string> ids = {"node-a", "node-b"};
  for (const std::string& id : ids)
    startNode(id, false);
  ASSERT_TRUE(waitForAttestations(ids)) << dispatcher_.Process->stderrText();

  const std::string rootA = vectorLine("01-worked-example.root");
  const std::string rootB = vectorLine("08-file-layout.root");
  const json all = listing();
  for (Node& n : nodes_) {
    SCOPED_TRACE(n.ID);
    const json first = attestationOf(all, 42, rootA, n.ID);
    EXPECT_EQ(first["verdict"], "signature valid") << all;
    const json second = attestationOf(all, 42, rootB, n.ID);
    EXPECT_EQ(second["verdict"], "refused") << all;
    EXPECT_EQ(second.value("error", json()),
              "epoch 42 was signed with root " + rootA + "; another root is refused");

    const auto log = stopNode(n);
    // Signed once; the second root was refused once, with both roots, and
    // never reached verification.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& m) {
                              return m.find("note=\"epoch 42 signed (2 payouts verified)\"") !=
                                     std::string::npos;
                            }),
              1)
        << n.Process->stderrText();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& m) {
                              return m.find(rootA) != std::string::npos &&
                                     m.find(rootB) != std::string::npos;
                            }),
              1)
        << n.Process->stderrText();
    EXPECT_EQ(countLines(n.Process->stderrText(), "batch verification failed"), 0)
        << n.Process->stderrText();
  }
}

}  // namespace
}  // namespace zorvik::test
