// The status file's byte form, its record of heartbeats and results, and how
// it handles a state directory it cannot write.
#include "zorvd-validator/status.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/capped_text.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "workload/validator.h"
#include "zorvd-validator/node_state.h"

namespace zorvik::test {
namespace {

using namespace std::chrono;
using cmd::StatusFile;
using statuspage::NodeState;

constexpr char kPublicKey[] = "374b256edbcc36d6dbaa0837501987be41717654d08f1bcc11234b552fd41980";

cmd::WallTime at(std::int64_t unixSeconds) {
  return cmd::WallTime{seconds{unixSeconds}};
}

statuspage::NodeFacts facts() {
  statuspage::NodeFacts f;
  f.Version = "validator-0.1.0";
  f.ProviderID = "p-1";
  f.DispatcherURL = "https://api.zorvik.network";
  f.PublicKey = kPublicKey;
  f.StartedAt = at(1797326078);  // 2026-12-15T09:14:38Z
  f.HeartbeatSec = 60;
  return f;
}

NodeState registered() {
  NodeState s(facts());
  s.registered(at(1797326079), 60, false);  // 2026-12-15T09:14:39Z
  return s;
}

NodeState snapshot(const statuspage::History& state) {
  return state.read([](const NodeState& s) { return s; });
}

TEST(StatusJSON, ByteForm) {
  struct Case {
    const char* name;
    NodeState status;
    std::string tail;  // what follows "heartbeat_sec":60,
  };
  const std::string head =
      R"({"daemon_version":"validator-0.1.0","provider_id":"p-1",)"
      R"("dispatcher_url":"https://api.zorvik.network","public_key":")" +
      std::string(kPublicKey) +
      R"(","started_at":"2026-12-15T09:14:38Z","registered_at":"2026-12-15T09:14:39Z",)"
      R"("heartbeat_sec":60,)";

  NodeState failed = registered();
  failed.LastHeartbeat =
      NodeState::LastBeat{at(1797326139), false, "/v1/provider/heartbeat: 503 <busy>"};
  failed.FailedInARow = 3;

  NodeState beatAndResult = registered();
  beatAndResult.LastHeartbeat = NodeState::LastBeat{at(1797326139), true, ""};
  beatAndResult.LastResult =
      NodeState::ResultSeen{at(1797326109), "zorv_validator", true, "no batch pending", 0};

  NodeState oddResult = registered();
  oddResult.LastResult = NodeState::ResultSeen{at(1797326109), "w\"1", false, "line\nbreak", 0};

  NodeState sourceUp = registered();
  sourceUp.Source = statuspage::SourceState{};
  NodeState sourceDown = registered();
  sourceDown.Source = statuspage::SourceState{
      statuspage::SourceState::Fault{"fetch", "/v1/validator/batch: 500 <x>", at(1797326109)}, {}};
  const std::string none =
      R"("last_heartbeat_at":null,"last_heartbeat_ok":null,"last_heartbeat_error":null,)"
      R"("heartbeats_failed_in_a_row":0,"last_result":null,)";

