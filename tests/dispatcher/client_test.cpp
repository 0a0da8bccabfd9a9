// The dispatcher client against real HTTP peers on loopback.
#include "dispatcher/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/test_servers.h"
#include "support/gzip.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using namespace zorvik::dispatcher;
using namespace zorvik::http;

using namespace std::chrono_literals;

constexpr auto kTestLimit = 10s;  // bounds every call that is not about the limit
const RegisterReq kRegister{"prov-1", std::nullopt, "validator-0.1.0", "windows", "amd64"};
const HeartbeatReq kBeat{"prov-1", 61, 0, 0, 0};

std::unique_ptr<Client> makeClient(const std::string& url,
                                   std::chrono::milliseconds limit = kTestLimit) {
  return Client::newWithTimeLimitForTest(url, "prov-1", limit);
}

std::string rawAnswer(int status, std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Whatever\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

// A raw server that answers every request of every connection with
// `respond(request bytes)` and keeps the requests.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::string(const std::string&)> respond)
      : respond_(std::move(respond)), raw_([this](RawServer&, int fd) {
          while (auto req = RawServer::readRequest(fd)) {
            std::string answer;
            {
              std::lock_guard lock(mu_);
              requests_.push_back(*req);
              answer = respond_(*req);
            }
            RawServer::sendAll(fd, answer);
          }
        }) {}

  std::string url() const { return raw_.url(); }
  int port() const { return raw_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::function<std::string(const std::string&)> respond_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  RawServer raw_;  // last: its threads use the members above
};

// A port on which nothing listens.
int closedPort() {
  RawServer s([](RawServer&, int) {});
  return s.port();
}

std::string expectedRequest(std::string_view path, int port, std::string_view body,
                            std::string_view authorization = "") {
  std::string r = "POST " + std::string(path) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nAccept-Encoding: gzip\r\n";
  r += "Content-Type: application/json\r\n";
  if (!authorization.empty())
    r += "Authorization: " + std::string(authorization) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  return r;
}

class ClientTest : public ::testing::Test {
  NoProxyEnv noProxy_;  // the machine's proxy settings stay out of these tests
};

TEST_F(ClientTest, ExactRequestBytes) {
  ScriptedServer srv([](const std::string&) {
    return rawAnswer(200, R"({"ok":true,"worker_token":"wt-9","heartbeat_sec":30})");
  });
  auto c = makeClient(srv.url());
  auto reg = c->Register({}, kRegister);
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(*reg, (RegisterResp{true, "wt-9", 30, std::nullopt}));
  ASSERT_TRUE(c->Heartbeat({}, "wt-9", kBeat).has_value());
  ASSERT_TRUE(c->Heartbeat({}, "", kBeat).has_value());

  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string regBody =
      R"({"provider_id":"prov-1","gpus":null,"daemon_version":"validator-0.1.0","os":"windows","arch":"amd64"})";
  const std::string beatBody =
      R"({"provider_id":"prov-1","uptime_sec":61,"gpu_util":0,"vram_used_mib":0,"jobs_active":0})";
  EXPECT_EQ(reqs[0], expectedRequest("/v1/provider/register", srv.port(), regBody));
  EXPECT_EQ(reqs[1],
            expectedRequest("/v1/provider/heartbeat", srv.port(), beatBody, "Bearer wt-9"));
  EXPECT_EQ(reqs[2], expectedRequest("/v1/provider/heartbeat", srv.port(), beatBody));
}

TEST_F(ClientTest, StatusDecidesSuccess) {
  struct Row {
    int status;
    std::string body;
    const char* wantError;  // nullptr: success
  };
  const Row rows[] = {
      {200, "not json at all", nullptr},
      {204, "", nullptr},
      {299, "", nullptr},
      {300, "multiple", "/v1/provider/heartbeat: 300 multiple"},
      {404, "404 page not found\n", "/v1/provider/heartbeat: 404 404 page not found\n"},
      {500, "", "/v1/provider/heartbeat: 500 "},
      {503, "  spaced \r\n\r\n", "/v1/provider/heartbeat: 503   spaced \r\n\r\n"},
  };
  for (const Row& row : rows) {
    ScriptedServer srv([&](const std::string&) { return rawAnswer(row.status, row.body); });
    auto r = makeClient(srv.url())->Heartbeat({}, "t", kBeat);
    if (row.wantError == nullptr) {
      EXPECT_TRUE(r.has_value()) << row.status << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << row.status;
      EXPECT_EQ(r.error().message(), row.wantError);
      EXPECT_EQ(r.error().httpStatus(), row.status) << "the status, typed";
    }
  }
}

// An error body is read up to 64 KiB, and its error text carries the first
// 512 bytes and the whole length as far as it is known.
TEST_F(ClientTest, LargeErrorBodiesAreCut) {
  const std::string big(10 << 20, 'x');
  const std::string head = "/v1/provider/heartbeat: 502 " + std::string(512, 'x');
  std::string chunked = "HTTP/1.1 502 X\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 160; ++i)  // 160 chunks of 64 KiB
    chunked += "10000\r\n" + std::string(65536, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Row {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Row rows[] = {
      {"with Content-Length", rawAnswer(502, big), head + "... (10485760 bytes)"},
      {"chunked, no length", chunked, head + "... (at least 65536 bytes)"},
      // The announced length is that of the gzip bytes, not of the body.
      {"gzip", rawAnswer(502, gzipped(big), "Content-Encoding: gzip\r\n"),
       head + "... (at least 65536 bytes)"},
      {"just above the text's limit", rawAnswer(502, std::string(513, 'x')),
       head + "... (513 bytes)"},
  };
  for (const Row& row : rows) {
    ScriptedServer srv([&](const std::string&) { return row.answer; });
    auto c = makeClient(srv.url());
    auto r = c->Heartbeat({}, "t", kBeat);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message(), row.want) << row.name;
    EXPECT_EQ(r.error().httpStatus(), 502) << row.name;
    // The connection of the cut answer is dropped; the next call gets through.
    auto again = c->Heartbeat({}, "t", kBeat);
    ASSERT_FALSE(again.has_value()) << row.name;
    EXPECT_EQ(again.error().message(), row.want) << row.name;
  }
}

TEST_F(ClientTest, RegisterAnswers) {
  struct Row {
    int status;
    std::string body;
    bool ok;
    RegisterResp want;
  };
  const Row rows[] = {
      {200,
       R"({"worker_token":"t","heartbeat_sec":30,"region":"eu"})",
       true,
       {false, "t", 30, std::nullopt}},
      {201, R"({"ok":false,"worker_token":"t2"})", true, {false, "t2", 0, std::nullopt}},
      {200, "null", true, {}},
      {200, "", false, {}},
      {200, R"({"heartbeat_sec":"30"})", false, {}},
      {200, R"({"heartbeat_sec":30.5})", false, {}},
      {409, R"({"error":"taken"})", false, {}},
      // "ok" false with a token, and no "ok" at all, stand as they read.
      {200,
       R"({"ok":false,"worker_token":"t3","error":"ignored"})",
       true,
       {false, "t3", 0, std::nullopt}},
      {200, R"({"error":"no ok given"})", true, {}},
  };
  for (const Row& row : rows) {
    ScriptedServer srv([&](const std::string&) { return rawAnswer(row.status, row.body); });
    auto r = makeClient(srv.url())->Register({}, kRegister);
    ASSERT_EQ(r.has_value(), row.ok) << row.body;
    if (row.ok) {
      EXPECT_EQ(*r, row.want) << row.body;
    }
  }
  ScriptedServer conflict([](const std::string&) { return rawAnswer(409, "taken\n"); });
  auto r = makeClient(conflict.url())->Register({}, kRegister);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "/v1/provider/register: 409 taken\n");
}

// "ok" false (or null) without a worker token is a refusal, not a
// registration: an error naming the answer's reason, quoted and cut.
TEST_F(ClientTest, RefusalIsAnError) {
  const std::string refused =
      "the dispatcher refused the registration (\"ok\": false, no worker token)";
  struct Row {
    const char* name;
    std::string body;
    std::string want;
  };
  const Row rows[] = {
      {"a reason", R"({"ok": false, "error": "banned"})", refused + ": \"banned\""},
      {"no reason", R"({"ok":false})", refused + " without giving a reason"},
      {"an empty token", R"({"ok":false,"worker_token":"","error":"x"})", refused + ": \"x\""},
      {"ok null", R"({"ok":null,"error":"gone"})", refused + ": \"gone\""},
      {"a reason that is no text", R"({"ok":false,"error":{"code":7}})",
       refused + " without giving a reason"},
      {"a hostile reason", "{\"ok\":false,\"error\":\"a\\nb\\u001b[2J\"}",
       refused + ": \"a\\nb\\x1b[2J\""},
      {"a long reason", R"({"ok":false,"error":")" + std::string(3000, 'r') + "\"}",
       refused + ": \"" + std::string(512, 'r') + "\"... (3000 bytes)"},
  };
  for (const Row& row : rows) {
    ScriptedServer srv([&](const std::string&) { return rawAnswer(200, row.body); });
    auto r = makeClient(srv.url())->Register({}, kRegister);
    ASSERT_FALSE(r.has_value()) << row.name << ": registered with " << r->WorkerToken;
    EXPECT_EQ(r.error().message(), row.want) << row.name;
  }
}

