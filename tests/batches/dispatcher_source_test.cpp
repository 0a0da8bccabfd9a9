// The validator with its batch source over the dispatcher link, against
// batch servers on loopback that answer as told: the test vectors served and
// attested, the record of signed epochs, attestations that wait for the
// dispatcher, and a table of hostile answers.
#include "batches/dispatcher_source.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/json_write.h"
#include "base/quote.h"
#include "dispatcher/test_servers.h"
#include "record/legacy_ledger.h"
#include "support/gzip.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "version.h"
#include "workload/validator.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using batches::DispatcherSource;
using batches::DispatcherSourceOptions;
using workload::ZorvValidator;

constexpr auto kWait = 10ms;  // the validator's wait without a batch, shortened
constexpr std::string_view kToken = "tok-1";
const std::string kRoot42 = "35410ee4ce6d6ecec704270ef2a2db0d046ca20c17d755abab071ced001f0171";

std::string vector(const std::string& name) {
  return fileText(std::string(ZORVIK_TESTDATA_DIR) + "/" + name);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::array<std::uint8_t, 64> testKey() {
  const std::string bytes = vector("test.key");
  std::array<std::uint8_t, 64> key{};
  EXPECT_EQ(bytes.size(), key.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

std::string publicKeyHex() {
  return trimmed(vector("test.pub"));
}

std::string answerHead(int status, std::string_view headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" +
         std::string(headers) + "\r\n";
}

std::string answer(int status, std::string_view body, std::string_view headers = "") {
  return answerHead(status, "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                                std::string(headers)) +
         std::string(body);
}

std::string bodyOf(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

std::string pathOf(const std::string& request) {
  const auto a = request.find(' ');
  const auto b = request.find(' ', a + 1);
  return request.substr(a + 1, b - a - 1);
}

// A batch server: fetches are answered by the current `fetch` handler (on
// the connection's own thread, which it may hold as long as the server
// runs), attestations with the current status. Every request is kept.
class BatchServer {
 public:
  using Fetch = std::function<void(RawServer& server, int fd)>;
  // The status and extra header lines that answer an attestation's body.
  using Attest = std::function<std::pair<int, std::string>(const std::string& body)>;

  BatchServer()
      : raw_([this](RawServer& server, int fd) {
          while (auto req = RawServer::readRequest(fd)) {
            const std::string path = pathOf(*req);
            Fetch fetch;
            Attest attest;
            {
              std::lock_guard lock(mu_);
              requests_.push_back(*req);
              fetch = fetch_;
              attest = attest_;
            }
            cv_.notify_all();
            if (path == batches::kBatchPath) {
              fetch(server, fd);
              return;  // every fetch answer closes its connection
            }
            if (path == batches::kAttestationPath) {
              const auto [status, headers] = attest(bodyOf(*req));
              RawServer::sendAll(
                  fd, answer(status, status < 300 ? "" : "down for maintenance", headers));
            } else
              RawServer::sendAll(fd, answer(404, "not here"));
          }
        }) {}

  std::string url() const { return raw_.url(); }

  void serve(Fetch fetch) {
    std::lock_guard lock(mu_);
    fetch_ = std::move(fetch);
  }
  // Answers every fetch with this batch file.
  void serveBatch(std::string batch) {
    serve([batch](RawServer&, int fd) { RawServer::sendAll(fd, answer(200, batch)); });
  }
  void setAttestStatus(int status) {
    answerAttestations([status](const std::string&) { return std::pair(status, std::string()); });
  }
  void answerAttestations(Attest attest) {
    std::lock_guard lock(mu_);
    attest_ = std::move(attest);
  }
  // The fetches received so far.
  std::size_t fetches() {
    std::size_t n = 0;
    for (const std::string& p : paths())
      n += p == batches::kBatchPath;
    return n;
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The paths of the requests, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const std::string& r : requests())
      out.push_back(pathOf(r));
    return out;
  }
  // The bodies of the attestations received, in order.
  std::vector<std::string> attestations() {
    std::vector<std::string> out;
    for (const std::string& r : requests()) {
      if (pathOf(r) == batches::kAttestationPath)
        out.push_back(bodyOf(r));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Below: protected by mu_.
  Fetch fetch_ = [](RawServer&, int fd) { RawServer::sendAll(fd, answer(204, "")); };
  Attest attest_ = [](const std::string&) { return std::pair(200, std::string()); };
  std::vector<std::string> requests_;
  RawServer raw_;  // last: its threads use the members above
};

std::string attestationSigned(std::int64_t epoch, const std::string& root,
                              const std::string& signature) {
  return R"({"provider_id":"prov-1","epoch":)" + std::to_string(epoch) + R"(,"root":")" + root +
         R"(","public_key":")" + publicKeyHex() + R"(","signature":")" + signature + R"("})";
}

std::string attestationRefused(std::int64_t epoch, const std::string& root,
                               const std::string& error) {
  std::string body = R"({"provider_id":"prov-1","epoch":)" + std::to_string(epoch) +
                     R"(,"root":")" + root + R"(","public_key":")" + publicKeyHex() +
                     R"(","error":)";
  json::appendString(body, error);
  return body + "}";
}

// The root the source's record holds for `epoch` (signed or reserved).
std::optional<std::string> recordedRoot(const DispatcherSource& source, std::int64_t epoch) {
  if (source.signingRecord() == nullptr)
    return std::nullopt;
  auto epochs = source.signingRecord()->epochs(publicKeyHex());
  EXPECT_TRUE(epochs) << epochs.error().message();
  for (const record::EpochEntry& e : epochs ? *epochs : std::vector<record::EpochEntry>{}) {
    if (e.Epoch == epoch)
      return e.Root;
  }
  return std::nullopt;
}

std::int64_t waitingCount(const DispatcherSource& source) {
  auto size = source.signingRecord()->waitingSize(publicKeyHex());
  EXPECT_TRUE(size) << size.error().message();
  return size ? size->Count : -1;
}

class BatchSourceTest : public ::testing::Test {
 protected:
  DispatcherSourceOptions options(const std::string& url) const {
    DispatcherSourceOptions o;
    o.DispatcherURL = url;
    o.ProviderID = "prov-1";
    o.Credential = std::make_shared<dispatcher::Credential>(std::string(kToken));
    o.PublicKey = publicKeyHex();
    o.StateDir = state_.path();
    o.RecordDir = state_.path();
    o.KeyMadeThisRun = true;  // entered into a record that is new
    o.RunWait = kWait;        // the validator's, so that pacing keeps to it
    // No jitter and no back-off drawn at random: a test that counts fetches
    // sees the same count every time (the pacing tests draw their own).
    o.FetchRandom = [](std::uint64_t) { return std::uint64_t{0}; };
    o.FetchLimits.Total = 20s;  // bounds every test that is not about the limits
    o.AttestLimits.Total = 20s;
    return o;
  }

  std::shared_ptr<DispatcherSource> makeSource(const std::string& url) const {
    return std::make_shared<DispatcherSource>(options(url));
  }

  static ZorvValidator validator(std::shared_ptr<DispatcherSource> source) {
    return ZorvValidator("W", testKey(), "unused", std::move(source), kWait);
  }

  // One run of a validator over `source`.
  static workload::Result run(const std::shared_ptr<DispatcherSource>& source) {
    ZorvValidator v = validator(source);
    std::stop_source stop;
    auto r = v.Run(stop.get_token());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : workload::Result{};
  }

  NoProxyEnv noProxy_;
  TempDir state_;
  BatchServer server_;
};

TEST_F(BatchSourceTest, TheFetchCarriesTheTokenAndTheProviderAndA204IsNoBatch) {
  const auto source = makeSource(server_.url());
  const workload::Result r = run(source);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Note, "no batch pending");
  EXPECT_EQ(r.Outcome.Kind, workload::Outcome::OutcomeKind::NothingPending);
  EXPECT_EQ(r.WorkloadName, "zorv_validator");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /v1/validator/batch HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(requests[0]), R"({"provider_id":"prov-1"})");
}