  const Case cases[] = {
      {"a batch source that works", sourceUp,
       none + R"("batch_source":{"up":true,"fault_kind":null,"fault":null,"fault_since":null}})"},
      {"a batch source at fault", sourceDown,
       none + R"("batch_source":{"up":false,"fault_kind":"fetch",)"
              R"("fault":"/v1/validator/batch: 500 \u003cx\u003e",)"
              R"("fault_since":"2026-12-15T09:15:09Z"}})"},
      {"just registered", registered(),
       R"("last_heartbeat_at":null,"last_heartbeat_ok":null,"last_heartbeat_error":null,)"
       R"("heartbeats_failed_in_a_row":0,"last_result":null,"batch_source":null})"},
      {"failed heartbeats", failed,
       R"("last_heartbeat_at":"2026-12-15T09:15:39Z","last_heartbeat_ok":false,)"
       R"("last_heartbeat_error":"/v1/provider/heartbeat: 503 \u003cbusy\u003e",)"
       R"("heartbeats_failed_in_a_row":3,"last_result":null,"batch_source":null})"},
      {"heartbeat and result", beatAndResult,
       R"("last_heartbeat_at":"2026-12-15T09:15:39Z","last_heartbeat_ok":true,)"
       R"("last_heartbeat_error":null,"heartbeats_failed_in_a_row":0,)"
       R"("last_result":{"name":"zorv_validator","ok":true,"note":"no batch pending",)"
       R"("at":"2026-12-15T09:15:09Z"},"batch_source":null})"},
      {"texts escaped", oddResult,
       R"("last_heartbeat_at":null,"last_heartbeat_ok":null,"last_heartbeat_error":null,)"
       R"("heartbeats_failed_in_a_row":0,"last_result":{"name":"w\"1","ok":false,)"
       R"("note":"line\nbreak","at":"2026-12-15T09:15:09Z"},"batch_source":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmd::statusJSON(c.status), head + c.tail) << c.name;
}

class StatusFileTest : public ::testing::Test {
 protected:
  // With an empty path the tests would write to "/status.json" in the root directory.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  test::TempDir dir_;
};

// The files are views of the state: rewritten from it after each change.
TEST_F(StatusFileTest, WritesBothFilesFromTheStateAfterEachChange) {
  const std::string path = dir_.path() + "/status.json";
  const std::string metrics = dir_.path() + "/metrics.prom";
  auto state = std::make_shared<statuspage::History>(facts());
  state->registered(at(1797326079), 60, false);
  StatusFile file(path, metrics, state);
  state->onChange([&file] { file.write(); });
  file.write();
  EXPECT_EQ(fileText(path), cmd::statusJSON(registered()));
  EXPECT_EQ(fileText(metrics), state->metricsText());
#ifndef _WIN32
  for (const std::string& p : {path, metrics}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
  }
#endif

  // Failures count up; a success resets the count and clears the error.
  state->heartbeat(at(1797326139), false, "/v1/provider/heartbeat: 401 unknown worker token", 1ms);
  state->heartbeat(at(1797326199), false, "/v1/provider/heartbeat: 401 unknown worker token", 1ms);
  NodeState s = snapshot(*state);
  EXPECT_EQ(s.FailedInARow, 2);
  ASSERT_TRUE(s.LastHeartbeat);
  EXPECT_FALSE(s.LastHeartbeat->OK);
  EXPECT_EQ(s.LastHeartbeat->Error, "/v1/provider/heartbeat: 401 unknown worker token");
  EXPECT_EQ(s.LastHeartbeat->At, at(1797326199));
  EXPECT_EQ(fileText(path), cmd::statusJSON(s));
  EXPECT_NE(fileText(metrics).find("zorvik_heartbeat_failures_in_a_row 2\n"), std::string::npos);

  state->heartbeat(at(1797326259), true, "", 1ms);
  s = snapshot(*state);
  EXPECT_EQ(s.FailedInARow, 0);
  EXPECT_TRUE(s.LastHeartbeat->OK);
  EXPECT_EQ(s.LastHeartbeat->Error, "");
  EXPECT_EQ(fileText(path), cmd::statusJSON(s));

  // The last result is shown whole, though the history keeps its note cut.
  const std::string note = "batch verification failed: " + std::string(kMaxPeerText + 10, 'r');
  state->result(at(1797326260), "zorv_validator", false, note, 5, statuspage::BatchOutcome::Refused,
                std::nullopt);
  s = snapshot(*state);
  ASSERT_TRUE(s.LastResult);
  EXPECT_EQ(s.LastResult->Name, "zorv_validator");
  EXPECT_FALSE(s.LastResult->OK);
  EXPECT_EQ(s.LastResult->Note, note);
  EXPECT_EQ(s.LastResult->At, at(1797326260));
  EXPECT_NE(s.Results.front().Note, note);
  EXPECT_EQ(s.FailedInARow, 0);  // a result leaves the heartbeat alone
  EXPECT_EQ(fileText(path), cmd::statusJSON(s));
  EXPECT_EQ(fileText(metrics), state->metricsText());
  EXPECT_NE(fileText(metrics).find("zorvik_batches_refused_total 1\n"), std::string::npos);

  // Closed: the files stay as they are.
  file.close();
  state->heartbeat(at(1797326319), true, "", 1ms);
  EXPECT_EQ(fileText(path), cmd::statusJSON(s));

  // Nothing else is left in the directory: no temporary file.
  EXPECT_EQ(test::entries(dir_.path()), (std::vector<std::string>{"metrics.prom", "status.json"}));
}

TEST_F(StatusFileTest, AWriteFailureIsLoggedOnceUntilAWriteSucceeds) {
  LogCapture log;
  const std::string stateDir = dir_.path() + "/state";
  auto state = std::make_shared<statuspage::History>(facts());
  StatusFile file(stateDir + "/status.json", stateDir + "/metrics.prom", state);
  state->onChange([&file] { file.write(); });
  const std::vector<std::string> warnings = {"warn: could not write status file: ",
                                             "warn: could not write metrics file: "};

  // The directory is missing: every write fails, one line for each file says so.
  file.write();
  state->heartbeat(at(1797326139), true, "", 1ms);
  state->heartbeat(at(1797326199), true, "", 1ms);
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(lines[i].starts_with(warnings[i])) << lines[i];
    EXPECT_NE(lines[i].find(stateDir), std::string::npos) << "names the directory: " << lines[i];
  }
  EXPECT_EQ(snapshot(*state).LastHeartbeat->At, at(1797326199));  // recorded all the same