// One route for every path: "/hop/<status>/<n>/<rest>" redirects n times with
// that status before answering <rest>; "/to/<host>/<rest>" redirects once
// with 307 to the same server under another host name.
struct Seen {
  std::string Method, Path, Body, Authorization, ContentType;
  bool HasContentLength = false;
};

class RedirectServer {
 public:
  RedirectServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.has_header("Content-Length")});
      }
      std::smatch m;
      const std::string path = req.path;
      static const std::regex hop(R"(/hop/(\d+)/(\d+)(/.*))");
      static const std::regex to(R"(/to/([^/]+)(/.*))");
      if (std::regex_match(path, m, hop)) {
        const int status = std::stoi(m[1]);
        const int n = std::stoi(m[2]);
        if (n > 0) {
          res.status = status;
          res.set_header("Location",
                         "/hop/" + m[1].str() + "/" + std::to_string(n - 1) + m[3].str());
          res.set_content("moved", "text/plain");
          return;
        }
      } else if (std::regex_match(path, m, to)) {
        res.status = 307;
        res.set_header("Location",
                       "http://" + m[1].str() + ":" + std::to_string(HTTP.port()) + m[2].str());
        return;
      }
      res.status = 200;
      res.set_content(R"({"worker_token":"after-redirect","heartbeat_sec":5})", "application/json");
    };
    HTTP.Server.Post(R"(.*)", handle);
    HTTP.Server.Get(R"(.*)", handle);
    HTTP.start();
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;

 public:
  HttpServer HTTP;  // last: stopped before what its handler uses goes
};

