// The real zorvik-dispatcher over HTTP on loopback: its command line, start
// and stop, the node's own client against it, and every refusal.
#include <signal.h>

#include <httplib.h>

#include <algorithm>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatcher/client.h"
#include "system/dispatcher_process.h"
#include "tools/dispatcher/service.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Passes exactly `args`, without the --listen that startDispatcher adds, and waits for the child
// to end by itself. It therefore fits only command lines that make the dispatcher exit: one that
// starts serving would run into kHangTimeout.
ToolRun runToEnd(std::vector<std::string> args) {
  auto p = Process::start(dispatcherSpawnOptions(std::move(args)));
  EXPECT_TRUE(p) << p.error().message();
  // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that returns a
  // value, so the failed start has to be caught here before *p is used.
  if (!p)
    return {};
  auto status = (*p)->wait(kHangTimeout);
  EXPECT_TRUE(status) << status.error().message();
  // The output is read after the wait, so on success it is the text of a process that has ended.
  // If the wait failed, the test is already marked as failed and ExitStatus{} only fills the
  // field.
  return {status ? *status : ExitStatus{}, (*p)->stdoutText(), (*p)->stderrText()};
}

// Stops a dispatcher with `sig` and returns how it ended.
ToolRun stop(RunningDispatcher& d, int sig = SIGTERM) {
  // A signal that could not be sent is reported here, since otherwise the only sign of it would be
  // the wait below reaching its limit.
  EXPECT_TRUE(d.Process->sendSignal(sig));
  auto status = d.Process->wait(kHangTimeout);
  EXPECT_TRUE(status) << status.error().message();
  // The dispatcher object stays usable for its URL, Port and captured output, but requests to it
  // get no answer once the process has ended.
  return {status ? *status : ExitStatus{}, d.Process->stdoutText(), d.Process->stderrText()};
}

// The version, system and architecture are spelled out again in the listing and log checks of
// RegistrationHeartbeatAndListing, so a change here must be made there too. The GPU list is left
// unset, which is why that listing shows "gpus":null.
dispatcher::RegisterReq registration(const std::string& id) {
  dispatcher::RegisterReq r;
  r.ProviderID = id;
  r.DaemonVersion = "validator-0.1.0";
  r.OS = "linux";
  r.Arch = "amd64";
  return r;
}

// Uses the same encoder type as the node's records, so a raw request differs from a real one only
// where a test wants it to. With an empty id the record is otherwise complete, and a refusal can
// only be about the id.
std::string registerBody(const std::string& id) {
  return *dispatcher::encode(registration(id));
}

// The heartbeat counterpart of registerBody. The id in the body is independent of the token in the
// header, which lets a test send one provider's token with another provider's id.
std::string heartbeatBody(const std::string& id, std::int64_t uptime) {
  dispatcher::HeartbeatReq b;
  b.ProviderID = id;
  b.UptimeSec = uptime;
  return *dispatcher::encode(b);
}

// Registers `id` with a raw request and returns the issued token.
std::string registerRaw(const RunningDispatcher& d, const std::string& id) {
  // No Authorization header is sent: registering is the step that issues the token which
  // heartbeats then need.
  const Answer a = d.request("POST", "/v1/provider/register", registerBody(id));
  EXPECT_EQ(a.Status, 200) << a.Body;
  dispatcher::RegisterResp resp;
  // A body that does not decode marks the test as failed but still returns whatever token `resp`
  // holds, so a caller that indexes into the token must check its length first.
  EXPECT_TRUE(dispatcher::decode(a.Body, resp)) << a.Body;
  return resp.WorkerToken;
}