  // Writable again: written, silently.
  std::filesystem::create_directory(stateDir);
  state->heartbeat(at(1797326259), true, "", 1ms);
  EXPECT_EQ(fileText(stateDir + "/status.json"), cmd::statusJSON(snapshot(*state)));
  EXPECT_EQ(fileText(stateDir + "/metrics.prom"), state->metricsText());
  EXPECT_EQ(log.messages().size(), 2u);

  // Failing anew is news again, once.
  std::filesystem::remove_all(stateDir);
  state->heartbeat(at(1797326319), true, "", 1ms);
  state->heartbeat(at(1797326379), true, "", 1ms);
  lines = log.messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with(warnings[0])) << lines[2];
  EXPECT_TRUE(lines[3].starts_with(warnings[1])) << lines[3];
}

// A run that ended during a write left its temporary file behind; the next
// start clears those away (and only those) before it writes its own.
TEST_F(StatusFileTest, StartRemovesTheTemporaryFilesOfEarlierRuns) {
  const std::string state = dir_.path();
  const std::vector<std::string> stale = {".status.json.tmp-0123456789ab",
                                          ".status.json.tmp-fedcba987654",
                                          ".metrics.prom.tmp-00ff00ff00ff"};
  const std::vector<std::string> others = {".status.json.tmp-notours", "notes.txt",
                                           ".metrics.prom.tmp-short", "zorvd-validator.log"};
  for (const std::string& name : stale)
    test::writePlain(state + test::kSep + name, R"({"daemon_version":"valid)");
  for (const std::string& name : others)
    test::writePlain(state + test::kSep + name, "keep");

  config::Config cfg;
  cfg.ProviderID = "p-1";
  cfg.DispatcherURL = "https://u:secret@d.example/";
  cfg.StateDir = state;
  const auto node = cmd::startNodeState(cfg, std::string(64, 'a'), std::chrono::seconds(60));
  const auto file = cmd::startStatusFile(cfg, node);

  std::vector<std::string> want = others;
  want.push_back("metrics.prom");
  want.push_back("status.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(test::entries(state), want);
  EXPECT_EQ(fileText(file->path()), cmd::statusJSON(snapshot(*node)));
  EXPECT_EQ(snapshot(*node).Node.DispatcherURL, "https://u:***@d.example/");
}

TEST(BatchSeen, ReadsTheTypedOutcomeOfTheValidatorOnly) {
  using Kind = workload::Outcome::OutcomeKind;
  using statuspage::BatchOutcome;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    std::string workload;
    std::string note;
    workload::Outcome outcome;
    BatchOutcome want;
    std::optional<std::int64_t> epoch;
  };
  const std::string v = workload::ZorvValidator::kName;
  const Row rows[] = {
      {"signed",
       v,
       "epoch 42 signed (2 payouts verified)",
       {Kind::Signed, 42, 2},
       BatchOutcome::Signed,
       42},
      {"an epoch below zero",
       v,
       "epoch -5 signed (1 payouts verified)",
       {Kind::Signed, -5, 1},
       BatchOutcome::Signed,
       -5},
      {"an epoch of 19 digits",
       v,
       "epoch 9223372036854775807 signed (1 payouts verified)",
       {Kind::Signed, kLargest, 1},
       BatchOutcome::Signed,
       kLargest},
      {"refused",
       v,
       "batch verification failed: negative payout for p",
       {Kind::Refused, 3, 0},
       BatchOutcome::Refused,
       std::nullopt},
      {"source fault",
       v,
       "no batch pending",
       {Kind::SourceFault, std::nullopt, 0},
       BatchOutcome::None,
       std::nullopt},
      // The note is for people: one that reads like a signing counts for nothing.
      {"a note alone",
       v,
       "epoch 7 signed (1 payouts verified)",
       {},
       BatchOutcome::None,
       std::nullopt},
      {"another workload",
       "other",
       "epoch 7 signed (1 payouts verified)",
       {Kind::Signed, 7, 1},
       BatchOutcome::None,
       std::nullopt},
  };
  for (const Row& r : rows) {
    workload::Result result;
    result.WorkloadName = r.workload;
    result.OK = r.outcome.Kind != Kind::Refused;
    result.Note = r.note;
    result.Outcome = r.outcome;
    const cmd::BatchSeen seen = cmd::batchSeen(result);
    EXPECT_EQ(seen.Outcome, r.want) << r.name;
    EXPECT_EQ(seen.Epoch, r.epoch) << r.name;
  }
}

}  // namespace
}  // namespace zorvik::test