// 307 and 308 repeat the POST; 301, 302 and 303 would turn it into a GET
// that delivers nothing: they are errors naming the status and the target.
TEST_F(ClientTest, RedirectsByStatus) {
  for (const int status : {307, 308}) {
    RedirectServer srv;
    auto c = makeClient(srv.HTTP.url() + "/hop/" + std::to_string(status) + "/1");
    auto r = c->Heartbeat({}, "tok", kBeat);
    ASSERT_TRUE(r.has_value()) << status << ": " << r.error().message();
    const auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 2u) << status;
    EXPECT_EQ(seen[0].Method, "POST");
    EXPECT_EQ(seen[1].Method, "POST") << status;
    EXPECT_EQ(seen[1].Path, "/hop/" + std::to_string(status) + "/0/v1/provider/heartbeat");
    EXPECT_EQ(seen[1].Authorization, "Bearer tok") << "the same origin keeps the credential";
    EXPECT_EQ(seen[1].Body, seen[0].Body);
    EXPECT_EQ(seen[1].ContentType, "application/json");
  }
  for (const int status : {301, 302, 303}) {
    RedirectServer srv;
    const std::string hop = srv.HTTP.url() + "/hop/" + std::to_string(status);
    auto c = makeClient(hop + "/1");
    auto r = c->Heartbeat({}, "tok", kBeat);
    ASSERT_FALSE(r.has_value()) << status << ": followed";
    EXPECT_EQ(r.error().message(),
              "Post \"" + hop + "/1/v1/provider/heartbeat\": " + std::to_string(status) +
                  " redirect to \"" + hop +
                  "/0/v1/provider/heartbeat\" not followed (a POST is not repeated as a GET): if "
                  "the dispatcher has moved, set its new URL");
    EXPECT_EQ(r.error().httpStatus(), status);
    EXPECT_EQ(srv.requests().size(), 1u) << status;
    auto reg = c->Register({}, kRegister);
    ASSERT_FALSE(reg.has_value()) << status << ": registered through a redirect";
    EXPECT_EQ(reg.error().httpStatus(), status);
  }
}

TEST_F(ClientTest, TenRedirectsAreFollowedElevenFail) {
  {
    RedirectServer srv;
    auto r = makeClient(srv.HTTP.url() + "/hop/307/10")->Register({}, kRegister);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->WorkerToken, "after-redirect");
    EXPECT_EQ(srv.requests().size(), 11u);
  }
  {
    RedirectServer srv;
    auto r = makeClient(srv.HTTP.url() + "/hop/308/11")->Register({}, kRegister);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Post \"" + srv.HTTP.url() +
                                       "/hop/308/0/v1/provider/register\": stopped after 10 "
                                       "redirects");
    EXPECT_EQ(srv.requests().size(), 11u);
  }
}

TEST_F(ClientTest, StatusesThatAreNotFollowed) {
  // 300 and 304 with a Location, and a 302 without one, are final answers.
  struct Row {
    int status;
    std::string headers;
    std::string want;
  };
  const Row rows[] = {
      {300, "Location: /elsewhere\r\n", "/v1/provider/heartbeat: 300 body"},
      {305, "Location: /elsewhere\r\n", "/v1/provider/heartbeat: 305 body"},
      {302, "", "/v1/provider/heartbeat: 302 body"},
  };
  for (const Row& row : rows) {
    ScriptedServer srv(
        [&](const std::string&) { return rawAnswer(row.status, "body", row.headers); });
    auto r = makeClient(srv.url())->Heartbeat({}, "t", kBeat);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.want);
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}

TEST_F(ClientTest, AuthorizationNotSentToAnotherHost) {
  RedirectServer srv;
  // First host 127.0.0.1, redirected to "localhost": another host name.
  auto r = makeClient(srv.HTTP.url() + "/to/localhost")->Heartbeat({}, "secret-token", kBeat);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Authorization, "Bearer secret-token");
  EXPECT_EQ(seen[1].Path, "/v1/provider/heartbeat");
  EXPECT_EQ(seen[1].Method, "POST");
  EXPECT_EQ(seen[1].Authorization, "");
}