// Pins which stream and exit status each outcome uses: asked-for help goes to standard output with
// status 0, while a wrong option leaves standard output empty, explains itself on standard error
// and ends with status 2.
TEST(DispatcherCommandLine, HelpAndWrongOptions) {
  const ToolRun help = runToEnd({"--help"});
  EXPECT_EQ(help.Status, ExitStatus::exitedWith(0));
  EXPECT_TRUE(help.Out.starts_with("Usage: zorvik-dispatcher [--listen HOST:PORT]")) << help.Out;
  EXPECT_EQ(help.Err, "");

  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // An unknown option is named with one dash in the message even when it was given with two,
  // whereas a bad value is reported under the two-dash name.
  const Case cases[] = {
      {{"--bogus"}, "zorvik-dispatcher: flag provided but not defined: -bogus"},
      {{"--heartbeat-sec", "0"},
       "zorvik-dispatcher: --heartbeat-sec must be a whole number of seconds from 1 to 86400, "
       "got \"0\""},
      {{"--listen", "nowhere"},
       "zorvik-dispatcher: --listen wants HOST:PORT (for example 127.0.0.1:8787), got "
       "\"nowhere\""},
  };
  for (const Case& c : cases) {
    const ToolRun o = runToEnd(c.args);
    EXPECT_EQ(o.Status, ExitStatus::exitedWith(2)) << c.firstLine;
    EXPECT_EQ(o.Out, "") << c.firstLine;
    // Compares up to the first line end only. Without any line end, find returns npos and substr
    // takes the whole text, and the next check then fails because it wants the usage text on a
    // line after the first.
    EXPECT_EQ(o.Err.substr(0, o.Err.find('\n')), c.firstLine);
    EXPECT_NE(o.Err.find("\nUsage: zorvik-dispatcher"), std::string::npos) << o.Err;
  }
}

// A stop request right after the "listening" line must not be lost or kill
// the process: the signals are taken by a watcher thread from the start.
TEST(DispatcherLifecycle, ListensPrintsItsURLAndStopsCleanlyOnEitherSignal) {
  // Each signal needs a process of its own, since a stop ends the one it is sent to.
  for (const int sig : {SIGINT, SIGTERM}) {
    auto d = startDispatcher({});
    ASSERT_TRUE(d) << d.error().message();
    const ToolRun o = stop(*d, sig);
    EXPECT_EQ(o.Status, ExitStatus::exitedWith(0)) << o.Err;
    // An exact comparison: the address line is all that may appear on standard output. Everything
    // else belongs to the log on standard error.
    EXPECT_EQ(o.Out, "listening on " + d->URL + "\n");
    const auto messages = logMessages(o.Err);
    ASSERT_FALSE(messages.empty());
    // No --heartbeat-sec was given, so the 60s here is the default period.
    EXPECT_EQ(messages.front(),
              "zorvik-dispatcher listening on " + d->URL + ", heartbeat period 60s");
    // Being the last message shows that the process ended through its own shutdown path and logged
    // nothing after it.
    EXPECT_EQ(messages.back(), "shutdown");
  }
}

