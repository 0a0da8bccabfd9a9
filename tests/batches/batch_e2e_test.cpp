// The real daemon with ZORVIK_BATCH_SOURCE=dispatcher against a batch
// server on loopback: a served batch is verified, signed and attested; an
// attestation the dispatcher refused goes out after a restart; an interrupt
// in the middle of a large transfer still ends the node at once.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "dispatcher/test_servers.h"
#include "record/signing_record.h"
#include "support/daemon.h"
#include "support/loopback_dispatcher.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

std::string testVector(const std::string& name) {
  return fileText(std::string(ZORVIK_TESTDATA_DIR) + "/" + name);
}

std::string answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string pathOf(const std::string& request) {
  const auto a = request.find(' ');
  return request.substr(a + 1, request.find(' ', a + 1) - a - 1);
}

// A whole dispatcher for the node: registration, heartbeats, and the batch
// and attestation endpoints as the test sets them.
class Dispatcher {
 public:
  using Fetch = std::function<void(RawServer&, int fd)>;

  Dispatcher()
      : raw_([this](RawServer& server, int fd) {
          while (auto req = RawServer::readRequest(fd)) {
            const std::string path = pathOf(*req);
            Fetch fetch;
            int attestStatus = 0;
            {
              std::lock_guard lock(mu_);
              requests_.push_back(*req);
              fetch = fetch_;
              attestStatus = attestStatus_;
            }
            if (path == "/v1/provider/register") {
              RawServer::sendAll(fd, answer(200, kDefaultRegisterBody));
            } else if (path == "/v1/validator/batch") {
              fetch(server, fd);
              return;
            } else if (path == "/v1/validator/attestation") {
              RawServer::sendAll(fd, answer(attestStatus, attestStatus < 300 ? "" : "not now"));
            } else {
              RawServer::sendAll(fd, answer(200, ""));
            }
          }
        }) {}

  std::string url() const { return raw_.url(); }
  void serve(Fetch f) {
    std::lock_guard lock(mu_);
    fetch_ = std::move(f);
  }
  // The batch once, then 204.
  void serveOnce(std::string batch) {
    auto served = std::make_shared<std::atomic<bool>>(false);
    serve([batch, served](RawServer&, int fd) {
      RawServer::sendAll(fd, served->exchange(true) ? answer(204, "") : answer(200, batch));
    });
  }
  void setAttestStatus(int s) {
    std::lock_guard lock(mu_);
    attestStatus_ = s;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(pathOf(r));
    return out;
  }
  bool waitFor(std::string_view path, std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + kHangTimeout;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      std::size_t seen = 0;
      for (const auto& p : paths())
        seen += p == path;
      if (seen >= n)
        return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  Fetch fetch_ = [](RawServer&, int fd) { RawServer::sendAll(fd, answer(204, "")); };
  int attestStatus_ = 200;
  std::vector<std::string> requests_;
  RawServer raw_;  // last: its threads use the members above
};

// The public half of the key the daemon made in `tree`, as hex.
std::string publicKeyOf(const ScratchTree& tree) {
  const std::string key = fileText(tree.keyPath());
  EXPECT_EQ(key.size(), 64u);
  if (key.size() != 64)
    return {};
  return toHex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()) + 32, 32));
}

class BatchE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.ready()); }

  std::unique_ptr<Process> start() {
    return startUntilRunning(daemonOptions(tree_,
                                           {"--id", "prov-e2e", "--dispatcher", server_.url()},
                                           {"ZORVIK_BATCH_SOURCE=dispatcher"}));
  }
  static void stop(Process& daemon) {
    ASSERT_TRUE(daemon.sendSignal(SIGINT));
    const auto status = daemon.wait(kHangTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  }

  NoProxyEnv noProxy_;
  ScratchTree tree_{"zorvik-batch-e2e"};
  Dispatcher server_;
};