// Both batch requests name the node's version and the protocol's.
TEST_F(BatchSourceTest, BatchRequestsCarryTheUserAgentAndTheProtocolVersion) {
  server_.serveBatch(vector("01-worked-example.json"));
  ASSERT_EQ(run(makeSource(server_.url())).Note, "epoch 42 signed (2 payouts verified)");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& r : requests) {
    SCOPED_TRACE(pathOf(r));
    EXPECT_NE(r.find("\r\nUser-Agent: zorvd-validator/" + std::string(kVersion) + "\r\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("\r\nZorvik-Protocol: 1\r\n"), std::string::npos) << r;
  }
  EXPECT_EQ(pathOf(requests[1]), batches::kAttestationPath);
}

// A Retry-After on 204, 429 or 503 holds every fetch back until it has
// passed: the runs in between report no batch without a request.
TEST_F(BatchSourceTest, TheFetchKeepsToTheDispatchersRetryAfter) {
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"204, seconds", answerHead(204, "Retry-After: 3600\r\n")},
      {"429, seconds", answer(429, "slow down", "Retry-After: 600\r\n")},
      {"503, HTTP date", answer(503, "busy", "Retry-After: Fri, 31 Dec 2999 23:59:59 GMT\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchServer server;
    const std::string text = c.answer;
    server.serve([text](RawServer&, int fd) { RawServer::sendAll(fd, text); });
    const auto source = makeSource(server.url());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(run(source).Note, "no batch pending") << i;
    EXPECT_EQ(server.fetches(), 1u);
  }
}

// What the node cannot read it ignores and says so once: a Retry-After that
// is no delay, an answer in another protocol version.
TEST_F(BatchSourceTest, PacingAndVersionsItCannotReadAreLoggedOnce) {
  const struct {
    const char* name;
    std::string headers;
    std::string logged;
  } cases[] = {
      {"Retry-After", "Retry-After: soon\r\n",
       "batches: fetch: the dispatcher's Retry-After \"soon\" is neither seconds nor an HTTP "
       "date; it is ignored\n"},
      {"protocol", "Zorvik-Protocol: 2\r\n",
       "batches: fetch: the dispatcher answers in batch protocol version \"2\", which this node "
       "does not speak (it speaks version 1); the answer is read as version 1: update the node "
       "if the pool asks for a newer one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BatchServer server;
    const std::string text = answerHead(204, c.headers);
    server.serve([text](RawServer&, int fd) { RawServer::sendAll(fd, text); });
    const auto source = makeSource(server.url());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(run(source).Note, "no batch pending") << i;
    EXPECT_EQ(server.fetches(), 3u) << "nothing held the fetches back";
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged});
  }
}

// Every test vector served gives the Result note of `zorvik-batch verify`
// and its attestation: the signature of the .sign file, or the failure.
TEST_F(BatchSourceTest, EveryTestVectorGivesItsNoteAndAttestation) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ZORVIK_TESTDATA_DIR)) {
    if (e.path().extension() == ".json")
      names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 12u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Several vectors state epoch 42: each is a node of its own.
    TempDir state;
    DispatcherSourceOptions o = options(server_.url());
    o.StateDir = state.path();
    o.RecordDir = state.path();
    const auto source = std::make_shared<DispatcherSource>(o);
    const std::string batch = vector(name + ".json");
    server_.serveBatch(batch);
    const std::size_t before = server_.attestations().size();
    const workload::Result r = run(source);
    const std::string verify = trimmed(vector(name + ".verify"));
    const std::string root = trimmed(vector(name + ".root"));
    // "ok: epoch 42, 2 payouts verified"
    std::int64_t epoch = 0, lines = 0;
    const auto attestations = server_.attestations();
    ASSERT_EQ(attestations.size(), before + 1);
    if (std::sscanf(verify.c_str(), "ok: epoch %ld, %ld payouts verified", &epoch, &lines) == 2) {
      EXPECT_TRUE(r.OK);
      EXPECT_EQ(r.Note, "epoch " + std::to_string(epoch) + " signed (" + std::to_string(lines) +
                            " payouts verified)");
      EXPECT_EQ(r.Outcome,
                (workload::Outcome{workload::Outcome::OutcomeKind::Signed, epoch, lines}));
      EXPECT_EQ(attestations.back(),
                attestationSigned(epoch, root, trimmed(vector(name + ".sign"))));
    } else {
      EXPECT_FALSE(r.OK);
      EXPECT_EQ(r.Note, "batch verification failed: " + verify);
      // The epoch the batch states, and the root it states (not the computed one).
      const auto e = batch.find("\"epoch\"");
      ASSERT_NE(e, std::string::npos);
      epoch = std::strtoll(batch.c_str() + batch.find(':', e) + 1, nullptr, 10);
      const auto rk = batch.find("\"root\"");
      const auto q = batch.find('"', batch.find(':', rk));
      const std::string stated = batch.substr(q + 1, batch.find('"', q + 1) - q - 1);
      EXPECT_EQ(attestations.back(), attestationRefused(epoch, stated, verify));
    }
  }
}