// If two processes shared the port, connections could reach either of them, and a node could
// present a token to a process that never issued it. The second start must fail instead.
TEST(DispatcherLifecycle, AnAddressInUseIsAnErrorNotAShare) {
  auto first = startDispatcher({});
  ASSERT_TRUE(first) << first.error().message();
  // The first dispatcher was started on port 0, so the port to collide with is known only from the
  // line it printed, which startDispatcher has parsed into Port.
  const ToolRun second = runToEnd({"--listen", "127.0.0.1:" + std::to_string(first->Port)});
  // Status 1 separates a failure to listen from a wrong command line, which ends with status 2.
  EXPECT_EQ(second.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(second.Out, "");
  // Comparing the whole vector also proves that no "listening" message came before the error.
  EXPECT_EQ(logMessages(second.Err),
            std::vector<std::string>{"cannot listen on " + first->URL +
                                     ": the address is in use or not available here; pick "
                                     "another with --listen HOST:PORT (port 0 picks a free one)"});
  // And the first one still answers alone.
  EXPECT_EQ(first->get("/v1/providers").Status, 200);
  EXPECT_EQ(stop(*first).Status, ExitStatus::exitedWith(0));
}

// The node's own client against the dispatcher: both sides read and write
// the same wire form.
TEST(DispatcherWithNodeClient, RegistrationHeartbeatAndListing) {
  // 7 differs from the default of 60, so finding it in the registration answer and in the listing
  // proves that the option reached both.
  auto d = startDispatcher({"--heartbeat-sec", "7"});
  ASSERT_TRUE(d) << d.error().message();
  auto client = dispatcher::Client::newWithTimeLimitForTest(d->URL, "node-1", 10s);
  // Nobody requests a stop on this source, so a client call ends with its answer or at the 10 s
  // limit given above.
  std::stop_source never;

  auto reg = client->Register(never.get_token(), registration("node-1"));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(reg->OK);
  EXPECT_EQ(reg->HeartbeatSec, 7);
  EXPECT_EQ(reg->AssignedModels, std::vector<std::string>{});
  // Fatal because the heartbeat and the log search below both depend on the token. The pattern
  // accepts lowercase digits only, 64 of them, which is 32 bytes in hexadecimal.
  ASSERT_TRUE(std::regex_match(reg->WorkerToken, std::regex("[0-9a-f]{64}"))) << reg->WorkerToken;

  dispatcher::HeartbeatReq beat;
  beat.ProviderID = "node-1";
  beat.UptimeSec = 14;
  // Sends the token just issued together with the same provider id. Both must match for the
  // heartbeat to be accepted.
  auto ok = client->Heartbeat(never.get_token(), reg->WorkerToken, beat);
  EXPECT_TRUE(ok) << ok.error().message();

  const Answer list = d->get("/v1/providers");
  ASSERT_EQ(list.Status, 200);
  const json all = json::parse(list.Body);
  EXPECT_EQ(all["heartbeat_sec"], 7);
  // Fatal, since the next line takes element 0.
  ASSERT_EQ(all["providers"].size(), 1u) << list.Body;
  const json& p = all["providers"][0];
  // nlohmann's object sorts its keys; the order on the wire is checked below.
  EXPECT_EQ(p["provider_id"], "node-1");
  // GPUs that were never stated are listed as null, not as an empty array.
  EXPECT_TRUE(p["gpus"].is_null());
  EXPECT_EQ(p["daemon_version"], "validator-0.1.0");
  EXPECT_EQ(p["os"], "linux");
  EXPECT_EQ(p["arch"], "amd64");
  EXPECT_EQ(p["uptime_sec"], 14);
  // Registering does not count as a heartbeat, so the single beat above gives 1.
  EXPECT_EQ(p["heartbeats"], 1);
  EXPECT_EQ(p["online"], true);
  // The time is in UTC with whole seconds. regex_match covers the entire string, so a fraction or
  // an offset would fail.
  EXPECT_TRUE(std::regex_match(p["registered_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
  // The pattern is anchored at both ends, so an added, missing or moved field fails. Only the two
  // times vary between runs, and they are matched as any quoted text.
  EXPECT_TRUE(std::regex_search(
      list.Body, std::regex(R"(^\{"heartbeat_sec":7,"providers":\[\{"provider_id":"node-1",)"
                            R"("gpus":null,"daemon_version":"validator-0.1.0","os":"linux",)"
                            R"("arch":"amd64","registered_at":"[^"]+","last_seen":"[^"]+",)"
                            R"("uptime_sec":14,"heartbeats":1,"online":true\}\]\}$)")))
      << list.Body;

  // A stale token: exactly the error text that the node logs after "heartbeat: ".
  auto stale = client->Heartbeat(never.get_token(), std::string(64, '0'), beat);
  ASSERT_FALSE(stale);
  // The client's message consists of the path, the status and the unparsed body, so a change to
  // the server's wording or JSON spacing also changes what the node logs.
  EXPECT_EQ(stale.error().message(),
            R"(/v1/provider/heartbeat: 401 {"error":"unknown worker token: register again"})");

  // The log is read only after the process has ended, so the search for the token below covers the
  // shutdown messages too.
  const ToolRun o = stop(*d);
  EXPECT_EQ(o.Status, ExitStatus::exitedWith(0));
  const auto messages = logMessages(o.Err);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      R"(registered provider "node-1" (daemon "validator-0.1.0", os "linux", )"
                      R"(arch "amd64"))"),
            messages.end())
      << o.Err;
  // The token is never logged.
  EXPECT_EQ(o.Err.find(reg->WorkerToken), std::string::npos) << o.Err;
}

// Gives each test its own dispatcher with two registered providers, "a" and "b", so that a valid
// token can be tried against the wrong provider and nothing a test registers is seen by the next.
class DispatcherRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = startDispatcher({});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // running dispatcher.
    ASSERT_TRUE(d) << d.error().message();
    d_ = std::move(*d);
    tokenA_ = registerRaw(d_, "a");
    tokenB_ = registerRaw(d_, "b");
    // The tests change digit 63 and cut the token at 32, so a shorter token would be indexed past
    // its end.
    ASSERT_EQ(tokenA_.size(), 64u);
  }

  RunningDispatcher d_;
  std::string tokenA_;
  std::string tokenB_;
};

