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

#include "support/log_capture.h"
#include "support/test_env.h"
#include "workload/validator.h"
#include "zorvd-validator/status_page.h"

namespace zorvik::test {
namespace {

using namespace std::chrono;
using cmd::NodeStatus;
using cmd::StatusFile;

constexpr char kPublicKey[] = "374b256edbcc36d6dbaa0837501987be41717654d08f1bcc11234b552fd41980";

cmd::WallTime at(std::int64_t unixSeconds) {
  return cmd::WallTime{seconds{unixSeconds}};
}

NodeStatus registered() {
  NodeStatus s;
  s.DaemonVersion = "validator-0.1.0";
  s.ProviderID = "p-1";
  s.DispatcherURL = "https://api.zorvik.network";
  s.PublicKey = kPublicKey;
  s.StartedAt = at(1797326078);     // 2026-12-15T09:14:38Z
  s.RegisteredAt = at(1797326079);  // 2026-12-15T09:14:39Z
  s.HeartbeatSec = 60;
  return s;
}

TEST(StatusJSON, ByteForm) {
  struct Case {
    const char* name;
    NodeStatus status;
    std::string tail;  // what follows "heartbeat_sec":60,
  };
  const std::string head =
      R"({"daemon_version":"validator-0.1.0","provider_id":"p-1",)"
      R"("dispatcher_url":"https://api.zorvik.network","public_key":")" +
      std::string(kPublicKey) +
      R"(","started_at":"2026-12-15T09:14:38Z","registered_at":"2026-12-15T09:14:39Z",)"
      R"("heartbeat_sec":60,)";

  NodeStatus failed = registered();
  failed.LastHeartbeat =
      NodeStatus::Heartbeat{at(1797326139), false, "/v1/provider/heartbeat: 503 <busy>"};
  failed.HeartbeatsFailedInARow = 3;

  NodeStatus beatAndResult = registered();
  beatAndResult.LastHeartbeat = NodeStatus::Heartbeat{at(1797326139), true, ""};
  beatAndResult.LastResult =
      NodeStatus::ResultSeen{"zorv_validator", true, "no batch pending", at(1797326109)};

  NodeStatus oddResult = registered();
  oddResult.LastResult = NodeStatus::ResultSeen{"w\"1", false, "line\nbreak", at(1797326109)};

  NodeStatus sourceUp = registered();
  sourceUp.BatchSource = NodeStatus::SourceSeen{};
  NodeStatus sourceDown = registered();
  sourceDown.BatchSource =
      NodeStatus::SourceSeen{false, "fetch", "/v1/validator/batch: 500 <x>", at(1797326109)};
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
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  test::TempDir dir_;
};

TEST_F(StatusFileTest, RecordsHeartbeatsAndResultsAndWritesEachChange) {
  const std::string path = dir_.path() + "/status.json";
  StatusFile file(path, registered());
  file.write();
  EXPECT_EQ(fileText(path), cmd::statusJSON(registered()));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif

  // Failures count up; a success resets the count and clears the error.
  const Result<void> ok;
  const Result<void> refused = fail("/v1/provider/heartbeat: 401 unknown worker token");
  file.heartbeatDone(refused, at(1797326139));
  file.heartbeatDone(refused, at(1797326199));
  NodeStatus s = file.snapshot();
  EXPECT_EQ(s.HeartbeatsFailedInARow, 2);
  ASSERT_TRUE(s.LastHeartbeat);
  EXPECT_FALSE(s.LastHeartbeat->OK);
  EXPECT_EQ(s.LastHeartbeat->Error, "/v1/provider/heartbeat: 401 unknown worker token");
  EXPECT_EQ(s.LastHeartbeat->At, at(1797326199));
  EXPECT_EQ(fileText(path), cmd::statusJSON(s));

  file.heartbeatDone(ok, at(1797326259));
  s = file.snapshot();
  EXPECT_EQ(s.HeartbeatsFailedInARow, 0);
  EXPECT_TRUE(s.LastHeartbeat->OK);
  EXPECT_EQ(s.LastHeartbeat->Error, "");
  EXPECT_EQ(fileText(path), cmd::statusJSON(s));

  workload::Result r;
  r.WorkloadName = "zorv_validator";
  r.OK = false;
  r.Note = "batch verification failed: root mismatch";
  file.resultLogged(r, at(1797326260));
  s = file.snapshot();
  ASSERT_TRUE(s.LastResult);
  EXPECT_EQ(s.LastResult->Name, "zorv_validator");
  EXPECT_FALSE(s.LastResult->OK);
  EXPECT_EQ(s.LastResult->Note, "batch verification failed: root mismatch");
  EXPECT_EQ(s.LastResult->At, at(1797326260));
  EXPECT_EQ(s.HeartbeatsFailedInARow, 0);  // a result leaves the heartbeat alone
  EXPECT_EQ(fileText(path), cmd::statusJSON(s));

  // Nothing else is left in the directory: no temporary file.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"status.json"});
}

TEST_F(StatusFileTest, AWriteFailureIsLoggedOnceUntilAWriteSucceeds) {
  LogCapture log;
  const std::string stateDir = dir_.path() + "/state";
  StatusFile file(stateDir + "/status.json", registered());
  const Result<void> ok;

  // The directory is missing: every write fails, one line says so.
  file.write();
  file.heartbeatDone(ok, at(1797326139));
  file.heartbeatDone(ok, at(1797326199));
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warn: could not write status file: ")) << lines[0];
  EXPECT_NE(lines[0].find(stateDir), std::string::npos) << "names the directory: " << lines[0];
  EXPECT_EQ(file.snapshot().LastHeartbeat->At, at(1797326199));  // recorded all the same

  // Writable again: written, silently.
  std::filesystem::create_directory(stateDir);
  file.heartbeatDone(ok, at(1797326259));
  EXPECT_EQ(fileText(stateDir + "/status.json"), cmd::statusJSON(file.snapshot()));
  EXPECT_EQ(log.messages().size(), 1u);

  // Failing anew is news again, once.
  std::filesystem::remove_all(stateDir);
  file.heartbeatDone(ok, at(1797326319));
  file.heartbeatDone(ok, at(1797326379));
  lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("warn: could not write status file: ")) << lines[1];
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
  const auto file = cmd::startStatusFile(cfg, std::string(64, 'a'), std::chrono::seconds(60));

  std::vector<std::string> want = others;
  want.push_back("status.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(test::entries(state), want);
  EXPECT_EQ(fileText(file->path()), cmd::statusJSON(file->snapshot()));
  EXPECT_EQ(file->snapshot().DispatcherURL, "https://u:***@d.example/");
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