TEST_F(BatchSourceTest, ASignedEpochIsNeverSignedWithAnotherRoot) {
  LogCapture log;
  const std::string good = vector("01-worked-example.json");
  server_.serveBatch(good);
  auto source = makeSource(server_.url());
  ASSERT_EQ(run(source).Note, "epoch 42 signed (2 payouts verified)");
  EXPECT_EQ(recordedRoot(*source, 42), kRoot42);
  const std::string signedBody = server_.attestations().at(0);

  // The same batch again: not judged again; the stored attestation goes out
  // again and the run counts as one without a batch.
  const workload::Result same = run(source);
  EXPECT_TRUE(same.OK);
  EXPECT_EQ(same.Note, "no batch pending");
  ASSERT_EQ(server_.attestations().size(), 2u);
  EXPECT_EQ(server_.attestations()[1], signedBody);

  // Another root for epoch 42 (a batch that verifies on its own): refused,
  // logged once with both roots, attested as refused; served twice, logged
  // once.
  std::string other = vector("02-empty.json");
  other.replace(other.find("\"epoch\": 7"), 10, "\"epoch\": 42");
  server_.serveBatch(other);
  for (int i = 0; i < 2; ++i) {
    const workload::Result r = run(source);
    EXPECT_TRUE(r.OK) << i;
    EXPECT_EQ(r.Note, "no batch pending") << i;
  }
  const std::string emptyRoot = trimmed(vector("02-empty.root"));
  const std::string refusal =
      "epoch 42 was signed with root " + kRoot42 + "; another root is refused";
  const auto attestations = server_.attestations();
  ASSERT_EQ(attestations.size(), 4u);
  EXPECT_EQ(attestations[2], attestationRefused(42, emptyRoot, refusal));
  EXPECT_EQ(attestations[3], attestations[2]);
  const std::string line = "batches: epoch 42: refusing root " + emptyRoot +
                           ": the epoch was signed with root " + kRoot42 + "\n";
  const auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1)
      << ::testing::PrintToString(messages);
  EXPECT_EQ(recordedRoot(*source, 42), kRoot42);

  // A restart keeps the record.
  source.reset();
  const auto restarted = makeSource(server_.url());
  EXPECT_EQ(run(restarted).Note, "no batch pending");
  EXPECT_EQ(server_.attestations().back(), attestationRefused(42, emptyRoot, refusal));
}

// An epoch whose root comes after the payouts is judged once the whole batch
// has been read: the same outcome.
TEST_F(BatchSourceTest, TheRecordHoldsWhenTheRootComesLast) {
  server_.serveBatch(vector("01-worked-example.json"));
  const auto source = makeSource(server_.url());
  ASSERT_EQ(run(source).Note, "epoch 42 signed (2 payouts verified)");
  server_.serveBatch(R"({"payouts": [], "epoch": 42, "root": ")" +
                     trimmed(vector("02-empty.root")) + "\"}");
  EXPECT_EQ(run(source).Note, "no batch pending");
  EXPECT_NE(server_.attestations().back().find(R"("error":"epoch 42 was signed with root )"),
            std::string::npos)
      << server_.attestations().back();
}

// A root from the peer reaches the log line of a refusal on one line.
TEST_F(BatchSourceTest, ARefusedRootIsQuotedInTheLog) {
  server_.serveBatch(vector("01-worked-example.json"));
  const auto source = makeSource(server_.url());
  ASSERT_EQ(run(source).Note, "epoch 42 signed (2 payouts verified)");
  LogCapture log;
  server_.serveBatch(R"({"epoch": 42, "root": "x\ny", "payouts": []})");
  EXPECT_EQ(run(source).Note, "no batch pending");
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "batches: epoch 42: refusing root " + quote("x\ny") +
                             ": the epoch was signed with root " + kRoot42 + "\n");
}

// Failures before a batch is supplied are the source's: the run waits and
// reports "no batch pending", nothing is attested, nothing is followed.
TEST_F(BatchSourceTest, AnswersThatSupplyNoBatchAreErrorsOfTheSource) {
  BatchServer elsewhere;
  const struct {
    const char* name;
    std::string answer;
    const char* logged;  // what the log line holds
  } cases[] = {
      {"server error", answer(500, "boom"), "batches: fetch: /v1/validator/batch: 500 boom"},
      {"no credential", answer(401, "who are you"), "batches: fetch: /v1/validator/batch: 401 "},
      {"redirect", answer(307, "", "Location: " + elsewhere.url() + "/v1/validator/batch\r\n"),
       "batches: fetch: /v1/validator/batch: 307"},
      {"other success", answer(202, "later"), "batches: fetch: /v1/validator/batch: 202 later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string text = c.answer;
    server_.serve([text](RawServer&, int fd) { RawServer::sendAll(fd, text); });
    const auto source = makeSource(server_.url());
    for (int i = 0; i < 2; ++i) {
      const workload::Result r = run(source);
      EXPECT_TRUE(r.OK);
      EXPECT_EQ(r.Note, "no batch pending");
      EXPECT_EQ(r.Outcome.Kind, workload::Outcome::OutcomeKind::SourceFault);
    }
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u)
        << "logged once, not on every run: " << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0].rfind(c.logged, 0), 0u) << messages[0];
  }
  EXPECT_TRUE(server_.attestations().empty());
  EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect is never followed";
  // Registration is never attempted again from here.
  for (const std::string& p : server_.paths())
    EXPECT_EQ(p, batches::kBatchPath);
}

// The runs of a source that keeps failing all say "no batch pending"; its
// health is where the failure shows, until a fetch works again.
TEST_F(BatchSourceTest, FetchFaultsAndTheirEndGoToTheSourcesHealth) {
  LogCapture log;
  server_.serve([](RawServer&, int fd) { RawServer::sendAll(fd, answer(503, "down for now")); });
  auto health = std::make_shared<batches::SourceHealth>();
  std::vector<bool> seenUp;
  health->setObserver(
      [&seenUp](const batches::SourceHealth::Snapshot& s) { seenUp.push_back(s.up()); });
  DispatcherSourceOptions o = options(server_.url());
  o.Health = health;
  const auto source = std::make_shared<DispatcherSource>(o);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run(source).Outcome.Kind, workload::Outcome::OutcomeKind::SourceFault);
  auto s = health->snapshot();
  ASSERT_EQ(s.Faults.size(), 1u);
  EXPECT_EQ(s.Faults[0].Kind, "fetch");
  EXPECT_EQ(s.Faults[0].Reason, "/v1/validator/batch: 503 down for now");
  EXPECT_EQ(s.Failures, (std::vector<std::pair<std::string, std::int64_t>>{{"fetch", 3}}));

  server_.serve([](RawServer&, int fd) { RawServer::sendAll(fd, answer(204, "")); });
  EXPECT_EQ(run(source).Outcome.Kind, workload::Outcome::OutcomeKind::NothingPending);
  s = health->snapshot();
  EXPECT_TRUE(s.up());
  EXPECT_EQ(s.Failures, (std::vector<std::pair<std::string, std::int64_t>>{{"fetch", 3}}));
  ASSERT_FALSE(seenUp.empty());
  EXPECT_TRUE(seenUp.back());
}