// A dispatcher that redirects the heartbeat elsewhere: nothing but the first
// request's origin (scheme, host and port) ever sees the token.
TEST_F(ClientTest, TokenReachesNoOtherOrigin) {
  constexpr char kToken[] = "tok-secret-5ink";
  ScriptedServer sink([](const std::string&) { return rawAnswer(200, ""); });
  const std::string sinkPath = "/v1/provider/heartbeat";
  struct Row {
    const char* name;
    int status;
    std::string location;  // "SINK" is replaced by the sink's port
    bool ok;
    std::size_t sinkRequests;
  };
  const Row rows[] = {
      {"307 to another port", 307, "http://127.0.0.1:SINK/v1/provider/heartbeat", true, 1},
      {"308 to another port", 308, "http://127.0.0.1:SINK/v1/provider/heartbeat", true, 1},
      {"307 to another host name, that port", 307, "http://localhost:SINK/v1/provider/heartbeat",
       true, 1},
      {"303 to another port", 303, "http://127.0.0.1:SINK/v1/provider/heartbeat", false, 0},
      {"301 to another port", 301, "http://127.0.0.1:SINK/v1/provider/heartbeat", false, 0},
  };
  std::size_t sinkSeen = 0;
  for (const Row& row : rows) {
    std::string location = row.location;
    location.replace(location.find("SINK"), 4, std::to_string(sink.port()));
    ScriptedServer origin([&](const std::string&) {
      return rawAnswer(row.status, "moved", "Location: " + location + "\r\n");
    });
    auto r = makeClient(origin.url())->Heartbeat({}, kToken, kBeat);
    EXPECT_EQ(r.has_value(), row.ok) << row.name << (r ? "" : ": " + r.error().message());
    const auto originSaw = origin.requests();
    ASSERT_EQ(originSaw.size(), 1u) << row.name;
    EXPECT_NE(originSaw[0].find("\r\nAuthorization: Bearer tok-secret-5ink\r\n"), std::string::npos)
        << row.name << ": the origin itself gets the token";
    const auto sinkSaw = sink.requests();
    ASSERT_EQ(sinkSaw.size(), sinkSeen + row.sinkRequests) << row.name;
    for (; sinkSeen < sinkSaw.size(); ++sinkSeen) {
      const std::string& req = sinkSaw[sinkSeen];
      EXPECT_TRUE(req.starts_with("POST " + sinkPath + " ")) << row.name << ":\n" << req;
      EXPECT_EQ(req.find("tok-secret"), std::string::npos) << row.name << ":\n" << req;
      EXPECT_EQ(req.find("Authorization"), std::string::npos) << row.name << ":\n" << req;
    }
  }
}

TEST_F(ClientTest, GzipAnswersAreInflated) {
  const std::string json = R"({"worker_token":"zipped","heartbeat_sec":12})";
  ScriptedServer srv([&](const std::string& req) {
    EXPECT_NE(req.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
    const bool error = req.starts_with("POST /v1/provider/heartbeat");
    return rawAnswer(error ? 418 : 200, gzipped(error ? "short and stout\n" : json),
                     "Content-Encoding: gzip\r\n");
  });
  auto c = makeClient(srv.url());
  auto r = c->Register({}, kRegister);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->WorkerToken, "zipped");
  EXPECT_EQ(r->HeartbeatSec, 12);
  auto hb = c->Heartbeat({}, "t", kBeat);
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().message(), "/v1/provider/heartbeat: 418 short and stout\n");
}

// Only what the node asks for is decoded: gzip once, or nothing. Every other
// coding (libcurl would decode zstd, br and deflate too) and gzip inside
// gzip, where a few KiB inflate to GiB, are errors of the answer naming
// them, before a byte is decoded.
TEST_F(ClientTest, CodingsNeverAskedForAreRefused) {
  const std::string json = R"({"worker_token":"zipped","heartbeat_sec":12})";
  // A gzip inside a gzip: the inner one is what the first layer inflates to.
  const std::string twice = gzipped(gzipped(std::string(1 << 20, ' ') + json));
  struct Row {
    const char* name;
    std::string answer;
    std::string error;  // after "Post \"<url>/v1/provider/register\": "; empty: accepted
  };
  const Row rows[] = {
      {"identity", rawAnswer(200, json, "Content-Encoding: identity\r\n"), ""},
      {"gzip, upper case", rawAnswer(200, gzipped(json), "Content-Encoding: GZIP\r\n"), ""},
      {"gzip twice", rawAnswer(200, twice, "Content-Encoding: gzip, gzip\r\n"),
       "the answer is gzip-compressed more than once (Content-Encoding \"gzip, gzip\"); the "
       "node accepts one layer of gzip at most"},
      {"gzip twice over two fields",
       rawAnswer(200, twice, "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n"),
       "the answer is gzip-compressed more than once (Content-Encoding \"gzip\"); the node "
       "accepts one layer of gzip at most"},
      {"zstd", rawAnswer(200, "\x28\xb5\x2f\xfd", "Content-Encoding: zstd\r\n"),
       "the answer's Content-Encoding \"zstd\" was not asked for; the node accepts gzip or "
       "identity only"},
      {"br", rawAnswer(200, "x", "Content-Encoding: br\r\n"),
       "the answer's Content-Encoding \"br\" was not asked for; the node accepts gzip or "
       "identity only"},
      {"deflate after gzip", rawAnswer(200, "x", "Content-Encoding: gzip, deflate\r\n"),
       "the answer's Content-Encoding \"deflate\" was not asked for; the node accepts gzip or "
       "identity only"},
  };
  for (const Row& row : rows) {
    ScriptedServer srv([&](const std::string&) { return row.answer; });
    auto c = makeClient(srv.url());
    auto r = c->Register({}, kRegister);
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().message();
      EXPECT_EQ(r->WorkerToken, "zipped") << row.name;
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().message(),
                "Post \"" + srv.url() + "/v1/provider/register\": " + row.error)
          << row.name;
    }
  }
}