// Sends every row to the same dispatcher in turn and then checks that its table is as SetUp left
// it. A new row must therefore be a request that gets refused, or the counts after the loop no
// longer hold.
TEST_F(DispatcherRefusals, EachWrongRequestGetsItsStatusAndAJSONError) {
  // The digit always changes and stays lowercase hexadecimal: 'f' becomes '0' and anything else
  // becomes 'f'. The token keeps its form, so it can only be refused for its value.
  auto flip = [](std::string t, std::size_t i) {
    t[i] = t[i] == 'f' ? '0' : 'f';
    return t;
  };
  const std::string bearerA = "Authorization: Bearer " + tokenA_;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string error;  // the whole "error" text, or its start when it ends in "…"
  };
  // Several rows fix the order of the checks. A heartbeat with a bad body but no credential is
  // 401, so the credential comes first; with a good token the same body is 400. An id that does
  // not exist gets the same 403 as another provider's id, so the answer does not tell which ids
  // are registered. The 65537 spaces are one byte over the limit and must be refused for size, not
  // as an empty body.
  const std::vector<Case> cases = {
      {"register: not JSON",
       "POST",
       "/v1/provider/register",
       "hello",
       {},
       400,
       "not a registration record: json: …"},
      {"register: empty body",
       "POST",
       "/v1/provider/register",
       "",
       {},
       400,
       "not a registration record: json: no value to read: the body is empty or only white "
       "space"},
      {"register: array",
       "POST",
       "/v1/provider/register",
       "[]",
       {},
       400,
       "not a registration record: json: RegisterReq must be a JSON object or null, got array"},
      {"register: id of the wrong type",
       "POST",
       "/v1/provider/register",
       R"({"provider_id":5})",
       {},
       400,
       "not a registration record: json: value of \"RegisterReq.provider_id\" must be a string, "
       "got number 5"},
      {"register: empty id",
       "POST",
       "/v1/provider/register",
       registerBody(""),
       {},
       400,
       "provider_id is required"},
      {"register: null",
       "POST",
       "/v1/provider/register",
       "null",
       {},
       400,
       "provider_id is required"},
      {"heartbeat: no credential",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("a", 1),
       {},
       401,
       "missing worker token: …"},
      {"heartbeat: no credential and a bad body",
       "POST",
       "/v1/provider/heartbeat",
       "hello",
       {},
       401,
       "missing worker token: …"},
      {"heartbeat: other scheme",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("a", 1),
       {"Authorization: Basic " + tokenA_},
       401,
       "missing worker token: …"},
      {"heartbeat: last digit wrong",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("a", 1),
       {"Authorization: Bearer " + flip(tokenA_, 63)},
       401,
       "unknown worker token: register again"},
      {"heartbeat: first digit wrong",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("a", 1),
       {"Authorization: Bearer " + flip(tokenA_, 0)},
       401,
       "unknown worker token: register again"},
      {"heartbeat: token prefix",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("a", 1),
       {"Authorization: Bearer " + tokenA_.substr(0, 32)},
       401,
       "unknown worker token: register again"},
      {"heartbeat: token with more",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("a", 1),
       {bearerA + "0"},
       401,
       "unknown worker token: register again"},
      {"heartbeat: bad body",
       "POST",
       "/v1/provider/heartbeat",
       "hello",
       {bearerA},
       400,
       "not a heartbeat record: json: …"},
      {"heartbeat: uptime as text",
       "POST",
       "/v1/provider/heartbeat",
       R"({"provider_id":"a","uptime_sec":"5"})",
       {bearerA},
       400,
       "not a heartbeat record: json: value of \"HeartbeatReq.uptime_sec\" must be a whole "
       "number in the signed 64-bit range, got string"},
      {"heartbeat: no id",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("", 1),
       {bearerA},
       400,
       "provider_id is required"},
      {"heartbeat: another provider's token",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("b", 1),
       {bearerA},
       403,
       "the worker token belongs to another provider"},
      {"heartbeat: a provider that does not exist",
       "POST",
       "/v1/provider/heartbeat",
       heartbeatBody("zz", 1),
       {bearerA},
       403,
       "the worker token belongs to another provider"},
      {"GET on register",
       "GET",
       "/v1/provider/register",
       "",
       {},
       405,
       "method not allowed: use POST"},
      {"PUT on heartbeat",
       "PUT",
       "/v1/provider/heartbeat",
       heartbeatBody("a", 1),
       {bearerA},
       405,
       "method not allowed: use POST"},
      {"POST on the list",
       "POST",
       "/v1/providers",
       "{}",
       {},
       405,
       "method not allowed: use GET, HEAD"},
      {"DELETE on the list",
       "DELETE",
       "/v1/providers",
       "",
       {},
       405,
       "method not allowed: use GET, HEAD"},
      {"unknown path", "GET", "/v1/provider", "", {}, 404, "not found: …"},
      {"unknown POST path",
       "POST",
       "/v1/provider/register/",
       registerBody("c"),
       {},
       404,
       "not found: …"},
      {"register: body over 64 KiB",
       "POST",
       "/v1/provider/register",
       std::string(64 * 1024 + 1, ' '),
       {},
       413,
       "request body too large: at most 65536 bytes"},
      {"heartbeat: body over 64 KiB",
       "POST",
       "/v1/provider/heartbeat",
       std::string(1024 * 1024, 'x'),
       {bearerA},
       413,
       "request body too large: at most 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = d_.request(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.Status, c.status) << a.Body;
    json body;
    // `body` is declared outside the macro so that it outlives the statement. json::parse throws
    // on text that is not JSON, and this turns that into a failure that shows the body.
    ASSERT_NO_THROW(body = json::parse(a.Body)) << a.Body;
    // The order matters: indexing a JSON array with a string key throws, so is_object must come
    // first.
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << a.Body;
    const std::string error = body["error"];
    if (c.error.ends_with("…")) {
      // The mark takes three bytes in UTF-8, so its length is measured and not taken as 1. "not
      // found: …" leaves the start "not found: ".
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(error.starts_with(start)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // HTTP requires a 401 to name the scheme that is wanted, and this holds for a missing token as
    // well as an unknown one.
    if (c.status == 401) {
      EXPECT_EQ(a.WWWAuthenticate, "Bearer realm=\"zorvik-dispatcher\"");
    }
    if (c.status == 405) {
      // Takes the expected header from the row's own text: in "method not allowed: use GET, HEAD"
      // the part after "use " is "GET, HEAD". The message and the header thus cannot drift apart.
      EXPECT_EQ(a.Allow, c.error.substr(c.error.find("use ") + 4));
    }
  }

  // Nothing refused changed the table: both providers, no heartbeat.
  const json all = json::parse(d_.get("/v1/providers").Body);
  // Still two: the row that registers "c" goes to a path with a slash at the end, which is not an
  // endpoint.
  ASSERT_EQ(all["providers"].size(), 2u);
  for (const json& p : all["providers"])
    EXPECT_EQ(p["heartbeats"], 0) << p;
  // The correct credential still works after all of that.
  EXPECT_EQ(d_.request("POST", "/v1/provider/heartbeat", heartbeatBody("a", 3), {bearerA}).Status,
            200);

  const ToolRun o = stop(d_);
  EXPECT_EQ(o.Status, ExitStatus::exitedWith(0));
  // One log line per request, none with a token in it.
  EXPECT_EQ(o.Err.find(tokenA_.substr(0, 16)), std::string::npos) << o.Err;
  // Searching for the first 16 digits also catches a token that was logged in shortened form.
  EXPECT_EQ(o.Err.find(tokenB_.substr(0, 16)), std::string::npos) << o.Err;
  // Method, path, status, peer address and a duration with one decimal. Messages about listening,
  // registering and shutdown do not have this form and are not counted.
  const std::regex requestLine(R"((GET|POST|PUT|DELETE) /\S* \d{3} 127\.0\.0\.1:\d+ \d+\.\dms)");
  int requestLines = 0;
  for (const std::string& m : logMessages(o.Err)) {
    if (std::regex_match(m, requestLine))
      ++requestLines;
  }
  // 2 registrations, the table, the list and the last heartbeat.
  EXPECT_EQ(requestLines, static_cast<int>(cases.size()) + 4) << o.Err;
}

// Every endpoint of the table is routed; every other method on it is 405
// with the one it takes, and a path not in it is 404 naming them all.
TEST_F(DispatcherRefusals, TheEndpointTableRoutesAndRefuses) {
  // The table is the one compiled into this test, compared with what the running process does, so
  // an endpoint added to it is covered here without a new case.
  for (const localdispatcher::Endpoint& e : localdispatcher::endpoints()) {
    const std::string path(e.Path);
    SCOPED_TRACE(path);
    const bool get = e.Method == "GET";
    // No token is sent and "{}" need not be a valid record, so the request may well be refused.
    // Only 404 and 405 are excluded, because they would mean that it was not routed.
    const Answer served = d_.request(std::string(e.Method), path, get ? "" : "{}");
    EXPECT_NE(served.Status, 404) << served.Body;
    EXPECT_NE(served.Status, 405) << served.Body;
    // HEAD is left out of the list because a GET endpoint accepts it too, as its Allow header
    // says.
    for (const char* other : {"GET", "POST", "PUT", "DELETE"}) {
      if (other == e.Method)
        continue;
      const Answer a = d_.request(other, path, std::string(other) == "GET" ? "" : "{}");
      EXPECT_EQ(a.Status, 405) << other;
      EXPECT_EQ(a.Allow, get ? "GET, HEAD" : "POST") << other;
    }
    // A known path with something after it must not be served as if it were a prefix.
    const Answer missing = d_.request(std::string(e.Method), path + "/more", get ? "" : "{}");
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(json::parse(missing.Body)["error"], localdispatcher::notFoundText());
  }
}

// A body of exactly 64 KiB is still read; a chunked body that grows past it
// is refused like one with a stated length.
TEST_F(DispatcherRefusals, BodySizeLimitHoldsAtItsEdgeAndForChunkedBodies) {
  // White space after a JSON value is still valid JSON, so the padding brings the body to the
  // limit without changing the record.
  std::string exact = registerBody("edge");
  exact.append(64 * 1024 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(d_.request("POST", "/v1/provider/register", exact).Status, 200);

  // RunningDispatcher::request sends a complete body with its length, so the chunked case needs a
  // client of its own.
  httplib::Client cli("127.0.0.1", d_.Port);
  cli.set_read_timeout(std::chrono::seconds(10));
  const std::string chunk(16 * 1024, ' ');
  // Without a stated length httplib sends the provider's output in chunks. Eight chunks of 16 KiB
  // make 128 KiB: the fourth reaches the limit of 65536 bytes exactly and the fifth passes it.
  auto res = cli.Post(
      "/v1/provider/register",
      [&chunk, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
        // `sent` counts the calls: 0 to 7 write a chunk, and the ninth call ends the body.
        if (sent++ < 8) {
          sink.write(chunk.data(), chunk.size());
        } else {
          sink.done();
        }
        // Returning false would make httplib cancel the request, and `res` would then hold an
        // error and no status.
        return true;
      },
      "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413) << res->body;
}

}  // namespace
}  // namespace zorvik::test