TEST_F(BatchSourceTest, AnUnreadableLedgerIsARecordFault) {
  LogCapture log;
  ASSERT_TRUE(
      std::filesystem::create_directories(state_.path() + "/" + std::string(record::kLedgerFile)));
  auto health = std::make_shared<batches::SourceHealth>();
  DispatcherSourceOptions o = options(server_.url());
  o.Health = health;
  EXPECT_EQ(run(std::make_shared<DispatcherSource>(o)).Note, "no batch pending");
  const auto s = health->snapshot();
  ASSERT_EQ(s.Faults.size(), 1u);
  EXPECT_EQ(s.Faults[0].Kind, "record");
  EXPECT_TRUE(server_.requests().empty()) << "nothing is fetched without the record";
}

TEST(SourceHealth, KindsAreCountedAndTheOldestFaultIsShown) {
  batches::SourceHealth h;
  EXPECT_TRUE(h.snapshot().up());
  h.fault("fetch", "a");
  h.fault("record", "b");
  h.fault("fetch", "c");  // the newer reason of a kind already at fault
  auto s = h.snapshot();
  ASSERT_EQ(s.Faults.size(), 2u);
  EXPECT_EQ(s.Faults[0].Kind, "fetch");
  EXPECT_EQ(s.Faults[0].Reason, "c");
  EXPECT_EQ(s.Failures,
            (std::vector<std::pair<std::string, std::int64_t>>{{"fetch", 2}, {"record", 1}}));
  h.recovered("fetch");
  s = h.snapshot();
  ASSERT_EQ(s.Faults.size(), 1u);
  EXPECT_EQ(s.Faults[0].Kind, "record");
  h.recovered("fetch");  // not at fault: nothing changes
  h.recovered("record");
  EXPECT_TRUE(h.snapshot().up());
}

TEST_F(BatchSourceTest, NoDispatcherIsAnErrorOfTheSource) {
  std::string url;
  {
    RawServer gone([](RawServer&, int) {});
    url = gone.url();
  }
  LogCapture log;
  const workload::Result r = run(makeSource(url));
  EXPECT_EQ(r.Note, "no batch pending");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("batches: fetch: Post \"" + url + "/v1/validator/batch\": ", 0),
            0u)
      << log.messages()[0];
}

// Attestations that the dispatcher does not take wait in the state
// directory and go out, oldest first, before the next fetch: also from a
// node started afresh, and also when the dispatcher was not there at all.
TEST_F(BatchSourceTest, AttestationsWaitForTheDispatcherAcrossARestart) {
  LogCapture log;
  server_.setAttestStatus(503);
  server_.serveBatch(vector("01-worked-example.json"));
  {
    const auto source = makeSource(server_.url());
    EXPECT_EQ(run(source).Note, "epoch 42 signed (2 payouts verified)");
    server_.serveBatch(vector("09-root-mismatch.json"));
    EXPECT_FALSE(run(source).OK);
    EXPECT_EQ(waitingCount(*source), 2);
  }
  const auto tried = server_.attestations();
  ASSERT_FALSE(tried.empty());
  // Down altogether: a source pointing nowhere keeps them too.
  {
    std::string nowhere;
    {
      RawServer gone([](RawServer&, int) {});
      nowhere = gone.url();
    }
    const auto source = makeSource(nowhere);
    EXPECT_EQ(run(source).Note, "no batch pending");
    EXPECT_EQ(waitingCount(*source), 2);
  }
  // Back again, a new node on the same state directory.
  server_.setAttestStatus(200);
  server_.serve([](RawServer&, int fd) { RawServer::sendAll(fd, answer(204, "")); });
  const std::size_t before = server_.requests().size();
  const auto source = makeSource(server_.url());
  EXPECT_EQ(run(source).Note, "no batch pending");
  EXPECT_EQ(waitingCount(*source), 0);
  const auto paths = server_.paths();
  ASSERT_EQ(paths.size(), before + 3);
  EXPECT_EQ(paths[before], batches::kAttestationPath);
  EXPECT_EQ(paths[before + 1], batches::kAttestationPath);
  EXPECT_EQ(paths[before + 2], batches::kBatchPath) << "the waiting ones go before the fetch";
  const auto sent = server_.attestations();
  EXPECT_EQ(sent[sent.size() - 2],
            attestationSigned(42, kRoot42, trimmed(vector("01-worked-example.sign"))));
  EXPECT_NE(sent.back().find("\"error\":\"root mismatch"), std::string::npos) << sent.back();
  std::size_t refused = 0;
  for (const std::string& m : log.messages())
    refused += m.rfind("batches: attestation not accepted, kept to send again: ", 0) == 0;
  EXPECT_GE(refused, 1u) << ::testing::PrintToString(log.messages());
}