TEST_F(BatchE2E, ABatchIsSignedAndItsAttestationSurvivesARestart) {
  server_.setAttestStatus(503);
  server_.serveOnce(testVector("01-worked-example.json"));
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(
      daemon->waitForStderr(R"x(note="epoch 42 signed (2 payouts verified)")x", kHangTimeout))
      << daemon->stderrText();
  ASSERT_TRUE(server_.waitFor("/v1/validator/attestation", 1));
  ASSERT_TRUE(
      daemon->waitForStderr("batches: attestation not accepted, kept to send again: "
                            "/v1/validator/attestation: 503 not now",
                            kHangTimeout))
      << daemon->stderrText();
  // The next run tries the attestation again before its fetch (204), then
  // waits: nothing more is under way when the node is stopped.
  ASSERT_TRUE(server_.waitFor("/v1/validator/batch", 2));
  stop(*daemon);
  // The signing record beside the key holds the epoch and the attestation.
  const std::string publicKey = publicKeyOf(tree_);
  {
    auto rec = record::SigningRecord::open(tree_.keyDir() + "/signing-record.sqlite");
    ASSERT_TRUE(rec) << rec.error().message();
    auto epochs = (*rec)->epochs(publicKey);
    ASSERT_TRUE(epochs) << epochs.error().message();
    ASSERT_EQ(epochs->size(), 1u);
    EXPECT_EQ(epochs->at(0).Epoch, 42);
    EXPECT_EQ(epochs->at(0).Root,
              "35410ee4ce6d6ecec704270ef2a2db0d046ca20c17d755abab071ced001f0171");
    EXPECT_TRUE(epochs->at(0).Signed);
    EXPECT_EQ((*rec)->waitingSize(publicKey)->Count, 1);
  }

  // A new start with the dispatcher taking attestations again: the kept one
  // goes out before the first fetch.
  server_.setAttestStatus(200);
  const std::size_t before = server_.requests().size();
  auto again = start();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(server_.waitFor("/v1/validator/batch", 3));
  stop(*again);
  const auto requests = server_.requests();
  std::vector<std::string> after;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (pathOf(requests[i]) != "/v1/provider/heartbeat")
      after.push_back(requests[i]);
  }
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(pathOf(after[0]), "/v1/provider/register");
  EXPECT_EQ(pathOf(after[1]), "/v1/validator/attestation");
  EXPECT_EQ(pathOf(after[2]), "/v1/validator/batch");
  EXPECT_NE(after[1].find("\r\nAuthorization: Bearer tok-e2e\r\n"), std::string::npos) << after[1];
  EXPECT_NE(
      after[1].find(
          R"({"provider_id":"prov-e2e","epoch":42,"root":"35410ee4ce6d6ecec704270ef2a2db0d046ca20c17d755abab071ced001f0171","public_key":")"),
      std::string::npos)
      << after[1];
  auto rec = record::SigningRecord::open(tree_.keyDir() + "/signing-record.sqlite");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ((*rec)->waitingSize(publicKey)->Count, 0);
}

// One key signs in one process: a second node with the same home ends at
// start, before it registers, naming the record and the first node. A lock
// of a node that died holds nothing back.
TEST_F(BatchE2E, ASecondNodeWithTheSameKeyEndsAtStart) {
  auto first = start();
  ASSERT_NE(first, nullptr);
  const std::size_t registrations = server_.requests().size();
  auto second =
      Process::start(daemonOptions(tree_, {"--id", "prov-e2e", "--dispatcher", server_.url()},
                                   {"ZORVIK_BATCH_SOURCE=dispatcher"}));
  ASSERT_TRUE(second) << second.error().message();
  const auto status = (*second)->wait(kHangTimeout);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::exitedWith(1));
  const auto lines = logMessages((*second)->stderrText());
  ASSERT_EQ(lines.size(), 1u) << (*second)->stderrText();
  EXPECT_EQ(lines[0], "signing record " + tree_.keyDir() +
                          "/signing-record.sqlite is in use by another process (process ID " +
                          std::to_string(first->pid()) +
                          "): one key must not sign in two places; stop that process first");
  for (std::size_t i = registrations; i < server_.requests().size(); ++i)
    EXPECT_NE(pathOf(server_.requests()[i]), "/v1/provider/register") << "it never registered";

  ASSERT_TRUE(first->sendSignal(SIGKILL));
  ASSERT_TRUE(first->wait(kHangTimeout));
  auto after = start();
  ASSERT_NE(after, nullptr) << "the lock of a killed node is gone with it";
  stop(*after);
}

TEST_F(BatchE2E, AnInterruptInTheMiddleOfALargeTransferEndsTheNodeAtOnce) {
  std::atomic<std::uint64_t> sent{0};
  const std::uint64_t total = 100'000'000;
  server_.serve([&](RawServer& s, int fd) {
    std::string lines;
    for (int i = 0; i < 1000; ++i)
      lines += R"({"provider_id": "p", "pow_zorv": 1, "ai_zorv": 2, "total_zorv": 3},)";
    RawServer::sendAll(fd, "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(total) +
                               "\r\n\r\n{\"epoch\": 1, \"payouts\": [");
    // 10 MB, then the rest only slowly: the node is in the middle of it.
    while (!s.stopping() && sent < 10'000'000) {
      const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<std::uint64_t>(n);
    }
    (void)s.waitForPeerClose(fd);
  });
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  for (int i = 0; i < 2000 && sent < 10'000'000; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(sent.load(), 10'000'000u);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon->sendSignal(SIGINT));
  const auto status = daemon->wait(kHangTimeout);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  EXPECT_LT(took, 1s) << "the node must end within a second";
  std::cout << "the node ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the interrupt\n";
}

}  // namespace
}  // namespace zorvik::test