TEST_F(ClientTest, ConnectionIsReused) {
  HttpServer srv;
  std::mutex mu;
  std::vector<int> ports;
  srv.Server.Post("/v1/provider/heartbeat", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
  });
  srv.start();
  auto c = makeClient(srv.url());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(c->Heartbeat({}, "t", kBeat).has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST_F(ClientTest, BaseURLIsUsedAsGiven) {
  ScriptedServer srv([](const std::string&) { return rawAnswer(200, "{}"); });
  ASSERT_TRUE(makeClient(srv.url() + "/")->Heartbeat({}, "t", kBeat).has_value());
  ASSERT_TRUE(makeClient(srv.url() + "/api")->Heartbeat({}, "t", kBeat).has_value());
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("POST //v1/provider/heartbeat HTTP/1.1\r\n")) << reqs[0];
  EXPECT_TRUE(reqs[1].starts_with("POST /api/v1/provider/heartbeat HTTP/1.1\r\n")) << reqs[1];
}

TEST_F(ClientTest, TransportFailuresNameTheURL) {
  const int port = closedPort();
  struct Row {
    std::string base;
    std::string wantPrefix;
  };
  const Row rows[] = {
      {"127.0.0.1:" + std::to_string(port),
       "Post \"127.0.0.1:" + std::to_string(port) + "/v1/provider/register\": "},
      {"dispatcher.example", "Post \"dispatcher.example/v1/provider/register\": "},
      {"localhost:" + std::to_string(port), "Post \"localhost:" + std::to_string(port) +
                                                "/v1/provider/register\": the URL has no scheme"},
      {"ftp://127.0.0.1:" + std::to_string(port),
       "Post \"ftp://127.0.0.1:" + std::to_string(port) +
           "/v1/provider/register\": unsupported protocol scheme \"ftp\""},
      {"http://[::1", "Post \"http://[::1/v1/provider/register\": "},
      {"http://127.0.0.1:" + std::to_string(port),
       "Post \"http://127.0.0.1:" + std::to_string(port) + "/v1/provider/register\": "},
      {"http://user:pw@127.0.0.1:" + std::to_string(port),
       "Post \"http://user:***@127.0.0.1:" + std::to_string(port) + "/v1/provider/register\": "},
  };
  for (const Row& row : rows) {
    auto r = makeClient(row.base)->Register({}, kRegister);
    ASSERT_FALSE(r.has_value()) << row.base;
    EXPECT_TRUE(r.error().message().starts_with(row.wantPrefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), row.wantPrefix.size()) << "a cause follows";
    EXPECT_EQ(r.error().message().find("pw@"), std::string::npos);
  }
}

TEST_F(ClientTest, NothingIsSentForABadRecordOrToken) {
  ScriptedServer srv([](const std::string&) { return rawAnswer(200, ""); });
  auto c = makeClient(srv.url());
  auto bad = c->Heartbeat({}, "t", HeartbeatReq{"p", 1, std::nan(""), 0, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("json: ")) << bad.error().message();
  auto injected = c->Heartbeat({}, "t\r\nX-Evil: 1", kBeat);
  ASSERT_FALSE(injected.has_value());
  EXPECT_TRUE(injected.error().message().starts_with("Post \"" + srv.url()))
      << injected.error().message();
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(ClientTest, NoAnswerFailsAtTheTimeLimit) {
  RawServer srv([](RawServer& s, int fd) {
    (void)RawServer::readRequest(fd);
    s.waitForPeerClose(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = makeClient(srv.url(), 500ms)->Heartbeat({}, "t", kBeat);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + srv.url() + "/v1/provider/heartbeat\": "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
}

// Status and headers at once, then 5 of 100 body bytes, then nothing.
std::function<void(RawServer&, int)> slowBody(int status) {
  return [status](RawServer& s, int fd) {
    (void)RawServer::readRequest(fd);
    RawServer::sendAll(
        fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 100\r\n\r\n{\"wor");
    s.waitForPeerClose(fd);
  };
}

TEST_F(ClientTest, SlowBodyFailsRegistrationNotHeartbeat) {
  RawServer srv(slowBody(200));
  auto c = makeClient(srv.url(), 700ms);
  auto reg = c->Register({}, kRegister);
  ASSERT_FALSE(reg.has_value());
  EXPECT_TRUE(reg.error().message().starts_with("read answer body: ")) << reg.error().message();
  EXPECT_NE(reg.error().message().find("timed out"), std::string::npos) << reg.error().message();

  const auto start = std::chrono::steady_clock::now();
  auto hb = c->Heartbeat({}, "t", kBeat);
  EXPECT_TRUE(hb.has_value()) << hb.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms) << "the limit still ends the body";

  RawServer failing(slowBody(500));
  auto err = makeClient(failing.url(), 700ms)->Heartbeat({}, "t", kBeat);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "/v1/provider/heartbeat: 500 {\"wor");
}

// The rate rule of a streamed exchange counts bytes moved either way: a large
// request that the server takes in slowly but steadily, during which no byte
// of the answer can come, is not cut as too slow.
TEST_F(ClientTest, AStreamedRequestTakenInSlowlyIsNotTooSlow) {
  // Taken in at about 3 MB/s, the body takes some 3 s: longer than the
  // window, in which no answer byte comes. The kernels hold up to some 2.5 MB
  // of it on loopback, which the server drains after the client has sent its
  // last byte in under 1 s: well within the window.
  const std::string body(10 << 20, 'a');
  constexpr std::size_t kChunk = 64 << 10;  // taken in every 20 ms
  const HttpClient::StreamLimits limits{1 << 20, 64 << 10, 2s, 30s};
  std::atomic<std::size_t> taken{0};
  RawServer srv([&](RawServer& s, int fd) {
    char buf[kChunk];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, buf, 1, 0) != 1)
        return;
      head += buf[0];
    }
    while (taken.load() < body.size() && s.pause(20ms)) {
      const ssize_t n = ::recv(fd, buf, std::min(kChunk, body.size() - taken.load()), 0);
      if (n <= 0)
        return;
      taken += static_cast<std::size_t>(n);
    }
    RawServer::sendAll(fd, rawAnswer(200, "ok", "Connection: close\r\n"));
  });
  HttpClient http(kTestLimit);
  auto stream = http.postStreaming({}, srv.url() + "/v1/validator/attestation", body, "", limits);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->status(), 200);
  char answer[16];
  const auto n = (*stream)->read(answer, sizeof answer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(answer, *n), "ok");
  EXPECT_EQ(taken.load(), body.size());
}