// A batch that breaks once its body is being read fails verification with
// the reader's error and its place; it is attested as refused when its
// epoch and root were read, and nothing is signed.
TEST_F(BatchSourceTest, HostileBatchAnswersFailTheBatch) {
  const std::string head = R"({"epoch": 5, "root": ")" + kRoot42 + R"(", "payouts": [)";
  const std::string line = R"({"provider_id": "p", "pow_zorv": 1, "ai_zorv": 2, "total_zorv": 3},)";
  std::string thousandLines;
  for (int i = 0; i < 1000; ++i)
    thousandLines += line;
  const std::string badJSON = R"({"epoch": 5, "root": ")" + kRoot42 +
                              "\",\n\"payouts\": [{\"provider_id\": \"a\", \"pow_zorv\": x}]}";
  const struct {
    const char* name;
    BatchServer::Fetch fetch;
    std::function<void(DispatcherSourceOptions&)> limits;
    std::string noteStart;  // after "batch verification failed: "
    bool attested;
    std::string noteEnd = "";
  } cases[] = {
      {"truncated body",
       [&](RawServer&, int fd) {
         RawServer::sendAll(fd, answerHead(200, "Content-Length: 100000\r\n") + head + line);
       },
       {},
       "/v1/validator/batch: byte " + std::to_string(head.size() + line.size()) +
           ": read answer body: ",
       true},
      {"truncated far into its lines",
       [&](RawServer&, int fd) {
         RawServer::sendAll(fd, answerHead(200, "Content-Length: 10000000\r\n") + head);
         for (int i = 0; i < 45; ++i)  // some 3 MB, far past where reading ahead begins
           RawServer::sendAll(fd, thousandLines);
       },
       {},
       "/v1/validator/batch: byte " + std::to_string(head.size() + 45 * thousandLines.size()) +
           ": read answer body: ",
       true},
      {"endless body",
       [&](RawServer& s, int fd) {
         RawServer::sendAll(fd, answerHead(200, "") + head);
         std::string lines;
         for (int i = 0; i < 1000; ++i)
           lines += line;
         while (!s.stopping()) {
           if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) <= 0)
             return;
         }
       },
       [](DispatcherSourceOptions& o) { o.FetchLimits.MaxBytes = 1 << 20; },
       "/v1/validator/batch: byte ", true},
      {"a gzip bomb",
       [&](RawServer&, int fd) {
         std::string lines;
         for (int i = 0; i < 40'000; ++i)
           lines += line;
         RawServer::sendAll(fd, answer(200, gzipped(head + lines), "Content-Encoding: gzip\r\n"));
       },
       [](DispatcherSourceOptions& o) { o.FetchLimits.MaxBytes = 1 << 20; },
       "/v1/validator/batch: byte ", true,
       ": read answer body: the body passes the limit of 1048576 bytes"},
      {"one byte a minute",
       [&](RawServer& s, int fd) {
         RawServer::sendAll(fd, answerHead(200, "Content-Length: 100000\r\n") + head);
         while (s.pause(60s))
           RawServer::sendAll(fd, " ");
       },
       [](DispatcherSourceOptions& o) { o.FetchLimits.Window = 1s; },
       "/v1/validator/batch: byte " + std::to_string(head.size()) +
           ": read answer body: too slow: fewer than 65536 bytes were sent or arrived in 1 s",
       true},
      {"invalid JSON",
       [&](RawServer&, int fd) { RawServer::sendAll(fd, answer(200, badJSON)); },
       {},
       "/v1/validator/batch:2:46: payouts[0].pow_zorv: want a number, got ",
       true},
      {"10 GB announced",
       [&](RawServer& s, int fd) {
         RawServer::sendAll(fd, answerHead(200, "Content-Length: 10000000000\r\n"));
         (void)s.waitForPeerClose(fd);
       },
       {},
       "/v1/validator/batch: byte 0: read answer body: the answer announces 10000000000 bytes, "
       "more than the limit of 2147483648",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    server_.serve(c.fetch);
    DispatcherSourceOptions o = options(server_.url());
    o.StateDir = state.path();
    o.RecordDir = state.path();
    if (c.limits)
      c.limits(o);
    const auto source = std::make_shared<DispatcherSource>(o);
    const std::size_t before = server_.attestations().size();
    const workload::Result r = run(source);
    std::cout << c.name << ": " << r.Note << "\n";
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.DurationMS, 0);
    const std::string prefix = "batch verification failed: " + c.noteStart;
    EXPECT_EQ(r.Note.rfind(prefix, 0), 0u) << r.Note << "\nwanted: " << prefix;
    EXPECT_TRUE(r.Note.ends_with(c.noteEnd)) << r.Note << "\nwanted at the end: " << c.noteEnd;
    EXPECT_EQ(recordedRoot(*source, 5), std::nullopt) << "nothing signed, nothing reserved";
    const auto attestations = server_.attestations();
    if (c.attested) {
      ASSERT_EQ(attestations.size(), before + 1);
      EXPECT_EQ(
          attestations.back(),
          attestationRefused(
              5, kRoot42, r.Note.substr(std::string_view("batch verification failed: ").size())));
    } else {
      EXPECT_EQ(attestations.size(), before);
    }
  }
}

// The batch reader's own error texts reach the note unchanged.
TEST_F(BatchSourceTest, TheReadersErrorsAreTheBatchFileErrors) {
  const std::string bad =
      "{\"epoch\": 1, \"root\": \"r\",\n \"payouts\": [\n  {\"provider_id\": 7}]}";
  TextSource text(bad);
  const auto expected =
      workload::readBatchFile(text, batches::kBatchPath, [](const workload::payoutLine&) {});
  ASSERT_FALSE(expected);
  server_.serveBatch(bad);
  EXPECT_EQ(run(makeSource(server_.url())).Note,
            "batch verification failed: " + expected.error().message());
}

// A batch without its epoch or root cannot be signed, nor named in an
// attestation.
TEST_F(BatchSourceTest, ABatchWithoutEpochOrRootFails) {
  const struct {
    std::string batch;
    std::string note;
  } cases[] = {
      {R"({"root": ")" + kRoot42 + R"(", "payouts": []})",
       "batch verification failed: the batch has no \"epoch\""},
      {R"({"epoch": 3, "payouts": []})", "batch verification failed: the batch has no \"root\""},
  };
  for (const auto& c : cases) {
    server_.serveBatch(c.batch);
    const workload::Result r = run(makeSource(server_.url()));
    EXPECT_FALSE(r.OK) << c.batch;
    EXPECT_EQ(r.Note, c.note);
  }
  EXPECT_TRUE(server_.attestations().empty());
}

// Raising the stop token in the middle of a 100 MB transfer ends the run at
// once, with the signal's error and nothing attested.
TEST_F(BatchSourceTest, StopInTheMiddleOfALargeTransferEndsTheRunAtOnce) {
  const std::string head = R"({"epoch": 9, "root": ")" + kRoot42 + R"(", "payouts": [)";
  std::string lines;
  for (int i = 0; i < 10000; ++i)
    lines += R"({"provider_id": "p", "pow_zorv": 1, "ai_zorv": 2, "total_zorv": 3},)";
  const std::uint64_t total = 100'000'000;
  std::atomic<std::uint64_t> sent{0};
  server_.serve([&](RawServer& s, int fd) {
    RawServer::sendAll(fd,
                       answerHead(200, "Content-Length: " + std::to_string(total) + "\r\n") + head);
    sent += head.size();
    while (!s.stopping() && sent + lines.size() < total) {
      const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<std::uint64_t>(n);
    }
  });
  const auto source = makeSource(server_.url());
  ZorvValidator v = validator(source);
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return v.Run(stop.get_token()); });
  for (int i = 0; i < 2000 && sent < 10'000'000; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(sent.load(), 10'000'000u) << "the transfer did not get going";
  stop.request_stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready)
      << "the run did not end within a second";
  const auto took = std::chrono::steady_clock::now() - stopped;
  const auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), canceledError());
  EXPECT_LT(sent.load(), total);
  EXPECT_TRUE(server_.attestations().empty());
  std::cout << "the run ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the stop, " << sent.load() << " bytes sent\n";
}

