// What the daemon writes, held against a recorded transcript: the usage text,
// a start-up error, and a whole run against a loopback dispatcher (the opening
// lines, registration, the banner, failed and then successful heartbeats, the
// validator's result, the shutdown). Only what changes from run to run is
// masked: the time stamps, the scratch directory and the dispatcher's port.
// The key is fixed, so its public half is part of the transcript.
//
// A change to the daemon's output fails here on purpose. When the change is
// meant, rewrite the transcript with ZORVIK_UPDATE_TRANSCRIPT=1 and review its
// diff like code.
#include <signal.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/loopback_dispatcher.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

// How long the validator waits before its first result, and a margin.
constexpr auto kValidatorResultTimeout = 45s;

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  if (what.empty())
    return text;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// A fixed key: seed 0x01 0x02 … 0x20 and its public half.
Bytes fixedKey() {
  std::uint8_t seed[crypto_sign_SEEDBYTES];
  for (std::size_t i = 0; i < sizeof seed; ++i)
    seed[i] = static_cast<std::uint8_t>(i + 1);
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_seed_keypair(pk, sk, seed);
  return Bytes(sk, sk + sizeof sk);  // seed ‖ public key
}

class Transcript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ready());
    ASSERT_EQ(::mkdir(tree_.keyDir().c_str(), 0700), 0);
    writeBytes(tree_.keyPath(), fixedKey(), 0600);
  }

  // Appends one run: the command, its exit status, and what it wrote to each
  // stream, masked.
  void record(const std::vector<std::string>& args, const DaemonRun& run) {
    text_ += "$ zorvd-validator";
    for (const std::string& a : args)
      text_ += " " + mask(a);
    text_ += "\nstatus: " + run.Status.describe() + "\n--- stdout\n" + mask(run.Out) +
             "--- stderr\n" + mask(run.Err) + "--- end\n\n";
  }

  [[nodiscard]] std::string mask(std::string text) const {
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    text = std::regex_replace(text, stamp, "YYYY/MM/DD hh:mm:ss ");
    text = replaceAll(std::move(text), dispatcher_.url(), "http://127.0.0.1:PORT");
    return replaceAll(std::move(text), tree_.Root, "SCRATCH");
  }

  ScratchTree tree_{"zorvik-transcript"};
  LoopbackDispatcher dispatcher_;
  std::string text_;
};

TEST_F(Transcript, OutputIsByteForByteTheRecordedOne) {
  const std::vector<std::string> help = {"-h"};
  record(help, runToEnd(daemonOptions(tree_, help)));

  const std::vector<std::string> noID = {"--wallet", "W"};
  record(noID, runToEnd(daemonOptions(tree_, noID)));

  // A whole run: the first two heartbeats fail, the rest succeed (and log
  // nothing); the validator reports after its wait; then an interrupt.
  dispatcher_.setRegisterResponse(
      200, R"({"ok":true,"worker_token":"tok-t","heartbeat_sec":1,"assigned_models":["m"]})");
  dispatcher_.failHeartbeats(2, 503, R"({"error":"busy"})");
  const std::vector<std::string> run = {
      "--id", "prov-transcript", "--dispatcher", dispatcher_.url(), "--wallet", "W4ll3t"};
  auto daemon = startUntilRunning(daemonOptions(tree_, run));
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->waitForStderr("[zorv_validator]", kValidatorResultTimeout))
      << daemon->stderrText();
  ASSERT_TRUE(daemon->sendSignal(SIGINT));
  DaemonRun ran = collect(*daemon);
  // A heartbeat in flight when the signal came may still log its abandonment
  // behind the shutdown line; the tasks are not awaited, so that is timing.
  if (const auto end = ran.Err.find(" shutdown\n"); end != std::string::npos) {
    static const std::regex abandoned(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d heartbeat: [^\n]*\n)");
    const std::size_t tail = end + std::string(" shutdown\n").size();
    ran.Err = ran.Err.substr(0, tail) + std::regex_replace(ran.Err.substr(tail), abandoned, "");
  }
  record(run, ran);

  const std::string path = std::string(ZORVIK_TESTDATA_DIR) + "/transcript.txt";
  if (const char* update = std::getenv("ZORVIK_UPDATE_TRANSCRIPT"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << text_;
    GTEST_SKIP() << "transcript rewritten: " << path;
  }
  ASSERT_TRUE(isFile(path)) << "cannot read " << path;
  EXPECT_EQ(text_, fileText(path))
      << "the daemon's output changed; if that is meant, run this test "
         "with ZORVIK_UPDATE_TRANSCRIPT=1 and review the diff of "
      << path;
}

}  // namespace
}  // namespace zorvik::test