// Reads a streamed answer to its end or its first error.
struct StreamRead {
  std::string Body;
  std::string Error;  // empty: read to the end
};
StreamRead readToEnd(HttpClient::BodyStream& stream, std::size_t limit = 64 << 20) {
  StreamRead out;
  char buf[8192];
  for (;;) {
    auto n = stream.read(buf, sizeof buf);
    if (!n) {
      out.Error = n.error().message();
      return out;
    }
    if (*n == 0 || out.Body.size() >= limit)
      return out;
    out.Body.append(buf, *n);
  }
}

// A streamed answer's gzip is inflated as it is read: one member or more, and
// bytes that are no gzip, are corrupt or end early are an error naming it.
TEST_F(ClientTest, AStreamedGzipAnswerIsInflatedAsItIsRead) {
  const std::string body = R"({"epoch": 7, "payouts": [)" + std::string(100'000, ' ') + "]}";
  const std::string zipped = gzipped(body);
  std::string corrupt = zipped;
  corrupt[zipped.size() - 6] ^= 0x55;  // in the trailer's check value
  const struct {
    const char* name;
    std::string coding, bytes;
    std::string body, error;  // what is read, then how it ends
  } rows[] = {
      {"identity", "identity", body, body, ""},
      {"gzip", "gzip", zipped, body, ""},
      {"two gzip members", "x-gzip", gzipped("{\"epoch\"") + gzipped(": 7}"), "{\"epoch\": 7}", ""},
      {"no gzip", "gzip", "{\"epoch\": 7}", "",
       "read answer body: the answer's gzip data is corrupt at or before compressed byte 2: "
       "incorrect header check"},
      {"corrupt", "gzip", corrupt, body,
       "read answer body: the answer's gzip data is corrupt at or before compressed byte " +
           std::to_string(zipped.size() - 4) + ": incorrect data check"},
      {"ends early", "gzip", zipped.substr(0, zipped.size() - 3), body,
       "read answer body: the answer's gzip data ends early, after " +
           std::to_string(zipped.size() - 3) + " compressed bytes"},
  };
  for (const auto& row : rows) {
    ScriptedServer srv([&](const std::string& req) {
      EXPECT_NE(req.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
      return rawAnswer(200, row.bytes, "Content-Encoding: " + row.coding + "\r\n");
    });
    HttpClient http(kTestLimit);
    auto stream = http.postStreaming({}, srv.url() + "/v1/validator/batch", "{}", "", {});
    ASSERT_TRUE(stream) << row.name << ": " << stream.error().message();
    const StreamRead got = readToEnd(**stream);
    EXPECT_EQ(got.Error, row.error) << row.name;
    EXPECT_EQ(got.Body, row.body) << row.name;
    EXPECT_EQ((*stream)->bytesRead(), got.Body.size()) << row.name;
  }
}

// A streamed identity body reads the same bytes, in order, whatever sizes the
// reads take turns at: smaller and larger than the network's pieces, one
// byte, and a read after one that left bytes waiting. A body cut short ends
// in an error after every byte that came.
TEST_F(ClientTest, AStreamedBodyReadsTheSameWhateverTheReadSizes) {
  std::string body(3 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::size_t cutAt = body.size() - 1000;
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // in turn, again and again
    bool cut;                        // the server closes 1,000 bytes early
  } rows[] = {
      {"8 KiB", {8192}, false},
      {"1 MiB", {1 << 20}, false},
      {"turns", {1, 300'000, 13, 65'536, 128 << 10, 7}, false},
      {"turns, cut short", {300'000, 1, 128 << 10}, true},
  };
  for (const auto& row : rows) {
    RawServer srv([&](RawServer&, int fd) {
      if (!RawServer::readRequest(fd))
        return;
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n";
      RawServer::sendAll(fd, head + (row.cut ? body.substr(0, cutAt) : body));
    });
    HttpClient http(kTestLimit);
    auto stream = http.postStreaming({}, srv.url() + "/v1/validator/batch", "{}", "", {});
    ASSERT_TRUE(stream) << row.name << ": " << stream.error().message();
    std::string got, error;
    std::vector<char> buf(1 << 20);
    for (std::size_t turn = 0;; ++turn) {
      auto n = (*stream)->read(buf.data(), row.sizes[turn % row.sizes.size()]);
      if (!n) {
        error = n.error().message();
        break;
      }
      if (*n == 0)
        break;
      ASSERT_LE(*n, row.sizes[turn % row.sizes.size()]) << row.name;
      got.append(buf.data(), *n);
      ASSERT_LE(got.size(), body.size()) << row.name;
    }
    const std::size_t want = row.cut ? cutAt : body.size();
    EXPECT_EQ(got.size(), want) << row.name;
    EXPECT_TRUE(got == body.substr(0, want)) << row.name << ": the bytes differ";
    EXPECT_EQ((*stream)->bytesRead(), got.size()) << row.name;
    if (row.cut)
      EXPECT_NE(error.find("read answer body"), std::string::npos) << row.name << ": " << error;
    else
      EXPECT_EQ(error, "") << row.name;
  }
}

// A streamed call keeps the final answer's value of each header it names,
// whatever the letter case, trimmed and cut; nothing of a header it did not
// name, nor of an interim answer's.
TEST_F(ClientTest, AStreamedCallKeepsTheAnswerHeadersItNames) {
  const std::string longValue(300, 'v');
  const struct {
    const char* name;
    std::string answer;  // the whole answer
    std::optional<std::string> note, other;
  } rows[] = {
      {"trimmed, any case", rawAnswer(200, "{}", "x-POOL-note: \t pool 7 \r\nX-Other: 1\r\n"),
       "pool 7", std::nullopt},
      {"absent", rawAnswer(200, "{}", "X-Pool-Notes: a longer name\r\n"), std::nullopt,
       std::nullopt},
      {"the last one", rawAnswer(204, "", "X-Pool-Note: a\r\nX-Pool-Note: b\r\n"), "b",
       std::nullopt},
      {"cut", rawAnswer(200, "{}", "X-Pool-Note: " + longValue + "\r\n"), longValue.substr(0, 256),
       std::nullopt},
      {"interim answer's only",
       "HTTP/1.1 100 Continue\r\nX-Pool-Note: early\r\n\r\n" + rawAnswer(200, "{}"), std::nullopt,
       std::nullopt},
      {"final answer's",
       "HTTP/1.1 100 Continue\r\nX-Pool-Note: early\r\n\r\n" +
           rawAnswer(200, "{}", "X-Pool-Note: late\r\n"),
       "late", std::nullopt},
  };
  for (const auto& row : rows) {
    ScriptedServer srv([&](const std::string&) { return row.answer; });
    HttpClient http(kTestLimit);
    auto stream = http.postStreaming({}, srv.url() + "/v1/validator/batch", "{}", "", {}, {},
                                     {"X-Pool-Note"});
    ASSERT_TRUE(stream) << row.name << ": " << stream.error().message();
    EXPECT_EQ((*stream)->header("X-Pool-Note"), row.note) << row.name;
    EXPECT_EQ((*stream)->header("x-pool-note"), row.note) << row.name;
    EXPECT_EQ((*stream)->header("X-Other"), row.other) << row.name << ": not asked for";
    EXPECT_TRUE(readToEnd(**stream).Error.empty()) << row.name;
  }
}

// The peak resident size of this process in KiB since resetPeak().
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  }
  return -1;
}
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// `size` zero bytes in the gzip format, made in pieces so that they are never
// all in memory.
std::string gzippedZeros(std::size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> zeros(1 << 20, 0), out(64 << 10);
  std::string zipped;
  for (std::size_t left = size;;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = deflate(&z, flush);
      zipped.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) {
      EXPECT_EQ(status, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&z);
  return zipped;
}

// A gzip bomb answered to a streamed call: 1 GiB inflated from 1 MiB on the
// wire, against a limit of 64 MiB. The read ends with the limit's error,
// having handed out no more than the limit, and what is held at a time is
// bounded by the reader's buffer, not by what a network read inflates to
// (libcurl's own decoding held some 50 MiB here at its peak; ours some 2 MiB).
TEST_F(ClientTest, AStreamedGzipBombEndsAtTheLimit) {
  const std::string bomb = gzippedZeros(std::size_t{1} << 30);
  ASSERT_LT(bomb.size(), 2u << 20);
  ScriptedServer srv(
      [&](const std::string&) { return rawAnswer(200, bomb, "Content-Encoding: gzip\r\n"); });
  HttpClient http(kTestLimit);
  HttpClient::StreamLimits limits;
  limits.MaxBytes = 64 << 20;
  resetPeak();
  const long before = peakKiB();
  auto stream = http.postStreaming({}, srv.url() + "/v1/validator/batch", "{}", "", limits);
  ASSERT_TRUE(stream) << stream.error().message();
  char buf[8192];
  std::uint64_t read = 0;
  bool zeros = true;
  std::string error;
  for (;;) {
    auto n = (*stream)->read(buf, sizeof buf);
    if (!n) {
      error = n.error().message();
      break;
    }
    if (*n == 0)
      break;
    read += *n;
    zeros = zeros && std::all_of(buf, buf + *n, [](char c) { return c == '\0'; });
  }
  const long peak = peakKiB();
  std::printf(
      "[ figures  ] gzip bomb of %zu bytes on the wire: %llu bytes read, peak resident "
      "size %ld KiB -> %ld KiB (%+ld KiB)\n",
      bomb.size(), static_cast<unsigned long long>(read), before, peak, peak - before);
  EXPECT_EQ(error, "read answer body: the body passes the limit of 67108864 bytes");
  EXPECT_LE(read, limits.MaxBytes);
  EXPECT_GT(read, limits.MaxBytes - sizeof buf) << "all up to the limit was handed out";
  EXPECT_TRUE(zeros);
  // The memory it took is shown above, not asserted: the bound itself is the
  // inflater's, which never writes past the room it is given
  // (gzip_inflate_test).
}

TEST_F(ClientTest, BodyCutShortUsesWhatArrived) {
  RawServer srv([](RawServer&, int fd) {
    (void)RawServer::readRequest(fd);
    RawServer::sendAll(fd, "HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\npartial");
  });
  auto r = makeClient(srv.url())->Heartbeat({}, "t", kBeat);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "/v1/provider/heartbeat: 500 partial");
}

TEST_F(ClientTest, StopEndsTheCallAtOnce) {
  RawServer srv([](RawServer& s, int fd) {
    (void)RawServer::readRequest(fd);
    s.waitForPeerClose(fd);
  });
  auto c = makeClient(srv.url(), 60s);
  std::stop_source stop;
  std::jthread raiser([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c->Heartbeat(stop.get_token(), "t", kBeat);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Post \"" + srv.url() + "/v1/provider/heartbeat\": context canceled");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(*r.error().cause(), canceledError());
  EXPECT_LT(took, 2s);

  // Raised before the call: nothing is sent.
  const int before = srv.connections();
  auto again = c->Register(stop.get_token(), kRegister);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().ends_with(": context canceled"));
  EXPECT_EQ(srv.connections(), before);
}

TEST_F(ClientTest, StopWhileTheBodyArrives) {
  RawServer srv(slowBody(200));
  auto c = makeClient(srv.url(), 60s);
  for (bool registration : {true, false}) {
    std::stop_source stop;
    std::jthread raiser([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    if (registration) {
      auto r = c->Register(stop.get_token(), kRegister);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "read answer body: context canceled");
    } else {
      auto r = c->Heartbeat(stop.get_token(), "t", kBeat);
      EXPECT_TRUE(r.has_value()) << "status 200 came; the body does not matter";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A proxy that records each request and answers it itself.
TEST_F(ClientTest, ProxyFromTheEnvironment) {
  ScriptedServer proxy([](const std::string& req) {
    return req.starts_with("CONNECT ") ? rawAnswer(403, "no tunnels") : rawAnswer(200, "{}");
  });
  {
    ScopedEnv env("HTTP_PROXY", proxy.url());
    auto r = makeClient("http://dispatcher.invalid")->Heartbeat({}, "tok", kBeat);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(
        reqs[0].starts_with("POST http://dispatcher.invalid/v1/provider/heartbeat HTTP/1.1\r\n"))
        << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
  }
  {
    // NO_PROXY sends it direct, where the name does not resolve.
    ScopedEnv env("HTTP_PROXY", proxy.url());
    ScopedEnv bypass("NO_PROXY", "example.com,dispatcher.invalid");
    auto r = makeClient("http://dispatcher.invalid")->Heartbeat({}, "tok", kBeat);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("Post \"http://dispatcher.invalid/"));
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  {
    // A loopback destination is never proxied.
    ScriptedServer direct([](const std::string&) { return rawAnswer(200, ""); });
    ScopedEnv env("HTTP_PROXY", proxy.url());
    ASSERT_TRUE(makeClient(direct.url())->Heartbeat({}, "t", kBeat).has_value());
    EXPECT_EQ(direct.requests().size(), 1u);
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  {
    // HTTPS goes through HTTPS_PROXY as a tunnel, which this proxy refuses.
    ScopedEnv env("HTTPS_PROXY", proxy.url());
    auto r = makeClient("https://dispatcher.invalid")->Heartbeat({}, "tok", kBeat);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("Post \"https://dispatcher.invalid/"));
    const auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[1].starts_with("CONNECT dispatcher.invalid:443 HTTP/1.1\r\n")) << reqs[1];
    EXPECT_EQ(reqs[1].find("Bearer"), std::string::npos) << "the token stays inside the tunnel";
  }
}

TEST_F(ClientTest, CallsFromSeveralThreadsAreSerialised) {
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  HttpServer srv;
  srv.Server.Post("/v1/provider/heartbeat", [&](const httplib::Request&, httplib::Response&) {
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(20ms);
    --inFlight;
  });
  srv.start();
  auto c = makeClient(srv.url());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i)
          EXPECT_TRUE(c->Heartbeat({}, "t", kBeat).has_value());
      });
    }
  }
  EXPECT_EQ(maxInFlight.load(), 1);
}

}  // namespace
}  // namespace zorvik::test