// Nodes started together fetch together at first and then drift apart: a
// few sources in step, with a shortened wait, and the spread of their last
// fetches against a loose lower bound. (bench/fetch_spread.py measures 50
// real nodes.)
TEST_F(BatchSourceTest, NodesStartedTogetherDriftApart) {
  constexpr int kNodes = 6;
  constexpr int kRuns = 15;
  constexpr auto kRunWait = 200ms;  // jitter: up to 20 ms a run
  std::mutex mu;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> fetchedAt;
  RawServer server([&](RawServer&, int fd) {
    while (auto req = RawServer::readRequest(fd)) {
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mu);
        fetchedAt[bodyOf(*req)].push_back(now);
      }
      RawServer::sendAll(fd, answerHead(204, ""));
    }
  });
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::thread> nodes;
  std::atomic<int> ready{0};
  for (int i = 0; i < kNodes; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    DispatcherSourceOptions o = options(server.url());
    o.ProviderID = "node-" + std::to_string(i);
    o.StateDir = o.RecordDir = dirs.back()->path();
    o.RunWait = kRunWait;
    o.FetchRandom = nullptr;  // the real jitter, which this test is about
    nodes.emplace_back([&ready, o] {
      ZorvValidator v("W", testKey(), "unused", std::make_shared<DispatcherSource>(o), o.RunWait);
      ++ready;
      while (ready < kNodes)
        std::this_thread::yield();
      std::stop_source stop;
      for (int r = 0; r < kRuns; ++r)
        EXPECT_EQ(v.Run(stop.get_token())->Note, "no batch pending");
    });
  }
  for (std::thread& t : nodes)
    t.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(fetchedAt.size(), static_cast<std::size_t>(kNodes));
  std::vector<std::chrono::steady_clock::time_point> last;
  for (const auto& [node, times] : fetchedAt) {
    ASSERT_EQ(times.size(), static_cast<std::size_t>(kRuns)) << node;
    last.push_back(times.back());
  }
  const auto [lo, hi] = std::minmax_element(last.begin(), last.end());
  const auto spread = std::chrono::duration_cast<std::chrono::microseconds>(*hi - *lo);
  // Each node has added 14 draws from [0, 20 ms]: their sums spread over
  // some tens of milliseconds. Six of them within 10 ms is rarer than one
  // run in a thousand; in step, without jitter, they stay within a few.
  EXPECT_GT(spread, 10ms);
  std::cout << "spread of the last fetches of " << kNodes << " nodes: " << spread.count()
            << " us\n";
}

// The slowest rate holds for the bytes on the wire: a gzip body that
// trickles in fails however much it inflates to.
TEST_F(BatchSourceTest, ACompressedBodyIsHeldToTheRateOnTheWire) {
  std::string plain = R"({"epoch": 5, "root": ")" + kRoot42 + R"(", "payouts": [)";
  for (int i = 0; i < 200'000; ++i)
    plain += R"({"provider_id": "p", "pow_zorv": 1, "ai_zorv": 2, "total_zorv": 3},)";
  const std::string wire = gzipped(plain);
  ASSERT_LT(wire.size() * 50, plain.size()) << "compresses well";
  // The server's copy: it may still send while the test ends, until the
  // fixture stops it.
  server_.serve([wire](RawServer& s, int fd) {
    RawServer::sendAll(fd, answerHead(200, "Content-Encoding: gzip\r\n"));
    // About 5 KB a second on the wire, some hundreds of KB inflated.
    for (std::size_t at = 0; at < wire.size() && s.pause(100ms); at += 512) {
      if (::send(fd, wire.data() + at, std::min<std::size_t>(512, wire.size() - at),
                 MSG_NOSIGNAL) <= 0)
        return;
    }
  });
  DispatcherSourceOptions o = options(server_.url());
  o.FetchLimits.Window = 1s;
  const workload::Result r = run(std::make_shared<DispatcherSource>(o));
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Note.find(": read answer body: too slow: fewer than 65536 bytes were sent or "
                        "arrived in 1 s"),
            std::string::npos)
      << r.Note;
}

// A batch whose epoch and root come first is judged before its lines: one
// of an epoch signed with another root is not read on, also when it comes
// gzip-compressed. The server compresses an endless run of lines as it
// sends them and stops when the node hangs up.
TEST_F(BatchSourceTest, AJudgedBatchIsNotReadOnAlsoThroughGzip) {
  server_.serveBatch(vector("01-worked-example.json"));
  const auto source = makeSource(server_.url());
  ASSERT_EQ(run(source).Note, "epoch 42 signed (2 payouts verified)");

  constexpr std::uint64_t kEnough = std::uint64_t{1} << 30;  // inflated: far past the stop
  std::atomic<std::uint64_t> inflated{0}, onWire{0};
  std::atomic<bool> hungUp{false};
  server_.serve([&](RawServer& s, int fd) {
    RawServer::sendAll(fd, answerHead(200, "Content-Encoding: gzip\r\n"));
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return;
    std::string plain = R"({"epoch": 42, "root": ")" + std::string(64, 'a') + R"(", "payouts": [)";
    std::string out(1 << 16, '\0');
    for (std::uint64_t n = 0; !s.stopping() && inflated < kEnough;) {
      for (int i = 0; i < 500; ++i, ++n)
        plain += R"({"provider_id": "p-)" + std::to_string(n * 7919 % 1000003) +
                 R"(", "pow_zorv": 1.25, "ai_zorv": 2, "total_zorv": 3.25},)";
      z.next_in = reinterpret_cast<Bytef*>(plain.data());
      z.avail_in = static_cast<uInt>(plain.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_NO_FLUSH);
        const std::size_t have = out.size() - z.avail_out;
        for (std::size_t at = 0; at < have;) {
          const ssize_t sent = ::send(fd, out.data() + at, have - at, MSG_NOSIGNAL);
          if (sent <= 0) {
            hungUp = true;
            deflateEnd(&z);
            return;
          }
          at += static_cast<std::size_t>(sent);
          onWire += static_cast<std::uint64_t>(sent);
        }
      } while (z.avail_out == 0);
      inflated += plain.size();
      plain.clear();
    }
    deflateEnd(&z);
  });
  EXPECT_EQ(run(source).Note, "no batch pending");
  // The server learns of the hang-up at its next sends, a moment after the
  // run has ended.
  for (int i = 0; i < 1000 && !hungUp; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hungUp.load()) << "the node read the body on: " << inflated.load() << " bytes";
  EXPECT_LT(inflated.load(), kEnough / 4);
  EXPECT_NE(server_.attestations().back().find(R"("error":"epoch 42 was signed with root )"),
            std::string::npos)
      << server_.attestations().back();
  std::cout << "the node hung up after " << onWire.load() << " bytes on the wire ("
            << inflated.load() << " inflated) were sent\n";
}

// A small tmpfs of its own, for a full or read-only disk; needs root.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!mounted_)
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_)
      ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] bool readOnly() {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
  }
  // Fills the file system up to its last byte.
  void fill() {
    std::ofstream out(dir_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()))
      ;
    out.clear();
    for (int i = 0; i < 4096 && out.put('x'); ++i)
      out.flush();
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// The signatures of an epoch among the attestations received.
std::size_t signaturesFor(const std::vector<std::string>& attestations, std::int64_t epoch) {
  const std::string tag = "\"epoch\":" + std::to_string(epoch) + ",";
  std::size_t n = 0;
  for (const std::string& a : attestations)
    n += a.find(tag) != std::string::npos && a.find("\"signature\":") != std::string::npos;
  return n;
}

