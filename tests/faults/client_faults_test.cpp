// Fault injection at the dispatcher client: peers that reset the connection
// at every point of an exchange, send a body without end, nest a registration
// answer a million levels deep, present a certificate nobody vouches for, or
// take the connection and never begin the TLS handshake.
// (Refused connections, large error bodies, redirect chains, stalled and
// cut-short bodies are covered by tests/dispatcher/client_test.cpp.)
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "dispatcher/client.h"
#include "dispatcher/test_servers.h"
#include "faults/daemon_harness.h"
#include "faults/fault_dispatcher.h"
#include "faults/tls_cert.h"
#include "support/gzip.h"
#include "support/text.h"

namespace zorvik::test {
namespace {

using dispatcher::Client;
using dispatcher::HeartbeatReq;
using dispatcher::RegisterReq;
using dispatcher::RegisterResp;
using Clock = std::chrono::steady_clock;

const RegisterReq kRegister{"prov-1", std::nullopt, "validator-0.1.0", "linux", "amd64"};
const HeartbeatReq kBeat{"prov-1", 61, 0, 0, 0};
constexpr auto kLimit = 10s;  // bounds the calls that are not about the time limit

std::unique_ptr<Client> clientFor(const std::string& url,
                                  std::chrono::milliseconds limit = kLimit) {
  return Client::newWithTimeLimitForTest(url, "prov-1", limit);
}

class ClientFaults : public ::testing::Test {
  test::NoProxyEnv noProxy_;  // the machine's proxy settings stay out of these tests
};

TEST_F(ClientFaults, ResetAtEveryPointOfTheExchange) {
  const std::string body = R"({"worker_token":"never-whole","heartbeat_sec":5})";
  struct Row {
    const char* name;
    bool registration;
    Reply reply;
    // Expected outcome: success, or an error that begins with the prefix.
    bool ok;
    std::string errorPrefix;
  };
  const Row rows[] = {
      {"register, reset before the status", true, Reply::withFault(Fault::ResetBeforeAnswer), false,
       "Post \""},
      {"register, 200 then reset mid-body", true, Reply::withFault(Fault::ResetMidBody, 200, body),
       false, "read answer body: "},
      {"register, 500 then reset mid-body", true, Reply::withFault(Fault::ResetMidBody, 500, body),
       false, "/v1/provider/register: 500 "},
      {"heartbeat, reset before the status", false, Reply::withFault(Fault::ResetBeforeAnswer),
       false, "Post \""},
      {"heartbeat, 200 then reset mid-body", false,
       Reply::withFault(Fault::ResetMidBody, 200, body), true, ""},
      {"heartbeat, 503 then reset mid-body", false,
       Reply::withFault(Fault::ResetMidBody, 503, body), false, "/v1/provider/heartbeat: 503 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultDispatcher d;
    d.onRegister([&](std::size_t) { return row.reply; });
    d.onHeartbeat([&](std::size_t) { return row.reply; });
    auto c = clientFor(d.url());
    const Result<void> r = row.registration ? c->Register({}, kRegister).map([](auto&&) {})
                                            : c->Heartbeat({}, "tok", kBeat);
    ASSERT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message());
    if (row.ok)
      continue;
    const std::string& message = r.error().message();
    EXPECT_TRUE(message.starts_with(row.errorPrefix)) << message;
    if (row.errorPrefix.starts_with("/v1/")) {
      // What arrived of the body before the reset is used, and nothing else.
      const std::string arrived = message.substr(row.errorPrefix.size());
      EXPECT_TRUE(body.starts_with(arrived)) << message;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // The client stays usable after a reset: the next call gets through.
    d.onRegister([](std::size_t) { return Reply::answer(200, R"({"worker_token":"t"})"); });
    d.onHeartbeat([](std::size_t) { return Reply::answer(200, ""); });
    EXPECT_TRUE(c->Heartbeat({}, "tok", kBeat).has_value());
  }
}

TEST_F(ClientFaults, EndlessBodyEndsAtTheTimeLimit) {
  constexpr auto kShortLimit = 1500ms;
  struct Row {
    const char* name;
    bool registration;
    int status;
    bool ok;
    std::string errorPrefix;
  };
  const Row rows[] = {
      {"registration answer", true, 200, false, "read answer body: "},
      {"heartbeat answer", false, 200, true, ""},
      {"heartbeat error", false, 500, false, "/v1/provider/heartbeat: 500 zzzz"},
      {"registration error", true, 502, false, "/v1/provider/register: 502 zzzz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultDispatcher d;
    const Reply endless = Reply::withFault(Fault::EndlessBody, row.status);
    d.onRegister([&](std::size_t) { return endless; });
    d.onHeartbeat([&](std::size_t) { return endless; });
    auto c = clientFor(d.url(), kShortLimit);
    const auto start = Clock::now();
    const Result<void> r = row.registration ? c->Register({}, kRegister).map([](auto&&) {})
                                            : c->Heartbeat({}, "tok", kBeat);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kShortLimit + 5s) << "bounded by the time limit";
    ASSERT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message().substr(0, 200));
    if (!row.ok) {
      const std::string& message = r.error().message();
      EXPECT_TRUE(message.starts_with(row.errorPrefix)) << message.substr(0, 200);
      EXPECT_LE(message.size(), 600u) << "the error carries at most 512 bytes of the body";
    }
  }
}

TEST_F(ClientFaults, GzipBombIsCutAtTheBound) {
  // 64 MiB that inflate from about 64 KiB; and 10 MiB: an error body is read
  // up to 64 KiB of either.
  const std::string bomb = gzipped(std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 1u << 20);
  const std::string large(10u << 20, 'x');
  const std::string largeZipped = gzipped(large);
  struct Row {
    const char* name;
    bool registration;
    Reply reply;
    bool ok;
    std::string error;  // when !ok: the whole message
  };
  const Row rows[] = {
      {"registration answer", true, Reply::withFault(Fault::Gzipped, 200, bomb), false,
       "read answer body: longer than 4194304 bytes; the rest was not read"},
      {"heartbeat answer", false, Reply::withFault(Fault::Gzipped, 200, bomb), true, ""},
      {"heartbeat error", false, Reply::withFault(Fault::Gzipped, 500, bomb), false,
       "/v1/provider/heartbeat: 500 " + std::string(512, '\0') + "... (at least 65536 bytes)"},
      {"10 MiB heartbeat error", false, Reply::withFault(Fault::Gzipped, 503, largeZipped), false,
       "/v1/provider/heartbeat: 503 " + std::string(512, 'x') + "... (at least 65536 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultDispatcher d;
    d.onRegister([&](std::size_t) { return row.reply; });
    d.onHeartbeat([&](std::size_t) { return row.reply; });
    auto c = clientFor(d.url());
    const Result<void> r = row.registration ? c->Register({}, kRegister).map([](auto&&) {})
                                            : c->Heartbeat({}, "tok", kBeat);
    ASSERT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message().substr(0, 200));
    if (!row.ok) {
      EXPECT_EQ(r.error().message().size(), row.error.size());
      EXPECT_TRUE(r.error().message() == row.error) << r.error().message().substr(0, 200);
    }
  }
}

// Bodies of about 1 MiB that nest arrays or objects as deep as they go.
TEST_F(ClientFaults, DeeplyNestedRegistrationAnswers) {
  constexpr std::size_t kDepth = 512 * 1024;  // 1 MiB of brackets, open and close
  struct Row {
    const char* name;
    std::string body;
    bool ok;
    std::string errorPrefix;  // when !ok
  };
  const Row rows[] = {
      {"unclosed arrays", repeat("[", 2 * kDepth), false, "json: "},
      {"closed arrays at the top", repeat("[", kDepth) + repeat("]", kDepth), false,
       "json: RegisterResp must be a JSON object or null, got array"},
      {"arrays in the list of models",
       R"({"assigned_models":)" + repeat("[", kDepth) + repeat("]", kDepth) + "}", false,
       "json: element of \"RegisterResp.assigned_models[]\" must be a string, got array"},
      {"arrays in the token",
       R"({"worker_token":)" + repeat("[", kDepth) + repeat("]", kDepth) + "}", false,
       "json: value of \"RegisterResp.worker_token\" must be a string, got array"},
      {"unclosed objects", repeat(R"({"a":)", kDepth / 2), false, "json: "},
      {"objects under an unknown key",
       R"({"extra":)" + repeat(R"({"x":)", kDepth / 3) + "1" + repeat("}", kDepth / 3) +
           R"(,"worker_token":"deep","heartbeat_sec":7})",
       true, ""},
      {"arrays under an unknown key",
       R"({"extra":)" + repeat("[", kDepth) + repeat("]", kDepth) + R"(,"worker_token":"deep"})",
       true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_GE(row.body.size(), 1000u * 1000u);
    FaultDispatcher d;
    d.onRegister([&](std::size_t) { return Reply::answer(200, row.body); });
    const auto r = clientFor(d.url())->Register({}, kRegister);
    ASSERT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message().substr(0, 300));
    if (row.ok) {
      EXPECT_EQ(r->WorkerToken, "deep");
    } else {
      EXPECT_TRUE(r.error().message().starts_with(row.errorPrefix))
          << r.error().message().substr(0, 300);
      EXPECT_LT(r.error().message().size(), 1000u) << "the error does not quote the body";
    }
  }
}

// An HTTPS server on 127.0.0.1 whose certificate is self-signed: the chain
// ends in no trusted root, so the client must refuse it, and no request may
// reach the server.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const SelfSignedCertificate& cert)
      : server_(cert.CertPath.c_str(), cert.KeyPath.c_str()) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++handled_;
      res.set_content(R"({"worker_token":"must-not-be-read","heartbeat_sec":1})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~SelfSignedServer() {
    server_.stop();
    thread_.join();
  }
  bool valid() { return server_.is_valid() && port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int handled() const { return handled_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::atomic<int> handled_{0};
  std::thread thread_;
};

TEST_F(ClientFaults, SelfSignedCertificateIsRefused) {
  ScratchTree tree("zorvik-faults");
  auto cert = makeSelfSignedCertificate(tree.Root);
  ASSERT_TRUE(cert) << cert.error().message();
  SelfSignedServer server(*cert);
  ASSERT_TRUE(server.valid());

  // The server itself works: a client told to trust this certificate gets an
  // answer. So the refusal below comes from the missing trust alone.
  {
    httplib::SSLClient trusting("127.0.0.1", server.port());
    trusting.set_ca_cert_path(cert->CertPath.c_str());
    trusting.enable_server_certificate_verification(true);
    const auto res = trusting.Post("/v1/provider/register", "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  const int before = server.handled();

  auto c = clientFor(server.url());
  const auto reg = c->Register({}, kRegister);
  ASSERT_FALSE(reg.has_value()) << "registered with " << reg->WorkerToken;
  const std::string& message = reg.error().message();
  EXPECT_TRUE(message.starts_with("Post \"" + server.url() + "/v1/provider/register\": "))
      << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  const auto beat = c->Heartbeat({}, "secret-token", kBeat);
  ASSERT_FALSE(beat.has_value());
  EXPECT_NE(beat.error().message().find("certificate"), std::string::npos)
      << beat.error().message();
  EXPECT_EQ(server.handled(), before) << "a request got through the refused handshake";
}

// A peer that takes the TCP connection and then never speaks TLS: the
// handshake has 10 seconds of its own, well inside the 30 of the connection
// phase and the 60 of the whole call.
TEST_F(ClientFaults, SilentPeerEndsTheHandshakeAfterTenSeconds) {
  test::RawServer silent([](test::RawServer& server, int fd) {
    (void)server.waitForPeerClose(fd);  // reads the client's hello, answers nothing
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port());
  auto c = Client::New(url, "prov-1");
  const auto start = Clock::now();
  const auto reg = c->Register({}, kRegister);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(reg.has_value()) << "registered with " << reg->WorkerToken;
  EXPECT_EQ(reg.error().message(), "Post \"" + url +
                                       "/v1/provider/register\": TLS handshake timeout: the "
                                       "server did not complete the handshake within 10 seconds");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s) << "ended by a limit other than the handshake's";
  EXPECT_EQ(silent.connections(), 1);
}

// An HTTPS server on 127.0.0.1 with the test certificate, answering every
// POST with `handler`; stopped and joined on destruction.
class TlsServer {
 public:
  TlsServer(const SelfSignedCertificate& cert, httplib::Server::Handler handler)
      : server_(cert.CertPath.c_str(), cert.KeyPath.c_str()) {
    server_.Post(".*", std::move(handler));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Over https, a redirect to plain http is never followed, whatever the
// status, and a redirect to another https port gets no token: a sink on
// loopback sees no token, and the http one nothing at all.
TEST_F(ClientFaults, HttpsRedirectsKeepTheToken) {
  constexpr char kToken[] = "tok-secret-https";
  ScratchTree tree("zorvik-faults");
  auto cert = makeSelfSignedCertificate(tree.Root);
  ASSERT_TRUE(cert) << cert.error().message();

  std::mutex mu;
  std::vector<std::string> sinkSaw;  // each request's method, path and Authorization
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    sinkSaw.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
    res.set_content("", "text/plain");
  };
  test::HttpServer plainSink;
  plainSink.Server.Post(".*", record);
  plainSink.Server.Get(".*", record);
  plainSink.start();
  TlsServer tlsSink(*cert, record);

  struct Row {
    const char* name;
    int status;
    std::string location;
    bool ok;
    std::string sinkWants;  // "" for nothing
  };
  const std::string plain = plainSink.url() + "/v1/provider/heartbeat";
  const std::string tls = tlsSink.url() + "/v1/provider/heartbeat";
  const Row rows[] = {
      {"307 to http", 307, plain, false, ""},
      {"308 to http", 308, plain, false, ""},
      {"302 to http", 302, plain, false, ""},
      {"307 to another https port", 307, tls, true, "POST /v1/provider/heartbeat "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      sinkSaw.clear();
    }
    std::atomic<int> originGotToken{0};
    Result<void> r;
    std::string url;
    {
      TlsServer origin(*cert, [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") == std::string("Bearer ") + kToken)
          ++originGotToken;
        res.status = row.status;
        res.set_header("Location", row.location);
        res.set_content("moved", "text/plain");
      });
      url = origin.url();
      r = Client::newTrustingForTest(url, "prov-1", kLimit, cert->CertPath)
              ->Heartbeat({}, kToken, kBeat);
    }
    EXPECT_EQ(originGotToken.load(), 1) << "the origin itself gets the token";
    ASSERT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message());
    if (!row.ok) {
      EXPECT_EQ(r.error().httpStatus(), row.status);
      EXPECT_NE(r.error().message().find(quote(row.location)), std::string::npos)
          << r.error().message();
      if (row.status != 302) {
        EXPECT_EQ(r.error().message(),
                  "Post \"" + url + "/v1/provider/heartbeat\": " + std::to_string(row.status) +
                      " redirect to " + quote(row.location) +
                      " refused: it leaves https for unencrypted http");
      }
    }
    std::lock_guard lock(mu);
    if (row.sinkWants.empty()) {
      EXPECT_TRUE(sinkSaw.empty()) << sinkSaw.front();
    } else {
      ASSERT_EQ(sinkSaw.size(), 1u);
      EXPECT_EQ(sinkSaw[0], row.sinkWants) << "no token beyond the origin";
    }
  }
}

}  // namespace
}  // namespace zorvik::test
