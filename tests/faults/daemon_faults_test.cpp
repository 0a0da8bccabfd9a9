// Fault injection through the real daemon: a dispatcher that fails the
// registration in every way ends the start with one "register: " line, and a
// dispatcher that misbehaves and flaps under a running node never stops it:
// one log line per failed heartbeat, memory that does not grow, and neither
// the worker token nor the key in any output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faults/daemon_harness.h"
#include "faults/fault_dispatcher.h"
#include "faults/tls_cert.h"
#include "support/test_env.h"
#include "support/text.h"

namespace zorvik::test {
namespace {

using Clock = std::chrono::steady_clock;

class DaemonFaults : public ::testing::Test {
 protected:
  ScratchTree tree_{"zorvik-faults"};
};

// Each fault fails the registration: the three opening lines, then one line
// "register: ..." and exit status 1, with nothing on standard output. The key
// was made before and stays.
TEST_F(DaemonFaults, RegistrationFaultsEndTheStartWithOneLine) {
  constexpr std::size_t kDepth = 512 * 1024;
  const std::string tenMiB(10u << 20, 'x');  // no hex digit: see expectNoSecrets
  struct Row {
    const char* name;
    Reply reply;
    std::string want;  // the whole "register: " message, or its beginning
    bool whole;
  };
  const Row rows[] = {
      {"reset before the answer", Reply::withFault(Fault::ResetBeforeAnswer),
       "register: Post \"URL/v1/provider/register\": ", false},
      {"200, then reset mid-body",
       Reply::withFault(Fault::ResetMidBody, 200, R"({"worker_token":"x"})"),
       "register: read answer body: ", false},
      {"a body cut short", Reply::answer(200, R"({"worker_token":"x",)"),
       "register: json: ", false},
      {"500 with a 10 MiB body", Reply::answer(500, tenMiB),
       "register: /v1/provider/register: 500 " + tenMiB.substr(0, 512) + "... (10485760 bytes)",
       true},
      {"a redirect loop", Reply::withFault(Fault::RedirectLoop),
       "register: Post \"URL/redirect-loop\": stopped after 10 redirects", true},
      {"1 MiB of nested arrays", Reply::answer(200, repeat("[", kDepth) + repeat("]", kDepth)),
       "register: json: RegisterResp must be a JSON object or null, got array", true},
      {"nested arrays as the token",
       Reply::answer(200, R"({"worker_token":)" + repeat("[", kDepth) + repeat("]", kDepth) + "}"),
       "register: json: value of \"RegisterResp.worker_token\" must be a string, got array", true},
      {"a heartbeat period as text", Reply::answer(200, R"({"heartbeat_sec":"1"})"),
       "register: json: value of \"RegisterResp.heartbeat_sec\" must be a whole number in the "
       "signed 64-bit range, got string",
       true},
      {"a gzip body that is no gzip", Reply::withFault(Fault::Gzipped, 200, "plain text"),
       "register: read answer body: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultDispatcher d;
    d.onRegister([&](std::size_t) { return row.reply; });
    std::string want = row.want;
    if (const auto at = want.find("URL"); at != std::string::npos)
      want.replace(at, 3, d.url());

    auto p = Process::start(daemonOptions(tree_, {"--id", "p", "--dispatcher", d.url()}));
    ASSERT_TRUE(p) << p.error().message();
    const DaemonRun run = collect(**p);
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(1));
    EXPECT_EQ(run.Out, "");
    ASSERT_EQ(run.Messages.size(), 4u) << run.Err.substr(0, 2000);
    EXPECT_EQ(run.Messages[1], "dispatcher:           " + d.url());
    const std::string& line = run.Messages[3];
    if (row.whole) {
      EXPECT_EQ(line.size(), want.size());
      EXPECT_TRUE(line == want) << line.substr(0, 300);
    } else {
      EXPECT_TRUE(line.starts_with(want)) << line.substr(0, 300);
    }
    EXPECT_EQ(d.count(FaultDispatcher::kHeartbeatPath), 0u);
    const Bytes key = readBytes(tree_.keyPath());
    EXPECT_EQ(key.size(), 64u);
    expectNoSecrets(run.Out + run.Err, loggedPublicKey(run.Messages), key, {});
  }
}

// A registration answer nested a million levels deep under a key the node
// does not know still registers it: the rest of the answer is used.
TEST_F(DaemonFaults, DeepNestingUnderAnUnknownKeyStillRegisters) {
  constexpr std::size_t kDepth = 300 * 1000;
  FaultDispatcher d;
  d.onRegister([&](std::size_t) {
    return Reply::answer(200, R"({"x":)" + repeat(R"({"y":[)", kDepth) + "1" +
                                  repeat("]}", kDepth) +
                                  R"(,"worker_token":"tok-deep","heartbeat_sec":1})");
  });
  d.onHeartbeat([](std::size_t) { return Reply::answer(200, ""); });
  auto p = startUntilRunning(daemonOptions(tree_, {"--id", "p", "--dispatcher", d.url()}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(d.waitForCount(FaultDispatcher::kHeartbeatPath, 1, kHangTimeout));
  ASSERT_TRUE(p->sendSignal(SIGTERM));
  const DaemonRun run = collect(*p);
  EXPECT_EQ(run.Status, ExitStatus::exitedWith(0));
  const auto requests = d.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\r\nAuthorization: Bearer tok-deep\r\n"), std::string::npos);
  expectNoSecrets(run.Out + run.Err, loggedPublicKey(run.Messages), readBytes(tree_.keyPath()),
                  {"tok-deep"});
}

// The daemon refuses a dispatcher whose certificate is self-signed: nothing
// in it relaxes the verification, so the start fails at registration.
TEST_F(DaemonFaults, SelfSignedDispatcherIsRefused) {
  auto cert = makeSelfSignedCertificate(tree_.Root);
  ASSERT_TRUE(cert) << cert.error().message();
  httplib::SSLServer server(cert->CertPath.c_str(), cert->KeyPath.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> handled{0};
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++handled;
    res.set_content(R"({"worker_token":"tok-untrusted","heartbeat_sec":1})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running())
    std::this_thread::sleep_for(1ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  auto p = Process::start(daemonOptions(tree_, {"--id", "p", "--dispatcher", url}));
  ASSERT_TRUE(p) << p.error().message();
  const DaemonRun run = collect(**p);
  server.stop();
  serving.join();

  EXPECT_EQ(run.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(run.Out, "");
  ASSERT_EQ(run.Messages.size(), 4u) << run.Err;
  EXPECT_TRUE(run.Messages[3].starts_with("register: Post \"" + url + "/v1/provider/register\": "))
      << run.Messages[3];
  EXPECT_NE(run.Messages[3].find("certificate"), std::string::npos) << run.Messages[3];
  EXPECT_EQ(handled.load(), 0);
  expectNoSecrets(run.Out + run.Err, loggedPublicKey(run.Messages), readBytes(tree_.keyPath()),
                  {"tok-untrusted"});
}

// How the chaos dispatcher answers heartbeat number i, and what the daemon
// must log for it ("" when the heartbeat counts as a success).
struct ChaosStep {
  Reply reply;
  std::string line;  // the whole "heartbeat: " message, or the beginning of a transport error
};

std::vector<ChaosStep> chaosCycle(const std::string& url) {
  const std::string heartbeatURL = "Post \"" + url + "/v1/provider/heartbeat\": ";
  const std::string big(10u << 20, 'x');  // no hex digit: see expectNoSecrets
  // Of which the node reads 64 KiB and logs 512 bytes.
  const std::string bigLine =
      "heartbeat: /v1/provider/heartbeat: 503 " + std::string(512, 'x') + "... (10485760 bytes)";
  // The large error body comes twice per cycle: the first one may come from
  // fresh memory, the second one then finds the allocator's retained memory,
  // so that from the second cycle on the node's memory is in a steady state.
  // The cycle ends with a quick heartbeat, so that the dispatcher can go down
  // between cycles without cutting one short.
  return {
      {Reply::answer(200, ""), ""},
      {Reply::answer(503, big), bigLine},
      {Reply::answer(500, "busy"), "heartbeat: /v1/provider/heartbeat: 500 busy"},
      {Reply::withFault(Fault::ResetBeforeAnswer), "heartbeat: " + heartbeatURL},
      {Reply::withFault(Fault::RedirectLoop),
       "heartbeat: Post \"" + url + "/redirect-loop\": stopped after 10 redirects"},
      {Reply::answer(503, big), bigLine},
      {Reply::withFault(Fault::ResetMidBody, 200, "half an answer"), ""},
  };
}

// A dispatcher that answers each heartbeat with the next fault of a cycle,
// and goes down for a few ticks in between, under a node with a period of one
// second: the node keeps running, logs exactly one line per failed heartbeat,
// and its resident memory does not grow from one cycle to the next.
TEST_F(DaemonFaults, MisbehavingAndFlappingDispatcherNeverStopsTheNode) {
  constexpr char kToken[] = "tok-chaos-5ec7e7";
  FaultDispatcher d;
  const std::vector<ChaosStep> cycle = chaosCycle(d.url());
  d.onRegister([&](std::size_t) {
    return Reply::answer(
        200, std::string(R"({"ok":true,"worker_token":")") + kToken + R"(","heartbeat_sec":1})");
  });
  d.onHeartbeat([&](std::size_t i) { return cycle[i % cycle.size()].reply; });

  auto p = startUntilRunning(daemonOptions(tree_, {"--id", "prov-chaos", "--dispatcher", d.url()}));
  ASSERT_TRUE(p);
  const pid_t pid = p->pid();
  const auto waitBeats = [&](std::size_t n) {
    ASSERT_TRUE(d.waitForCount(FaultDispatcher::kHeartbeatPath, n, kHangTimeout))
        << "heartbeats stopped at " << d.count(FaultDispatcher::kHeartbeatPath) << "; stderr:\n"
        << p->stderrText().substr(0, 3000);
  };
  // A cycle ends with a heartbeat that succeeds after several that failed:
  // once the status file counts no failure in a row, the node has handled it.
  const std::string statusPath = tree_.AppData + "/Zorvik/status.json";
  const auto waitCycleHandled = [&] {
    const auto end = Clock::now() + kHangTimeout;
    while (fileText(statusPath).find(R"("heartbeats_failed_in_a_row":0,)") == std::string::npos) {
      ASSERT_LT(Clock::now(), end)
          << "the last heartbeat of the cycle was not handled; status: " << fileText(statusPath);
      std::this_thread::sleep_for(10ms);
    }
  };

  // First cycle: every fault once, the 10 MiB body included, so that the
  // memory the node needs for its largest answer is in use from here on.
  waitBeats(cycle.size());
  waitCycleHandled();
  const std::optional<long> steadyStart = residentKiB(pid);

  // Down for three ticks: each connection attempt is refused.
  d.down();
  const auto downSince = Clock::now();
  std::this_thread::sleep_for(3200ms);
  d.up();
  const auto downFor = Clock::now() - downSince;

  // Second cycle.
  waitBeats(2 * cycle.size());
  waitCycleHandled();
  const std::optional<long> steadyEnd = residentKiB(pid);

  ASSERT_TRUE(p->sendSignal(SIGTERM));
  const DaemonRun run = collect(*p);
  EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << "the node did not survive";
  EXPECT_EQ(countPrefixed(run.Messages, "shutdown"), 1u);

  // One line per failed heartbeat: per failing reply served, in order, and
  // per refused tick; none for a heartbeat that counts as a success. Checked
  // for the two cycles waited for; a heartbeat that began after them may
  // have ended either way, or been given up at shutdown.
  const std::size_t beats = 2 * cycle.size();
  std::vector<std::string> expected;
  for (std::size_t b = 0; b < beats; ++b) {
    if (!cycle[b % cycle.size()].line.empty())
      expected.push_back(cycle[b % cycle.size()].line);
  }
  std::vector<std::string> servedLines;
  std::size_t refused = 0;
  for (const std::string& m : run.Messages) {
    if (!m.starts_with("heartbeat: "))
      continue;
    if (m.find("Couldn't connect") != std::string::npos ||
        m.find("Connection refused") != std::string::npos) {
      ++refused;
    } else {
      servedLines.push_back(m);
    }
  }
  ASSERT_GE(servedLines.size(), expected.size()) << run.Err.substr(0, 3000);
  EXPECT_LE(servedLines.size(), expected.size() + 2) << run.Err.substr(0, 3000);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const bool whole =
        expected[k].starts_with("heartbeat: /v1/") || expected[k].ends_with("redirects");
    if (whole) {
      EXPECT_TRUE(servedLines[k] == expected[k]) << servedLines[k].substr(0, 300);
    } else {
      EXPECT_TRUE(servedLines[k].starts_with(expected[k])) << servedLines[k].substr(0, 300);
    }
  }
  const auto downTicks = std::chrono::duration_cast<std::chrono::seconds>(downFor).count();
  EXPECT_GE(refused + 1, static_cast<std::size_t>(downTicks)) << "one line per refused tick";
  EXPECT_LE(refused, static_cast<std::size_t>(downTicks + 1)) << "no burst of lines";

  // Nothing secret, whatever failed.
  expectNoSecrets(run.Out + run.Err, loggedPublicKey(run.Messages), readBytes(tree_.keyPath()),
                  {kToken});

  // Memory: resident size at the start and the end of the steady phase.
  ASSERT_TRUE(steadyStart && steadyEnd);
  const long growth = *steadyEnd - *steadyStart;
  std::printf(
      "[ figures  ] heartbeats served %zu, failure lines %zu + %zu refused, "
      "VmRSS %ld KiB -> %ld KiB (%+ld KiB)\n",
      d.count(FaultDispatcher::kHeartbeatPath), servedLines.size(), refused, *steadyStart,
      *steadyEnd, growth);
  if (!sanitizedBuild()) {
    // A leak of the largest answer per cycle would show as 10 MiB at least.
    EXPECT_LT(growth, 4 * 1024) << "resident memory grew by " << growth << " KiB";
  }
}

// Owns a descriptor of the test process; closes it on destruction.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The node started with standard descriptors closed, or writing into pipes
// whose reader is gone, as a careless service manager or a shell pipeline
// that ended can leave it: it registers, beats and shuts down as usual; no log
// line lands in a file or a connection of its own; a write that fails does
// not end it.
TEST_F(DaemonFaults, ClosedOrBrokenStandardStreamsNeverHurtTheNode) {
  struct Row {
    const char* name;
    bool closed[3];      // closed, else what `brokenPipe` says
    bool brokenPipe[3];  // a pipe whose read end is closed, else /dev/null
  };
  const Row rows[] = {
      {"descriptors 0 to 2 closed", {true, true, true}, {false, false, false}},
      {"standard error closed", {false, false, true}, {false, false, false}},
      {"standard error a pipe nobody reads", {false, false, false}, {false, false, true}},
      {"both outputs pipes nobody reads", {false, false, false}, {false, true, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchTree tree("zorvik-streams");
    FaultDispatcher d;
    d.onRegister([](std::size_t) {
      return Reply::answer(200, R"({"ok":true,"worker_token":"tok-streams","heartbeat_sec":1})");
    });
    d.onHeartbeat([](std::size_t) { return Reply::answer(200, ""); });

    OwnedFd fds[3];
    for (int i = 0; i < 3; ++i) {
      if (row.closed[i])
        continue;
      if (row.brokenPipe[i]) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        fds[i].reset(ends[1]);
      } else {
        fds[i].reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        ASSERT_GE(fds[i].get(), 0);
      }
    }
    const std::string stateDir = tree.Root + "/state";
    auto child = BareChild::start(
        daemonOptions(tree, {"--id", "p", "--dispatcher", d.url(), "--state", stateDir}),
        {fds[0].get(), fds[1].get(), fds[2].get()});
    ASSERT_TRUE(child) << child.error().message();
    for (OwnedFd& fd : fds)
      fd.reset();  // the child holds its own copies

    EXPECT_TRUE(d.waitForCount(FaultDispatcher::kHeartbeatPath, 3, kHangTimeout));
    EXPECT_TRUE((*child)->waitUntilCatching({SIGINT, SIGTERM}, kHangTimeout));
    EXPECT_TRUE((*child)->sendSignal(SIGTERM));
    const Result<ExitStatus> status = (*child)->wait(kHangTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0));

    // Every request is a request: no log line went into a connection.
    const std::vector<std::string> requests = d.requests();
    EXPECT_GE(requests.size(), 4u);
    for (const std::string& r : requests) {
      EXPECT_TRUE(r.starts_with("POST /v1/provider/register ") ||
                  r.starts_with("POST /v1/provider/heartbeat "))
          << r.substr(0, 200);
    }
    // Nor into a file: the status file and the key hold their own bytes only.
    const std::string statusText = fileText(stateDir + "/status.json");
    EXPECT_TRUE(statusText.starts_with(R"({"daemon_version":)")) << statusText;
    EXPECT_TRUE(statusText.ends_with("}")) << statusText;
    EXPECT_EQ(statusText.find('\n'), std::string::npos) << statusText;
    EXPECT_TRUE(halvesBelongTogether(readBytes(tree.keyPath())));
  }
}

}  // namespace
}  // namespace zorvik::test