// Where the record cannot take the reservation, nothing is signed and
// nothing is sent; the fault is logged once, with its cause. Once the record
// works again the batch is judged as usual.
TEST_F(BatchSourceTest, NothingIsSignedWithoutADurableReservation) {
  const struct {
    const char* name;
    bool tmpfs;
    // Spoils the record's folder once the record exists; false: skip.
    std::function<bool(Tmpfs&, const std::string& dir)> spoil;
    const char* cause;  // what the logged fault ends with
  } cases[] = {
      {"a full disk", true,
       [](Tmpfs& fs, const std::string&) {
         fs.fill();
         return true;
       },
       "database or disk is full"},
      {"a read-only disk", true, [](Tmpfs& fs, const std::string&) { return fs.readOnly(); },
       "read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string dir = base.path("keyfolder");
    Tmpfs fs(dir);
    if (!fs.mounted()) {
      GTEST_SKIP() << "needs root to mount a 64 KiB tmpfs for a full and a read-only disk ("
                   << fs.why() << ")";
    }
    DispatcherSourceOptions o = options(server_.url());
    o.RecordDir = dir;
    const std::size_t before = server_.attestations().size();
    server_.serve([](RawServer&, int fd) { RawServer::sendAll(fd, answer(204, "")); });
    ASSERT_EQ(run(std::make_shared<DispatcherSource>(o)).Note, "no batch pending")
        << "the record is made";
    ASSERT_TRUE(c.spoil(fs, dir));
    LogCapture log;
    server_.serveBatch(vector("01-worked-example.json"));
    const auto source = std::make_shared<DispatcherSource>(o);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(run(source).Note, "no batch pending") << "withdrawn unjudged, run " << i;
    EXPECT_EQ(server_.attestations().size(), before) << "nothing attested";
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u) << "logged once: " << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0].rfind("batches: record: signing record ", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(dir), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find(c.cause), std::string::npos) << messages[0];
  }
}

// A loaded key that the record does not know signs nothing until it is
// entered: by an import, or as a key that never signed.
TEST_F(BatchSourceTest, AKeyTheRecordDoesNotKnowIsNotUsedForSigning) {
  server_.serveBatch(vector("01-worked-example.json"));
  const struct {
    const char* name;
    bool enter;
    bool importFirst;
    const char* note;
  } cases[] = {
      {"unknown", false, false, "no batch pending"},
      {"entered as new", true, false, "epoch 42 signed (2 payouts verified)"},
      {"imported", false, true, "epoch 42 signed (2 payouts verified)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.importFirst) {
      auto rec = record::SigningRecord::open(dir.path("signing-record.sqlite"));
      ASSERT_TRUE(rec);
      ASSERT_TRUE((*rec)->importKeys({{publicKeyHex(), {}, {}}}, record::KeyOrigin::Imported));
    }
    DispatcherSourceOptions o = options(server_.url());
    o.RecordDir = dir.path();
    o.StateDir = dir.path();
    o.KeyMadeThisRun = false;
    o.EnterUnknownKey = c.enter;
    auto health = std::make_shared<batches::SourceHealth>();
    o.Health = health;
    LogCapture log;
    const std::size_t fetches = server_.fetches();
    const auto source = std::make_shared<DispatcherSource>(o);
    EXPECT_EQ(run(source).Note, c.note);
    const bool unknown = std::string_view(c.name) == "unknown";
    const auto state = health->snapshot();
    EXPECT_EQ(state.up(), !unknown) << "the page and /healthz show a source that cannot sign";
    if (!unknown)
      continue;
    EXPECT_EQ(state.Faults.at(0).Kind, "record");
    EXPECT_EQ(run(source).Note, c.note);
    EXPECT_EQ(server_.fetches(), fetches) << "no fetch for a key that cannot sign";
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0],
              "batches: record: signing record " + dir.path("signing-record.sqlite") +
                  ": the validator key " + publicKeyHex() +
                  " was made before and is not in it, so it is not used for signing (its epochs "
                  "signed elsewhere are unknown here): import the record from where the key "
                  "came from (zorvik-node record import FILE, with the node stopped), or, for a "
                  "key that has certainly never signed a batch, start the node once with "
                  "ZORVIK_NEW_SIGNING_RECORD=1\n");
  }
}

// The ledger of an earlier version is imported once and renamed; a ledger of
// another key is left where it is.
TEST_F(BatchSourceTest, TheLedgerOfAnEarlierVersionIsImportedOnce) {
  const std::string signedBody =
      attestationSigned(42, kRoot42, trimmed(vector("01-worked-example.sign")));
  const std::string waitingBody = attestationRefused(11, std::string(64, 'e'), "bad");
  const std::string otherKeys = R"({"provider_id":"p","epoch":5,"root":")" + std::string(64, 'f') +
                                R"(","public_key":")" + std::string(64, '0') +
                                R"(","signature":"00"})";
  TempDir dir;
  const std::string ledgerPath = dir.path("batch-ledger.txt");
  {
    std::ofstream out(ledgerPath, std::ios::binary);
    out << "zorvik batch ledger 1\nsigned 42 " << kRoot42 << " " << signedBody << "\nsigned 5 "
        << std::string(64, 'f') << " " << otherKeys << "\noutbox " << waitingBody << "\n";
  }
  DispatcherSourceOptions o = options(server_.url());
  o.RecordDir = dir.path();
  o.StateDir = dir.path();
  o.KeyMadeThisRun = false;  // an earlier version made it
  LogCapture log;
  std::string other = vector("02-empty.json");
  other.replace(other.find("\"epoch\": 7"), 10, "\"epoch\": 42");
  server_.serveBatch(other);
  const auto source = std::make_shared<DispatcherSource>(o);
  EXPECT_EQ(run(source).Note, "no batch pending") << "epoch 42 was signed by the old version";
  const auto sent = server_.attestations();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], waitingBody) << "the waiting attestation goes out first";
  EXPECT_NE(sent[1].find("another root is refused"), std::string::npos) << sent[1];
  EXPECT_FALSE(std::filesystem::exists(ledgerPath));
  EXPECT_TRUE(std::filesystem::exists(ledgerPath + ".imported"));
  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0], "batches: imported 1 signed epochs and 1 waiting attestations of " +
                             ledgerPath + " into the signing record " +
                             dir.path("signing-record.sqlite") + "; renamed it " + ledgerPath +
                             ".imported\n");
  EXPECT_EQ(recordedRoot(*source, 5), std::nullopt) << "another key's epoch is not ours";
}

// A ledger too large to be one (a sparse file of 1 TiB) is refused with a
// fault, never read into memory; nothing is signed while it stands there.
TEST_F(BatchSourceTest, AHugeOldLedgerIsNotRead) {
  TempDir dir;
  const std::string ledgerPath = dir.path("batch-ledger.txt");
  { std::ofstream(ledgerPath) << "zorvik batch ledger 1\n"; }
  std::filesystem::resize_file(ledgerPath, std::uintmax_t{1} << 40);
  DispatcherSourceOptions o = options(server_.url());
  o.RecordDir = dir.path();
  o.StateDir = dir.path();
  server_.serveBatch(vector("01-worked-example.json"));
  LogCapture log;
  const auto source = std::make_shared<DispatcherSource>(o);
  EXPECT_EQ(run(source).Note, "no batch pending");
  EXPECT_TRUE(server_.attestations().empty());
  ASSERT_EQ(log.messages().size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.messages()[0], "batches: record: " + ledgerPath +
                                   " (the batch ledger of an earlier version) holds 1099511627776 "
                                   "bytes, more than a ledger can (1073741824): it is not "
                                   "imported; move it aside, then start again\n");
}

// A dispatcher that takes no attestation and hands out a new batch on every
// fetch: the outbox fills to its bound, then no batch is fetched; what it
// asks with Retry-After is honoured.
TEST_F(BatchSourceTest, TheOutboxIsBoundedAndAFullOneFetchesNothing) {
  std::atomic<int> epoch{100};
  server_.serve([&](RawServer&, int fd) {
    const std::string batch = R"({"epoch": )" + std::to_string(epoch++) + R"(, "root": ")" +
                              std::string(64, 'a') + R"(", "payouts": []})";
    RawServer::sendAll(fd, answer(200, batch));
  });
  server_.answerAttestations(
      [](const std::string&) { return std::pair(503, std::string("Retry-After: 3600\r\n")); });
  DispatcherSourceOptions o = options(server_.url());
  o.MaxWaiting = 5;
  auto health = std::make_shared<batches::SourceHealth>();
  o.Health = health;
  LogCapture log;
  const auto source = std::make_shared<DispatcherSource>(o);
  for (int i = 0; i < 12; ++i)
    (void)run(source);
  EXPECT_EQ(waitingCount(*source), 5);
  EXPECT_EQ(server_.fetches(), 5u) << "no fetch once the outbox is full";
  EXPECT_EQ(server_.attestations().size(), 1u) << "Retry-After: 3600 holds back every other try";
  const auto state = health->snapshot();
  ASSERT_EQ(state.Faults.size(), 1u);
  EXPECT_EQ(state.Faults[0].Kind, "outbox_full");
  const auto messages = log.messages();
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(),
                 "batches: outbox: the outbox is full (5 attestations, " +
                     std::to_string(source->signingRecord()->waitingSize(publicKeyHex())->Bytes) +
                     " bytes waiting): no batch is fetched until the dispatcher accepts "
                     "them\n"),
      1)
      << ::testing::PrintToString(messages);
}

// An attestation the dispatcher will never take is set aside and the next
// goes out; one refused for its token waits for a new token. A refusal's
// quoted text is cut, so that an attestation stays small.
TEST_F(BatchSourceTest, AnAttestationRefusedForGoodIsSetAsideAndTheNextGoesOut) {
  const std::string longID(100000, 'n');
  const workload::payoutLine negative{longID, -1, 0, -1};
  const std::string bad = R"({"epoch": 11, "root": ")" +
                          workload::computeRoot(std::span(&negative, 1)) +
                          R"(", "payouts": [{"provider_id": ")" + longID +
                          R"(", "pow_zorv": -1, "ai_zorv": 0, "total_zorv": -1}]})";
  server_.answerAttestations([](const std::string& body) {
    if (body.find("\"epoch\":11,") != std::string::npos)
      return std::pair(413, std::string());
    if (body.find("\"epoch\":7,") != std::string::npos)
      return std::pair(401, std::string());
    return std::pair(200, std::string());
  });
  auto credential = std::make_shared<dispatcher::Credential>("tok-1");
  DispatcherSourceOptions o = options(server_.url());
  o.Credential = credential;
  auto health = std::make_shared<batches::SourceHealth>();
  o.Health = health;
  LogCapture log;
  const auto source = std::make_shared<DispatcherSource>(o);
  server_.serveBatch(bad);
  EXPECT_FALSE(run(source).OK);
  const auto first = server_.attestations();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LT(first[0].size(), 1000u) << "the refusal is cut: " << first[0].size() << " bytes";
  EXPECT_NE(first[0].find("... (100000 bytes)"), std::string::npos) << first[0];
  server_.serveBatch(vector("01-worked-example.json"));
  EXPECT_EQ(run(source).Note, "epoch 42 signed (2 payouts verified)");
  ASSERT_EQ(server_.attestations().size(), 2u);
  EXPECT_EQ(signaturesFor(server_.attestations(), 42), 1u) << "not held up behind epoch 11";
  auto aside = source->signingRecord()->setAsideList();
  ASSERT_TRUE(aside);
  ASSERT_EQ(aside->size(), 1u);
  EXPECT_EQ(aside->at(0).Epoch, 11);
  EXPECT_EQ(aside->at(0).Status, 413);
  const auto counted = health->snapshot();
  EXPECT_TRUE(counted.up()) << "a set-aside attestation does not stop the source";
  EXPECT_EQ(counted.Failures,
            (std::vector<std::pair<std::string, std::int64_t>>{{"attestation_set_aside", 1}}));
  const auto messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.rfind(
                                       "batches: attestation of epoch 11 set aside (kept in "
                                       "the signing record, not sent again): "
                                       "/v1/validator/attestation: 413",
                                       0) == 0;
                          }),
            1)
      << ::testing::PrintToString(messages);

  // 401: the attestation waits for another token, then goes out.
  server_.serveBatch(vector("02-empty.json"));
  EXPECT_EQ(run(source).Note, "epoch 7 signed (0 payouts verified)");
  const std::size_t tried = server_.attestations().size();
  server_.serve([](RawServer&, int fd) { RawServer::sendAll(fd, answer(204, "")); });
  (void)run(source);
  EXPECT_EQ(server_.attestations().size(), tried) << "not sent again with the refused token";
  server_.answerAttestations([](const std::string&) { return std::pair(200, std::string()); });
  credential->replace("tok-2");
  (void)run(source);
  EXPECT_EQ(server_.attestations().size(), tried + 1);
  EXPECT_EQ(waitingCount(*source), 0);
}

}  // namespace
}  // namespace zorvik::test
