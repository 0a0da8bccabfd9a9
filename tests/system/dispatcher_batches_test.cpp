// The real zorvik-dispatcher handing out batch files and checking the
// attestations that come back, driven over HTTP on loopback as a node would.
#include <signal.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "dispatcher/messages.h"
#include "support/daemon.h"
#include "support/test_env.h"
#include "system/dispatcher_process.h"
#include "workload/validator.h"

namespace zorvik::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using Key = std::array<std::uint8_t, 64>;

// The files here serve both as input, copied into a scratch directory with put(), and as the
// expected values of the checks. No test writes into this directory.
const fs::path kVectors = ZORVIK_TESTDATA_DIR;

// A one-line file of the test vectors, without its line end.
std::string vectorLine(const std::string& name) {
  return fileLine(kVectors / name);
}

// test.key holds the 64 raw bytes of a libsodium signing key. A file of another size fails the
// test through EXPECT, as ASSERT cannot be used in a function that returns a value. The copy is
// therefore bounded by the shorter of the two sizes, and bytes it does not reach stay zero.
Key testKey() {
  const std::string bytes = fileText(kVectors / "test.key");
  Key key{};
  EXPECT_EQ(bytes.size(), key.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

// The separate public key that crypto_sign_keypair writes is dropped, because publicHex() reads it
// back out of the secret key.
Key freshKeyArray() {
  Key key{};
  std::array<std::uint8_t, 32> pk{};
  EXPECT_EQ(crypto_sign_keypair(pk.data(), key.data()), 0);
  return key;
}

// libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the 32-byte public key,
// so the second half is all that is needed here.
std::string publicHex(const Key& key) {
  return toHex(std::span<const std::uint8_t>(key.data() + 32, 32));
}

// The signature is passed in and not computed from `key`, so that a test can pair a key with a
// signature that does not belong to it. An attestation carries either "signature", as here, or
// "error", as in refusalBody().
std::string signedBody(const std::string& provider, std::int64_t epoch, const std::string& root,
                       const Key& key, const std::string& signature) {
  return json{{"provider_id", provider},
              {"epoch", epoch},
              {"root", root},
              {"public_key", publicHex(key)},
              {"signature", signature}}
      .dump();
}

// A refusal is not signed; `key` only supplies the public key. That key still matters, as the
// dispatcher compares it with the first one the provider used.
std::string refusalBody(const std::string& provider, std::int64_t epoch, const std::string& root,
                        const Key& key, const std::string& error) {
  return json{{"provider_id", provider},
              {"epoch", epoch},
              {"root", root},
              {"public_key", publicHex(key)},
              {"error", error}}
      .dump();
}

// A dispatcher with a batches directory and registered providers, driven as
// nodes drive it.
class DispatcherWithBatches : public ::testing::Test {
 protected:
  // sodium_init() gives 0 the first time and 1 when the library is already initialised, which
  // happens from the second test on in one process; only a negative result is a failure.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(tree_.ready());
    batches_ = tree_.Root + "/batches";
    fs::create_directory(batches_);
  }

  // The name given in `as` decides the place of the batch in the handing-out order. copy_file
  // throws if the target exists, so a name can be used once per test.
  void put(const std::string& vector, const std::string& as) const {
    fs::copy_file(kVectors / vector, fs::path(batches_) / as);
  }

  // ASSERT_TRUE leaves only this function, not the test that called it. Batch files put in place
  // before this call are read and logged without a request having to ask for them.
  void start(std::vector<std::string> args) {
    auto d = startDispatcher(std::move(args));
    ASSERT_TRUE(d) << d.error().message();
    d_ = std::move(*d);
  }

  // Needs a running dispatcher, and must come before fetch() and attest() for the same id: both
  // look the token up with at(), which throws for an id that is not in tokens_.
  std::string registerNode(const std::string& id) {
    dispatcher::RegisterReq r;
    r.ProviderID = id;
    const Answer a = d_.request("POST", "/v1/provider/register", *dispatcher::encode(r));
    EXPECT_EQ(a.Status, 200) << a.Body;
    dispatcher::RegisterResp resp;
    EXPECT_TRUE(dispatcher::decode(a.Body, resp)) << a.Body;
    tokens_[id] = resp.WorkerToken;
    return resp.WorkerToken;
  }

  Answer fetch(const std::string& id) const {
    return d_.request("POST", "/v1/validator/batch", json{{"provider_id", id}}.dump(),
                      {"Authorization: Bearer " + tokens_.at(id)});
  }

  // `id` only picks the token. The body is sent as given, so a test can send one that is
  // malformed.
  Answer attest(const std::string& id, const std::string& body) const {
    return d_.request("POST", "/v1/validator/attestation", body,
                      {"Authorization: Bearer " + tokens_.at(id)});
  }

  // Signs the vector's root with `key` as provider `id` and attests it.
  Answer attestSigned(const std::string& id, const std::string& vector, const Key& key) const {
    // Epoch and root are read from the vector file and not from a fetched batch, so this also
    // works against a dispatcher started without a batches directory. Only the root goes into the
    // signature, not the epoch.
    const json batch = json::parse(fileText(kVectors / (vector + ".json")));
    const std::string root = batch["root"];
    return attest(id, signedBody(id, batch["epoch"], root, key, workload::signRoot(root, key)));
  }

  // An answer other than 200 fails the test and gives an empty object, so that an error body is
  // not parsed as a listing.
  json listing() const {
    const Answer a = d_.get("/v1/batches");
    EXPECT_EQ(a.Status, 200) << a.Body;
    return a.Status == 200 ? json::parse(a.Body) : json::object();
  }

  // Stops the dispatcher and gives its log messages.
  std::vector<std::string> stopAndLog() {
    // The log is read only after the process has ended, so that it is complete. No request can be
    // made after this until d_ holds a new dispatcher. The wait is bounded by kHangTimeout, and
    // the exit status itself is not checked.
    EXPECT_TRUE(d_.Process->sendSignal(SIGTERM));
    auto status = d_.Process->wait(kHangTimeout);
    EXPECT_TRUE(status) << status.error().message();
    return logMessages(d_.Process->stderrText());
  }

  // Declared before d_ and so destroyed after it: the dispatcher's handle goes first, then the
  // directory it works in.
  ScratchTree tree_{"zorvik-batches"};
  std::string batches_;
  RunningDispatcher d_;
  // The plain tokens by provider id. Besides authorising requests, they are what the tests search
  // the log and the database file for.
  std::map<std::string, std::string> tokens_;
};

// Without --batches nothing is ever pending, but the credential still counts.
TEST_F(DispatcherWithBatches, WithoutADirectoryEveryFetchIs204) {
  start({});
  registerNode("n1");
  registerNode("n2");
  const Answer none = fetch("n1");
  EXPECT_EQ(none.Status, 204) << none.Body;
  EXPECT_EQ(none.Body, "");
  EXPECT_EQ(fetch("n1").Status, 204);

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  // The cases tell three refusals apart: 401 when the token is missing or unknown, 403 when it is
  // known but belongs to another provider than the body names, and 400 when the token is good but
  // the body is not. The last two send n1's own token, so that the body alone is at fault.
  const std::vector<Case> refused = {
      {"no token", {}, R"({"provider_id":"n1"})", 401},
      {"unknown token",
       {"Authorization: Bearer " + std::string(64, '0')},
       R"({"provider_id":"n1"})",
       401},
      {"another provider's token",
       {"Authorization: Bearer " + tokens_["n2"]},
       R"({"provider_id":"n1"})",
       403},
      {"no provider", {"Authorization: Bearer " + tokens_["n1"]}, R"({})", 400},
      {"not JSON", {"Authorization: Bearer " + tokens_["n1"]}, "hello", 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer a = d_.request("POST", "/v1/validator/batch", c.body, c.headers);
    EXPECT_EQ(a.Status, c.status) << a.Body;
    EXPECT_TRUE(json::parse(a.Body)["error"].is_string()) << a.Body;
  }
  EXPECT_EQ(d_.request("GET", "/v1/validator/batch").Status, 405);
  EXPECT_EQ(listing(), json::parse(R"({"batches":[]})"));
}

// Each node gets the first file in name order that it has not attested,
// byte for byte; what one node attests does not move another on.
TEST_F(DispatcherWithBatches, EachNodeGetsTheOldestBatchItHasNotAttested) {
  // The files are copied out of name order, and b.json has epoch 9 while a.json has 42. Getting
  // a.json first therefore shows that neither the order of copying nor the epoch decides.
  put("09-root-mismatch.json", "b.json");
  put("01-worked-example.json", "a.json");
  put("08-file-layout.json", "c.json");
  put("01-worked-example.root", "d.root");  // not a batch file: never handed out
  start({"--batches", batches_});
  registerNode("n1");
  registerNode("n2");
  const Key key = testKey();

  Answer a = fetch("n1");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Body, fileText(kVectors / "01-worked-example.json"));
  // Fetching again without attesting gives the same batch.
  EXPECT_EQ(fetch("n1").Body, a.Body);
  ASSERT_EQ(attestSigned("n1", "01-worked-example", key).Status, 200);

  a = fetch("n1");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, fileText(kVectors / "09-root-mismatch.json"));
  // The other node has attested nothing yet: it starts at the first file.
  EXPECT_EQ(fetch("n2").Body, fileText(kVectors / "01-worked-example.json"));

  // A refusal counts as an attestation too and moves n1 on. It names b.json by that batch's own
  // epoch and root, 62 zeros and "ff", which is the root expected in the log line further down.
  ASSERT_EQ(attest("n1", refusalBody("n1", 9, std::string(62, '0') + "ff", key,
                                     vectorLine("09-root-mismatch.verify")))
                .Status,
            200);
  // c.json has epoch 42, like the a.json that n1 has already attested, but another root. That it
  // is still handed out shows that an attested epoch alone does not mark a batch as done.
  a = fetch("n1");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, fileText(kVectors / "08-file-layout.json"));
  ASSERT_EQ(attest("n1", refusalBody("n1", 42, vectorLine("08-file-layout.root"), key,
                                     "a second root for epoch 42"))
                .Status,
            200);
  EXPECT_EQ(fetch("n1").Status, 204);

  // A batch added while running is handed out next.
  put("02-empty.json", "e.json");
  // The fetch just before gave 204, so the directory must have been looked at again after the
  // start.
  a = fetch("n1");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, fileText(kVectors / "02-empty.json"));

  const auto log = stopAndLog();
  // Compares whole messages, so extra or missing text in a log line fails the check.
  const auto has = [&log](const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  EXPECT_TRUE(has("handing out the batch files of " + batches_)) << d_.Process->stderrText();
  EXPECT_TRUE(has("batch a.json: epoch 42, root " + vectorLine("01-worked-example.root") +
                  ", 2 payouts (verifies)"));
  // The batch does not pass the dispatcher's own check, yet n1 was given it above: the result is
  // logged and does not hold the batch back.
  EXPECT_TRUE(has("batch b.json: epoch 9, root " + std::string(62, '0') +
                  "ff, 1 payouts (does not verify: \"" + vectorLine("09-root-mismatch.verify") +
                  "\")"));
  EXPECT_TRUE(has("handing out a.json (epoch 42) to n1"));
  EXPECT_TRUE(has("handing out a.json (epoch 42) to n2"));
  EXPECT_TRUE(has("handing out e.json (epoch 7) to n1"));
  // A file that appears while running gets the same line as those found at the start, and gets it
  // once.
  EXPECT_EQ(countLines(d_.Process->stderrText(), "batch e.json: epoch 7"), 1);
}

// Every attestation is checked against the batch's root and the provider's
// first key, logged as one line and listed; none of them is refused, so that
// a node does not send it again and again.
TEST_F(DispatcherWithBatches, AttestationsAreCheckedLoggedAndListed) {
  put("01-worked-example.json", "01-worked-example.json");
  put("11-negative-payout.json", "11-negative-payout.json");
  start({"--batches", batches_});
  // Three providers are registered here and a fourth further down. The "of 3 nodes" and "of 4
  // nodes" in the expected log lines follow from that, so moving a registration changes them.
  for (const char* id : {"good", "forger", "changer"})
    registerNode(id);
  const Key key = testKey();
  const Key other = freshKeyArray();
  const std::string root = vectorLine("01-worked-example.root");

  // The published signature of the worked example, by the test key.
  Answer a =
      attest("good", signedBody("good", 42, root, key, vectorLine("01-worked-example.sign")));
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(json::parse(a.Body), json::parse(R"({"ok":true})"));
  // A signature of another root, under the test key's name.
  ASSERT_EQ(attest("forger", signedBody("forger", 42, root, key,
                                        workload::signRoot(vectorLine("08-file-layout.root"), key)))
                .Status,
            200);
  // The published forgery with a key of small order, which fits any root.
  registerNode("smallorder");
  // signedBody() takes the public key out of a secret key, and this forgery comes with a public
  // key only, so the body is built by hand. The answer is 200 as for the others; the invalid
  // signature shows only in the verdict and the log.
  ASSERT_EQ(attest("smallorder", json{{"provider_id", "smallorder"},
                                      {"epoch", 42},
                                      {"root", root},
                                      {"public_key", vectorLine("forged-small-order.pub")},
                                      {"signature", vectorLine("forged-small-order.sig")}}
                                     .dump())
                .Status,
            200);
  // "changer" attests the first batch with the test key, then refuses the
  // second with another key.
  ASSERT_EQ(attestSigned("changer", "01-worked-example", key).Status, 200);
  // The key differs from the one "changer" used a moment ago. The verdict stays "refused", while
  // the log line and first_public_key show the change.
  ASSERT_EQ(attest("changer", refusalBody("changer", 11, vectorLine("11-negative-payout.root"),
                                          other, "negative payout for prov-neg"))
                .Status,
            200);
  // A body that is not an attestation is refused and changes nothing.
  a = attest("good",
             R"({"provider_id":"good","epoch":42,"root":"r","public_key":"x","error":"e"})");
  // The good attestation sent earlier by the same provider for epoch 42 must survive this, which
  // the verdicts below confirm.
  EXPECT_EQ(a.Status, 400) << a.Body;

  const json all = listing();
  ASSERT_EQ(all["batches"].size(), 2u) << all;
  // Epoch 11 comes before epoch 42 although its file name sorts last: the listing goes by epoch,
  // while handing out goes by file name.
  const json& eleven = all["batches"][0];
  EXPECT_EQ(eleven["epoch"], 11);
  EXPECT_EQ(eleven["file"], "11-negative-payout.json");
  EXPECT_EQ(eleven["check"], "negative payout for prov-neg");
  // A refusal does not count as a valid signature, even though this batch really has the negative
  // payout it complains of.
  EXPECT_EQ(eleven["valid_signatures"], 0);
  ASSERT_EQ(eleven["attestations"].size(), 1u);
  EXPECT_EQ(eleven["attestations"][0]["verdict"], "refused");
  EXPECT_EQ(eleven["attestations"][0]["public_key"], publicHex(other));
  EXPECT_EQ(eleven["attestations"][0]["first_public_key"], publicHex(key));

  const json& worked = all["batches"][1];
  EXPECT_EQ(worked["epoch"], 42);
  EXPECT_EQ(worked["root"], root);
  EXPECT_EQ(worked["payouts"], 2);
  EXPECT_EQ(worked["check"], "ok");
  // Four providers attested this batch; only "good" and "changer" sent a signature that fits the
  // root and key.
  EXPECT_EQ(worked["valid_signatures"], 2);
  // Collected in a map so that the comparison does not depend on the order of the attestations in
  // the listing.
  std::map<std::string, std::string> verdicts;
  for (const json& att : worked["attestations"])
    verdicts[att["provider_id"]] = att["verdict"];
  EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{"changer", "signature valid"},
                                                          {"forger", "signature invalid"},
                                                          {"good", "signature valid"},
                                                          {"smallorder", "signature invalid"}}));

  const auto log = stopAndLog();
  const auto has = [&log](const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  // The count in brackets is of valid signatures for that batch so far. "good" makes it 1 of 3 and
  // "forger" leaves it there; after "smallorder" has registered, "changer" makes it 2 of 4. The
  // refusal is for the other batch, which has none: 0 of 4.
  EXPECT_TRUE(has("epoch 42: good signed, signature valid (1 of 3 nodes)"))
      << d_.Process->stderrText();
  EXPECT_TRUE(has("epoch 42: forger signed, signature INVALID: not a signature of root " + root +
                  " by public key " + publicHex(key) + " (1 of 3 nodes)"));
  EXPECT_TRUE(has("epoch 42: changer signed, signature valid (2 of 4 nodes)"));
  EXPECT_TRUE(
      has("epoch 11: changer refused the batch: \"negative payout for prov-neg\"; its "
          "public key changed (first " +
          publicHex(key) + ", now " + publicHex(other) + ") (0 of 4 nodes)"));
  // Tokens never reach the log.
  for (const auto& [id, token] : tokens_)
    EXPECT_EQ(d_.Process->stderrText().find(token), std::string::npos) << id;
}

// A refusal may quote a text of the batch of up to 1 MiB: it is taken, and
// shown capped in the log; only a body past the attestation limit is refused.
TEST_F(DispatcherWithBatches, ALongRefusalIsTakenAndShownCapped) {
  // No batches directory is given, and the attestation for root "r" is taken all the same. The log
  // line then ends by saying that no batch with that root is handed out here.
  start({});
  registerNode("n1");
  const Key key = testKey();
  // The fixed text is 20 bytes, so the whole is 1048576 + 20 = 1048596 bytes. The first 512, shown
  // in the log, are that text and 492 times "x".
  const std::string longError = "negative payout for " + std::string(1 << 20, 'x');
  Answer a = attest("n1", refusalBody("n1", 5, "r", key, longError));
  EXPECT_EQ(a.Status, 200) << a.Body.substr(0, 200);
  const json all = listing();
  ASSERT_EQ(all["batches"].size(), 1u);
  // The listing gives the error in full; only the log shortens it.
  EXPECT_EQ(all["batches"][0]["attestations"][0]["error"], longError);

  // The error text alone is 16 << 20 = 16777216 bytes, exactly the limit, so the JSON around it
  // takes the body past it.
  a = attest("n1", refusalBody("n1", 6, "r", key, std::string(16 << 20, 'x')));
  EXPECT_EQ(a.Status, 413);
  EXPECT_EQ(json::parse(a.Body)["error"], "request body too large: at most 16777216 bytes");

  const auto log = stopAndLog();
  const std::string shown = "epoch 5: n1 refused the batch: \"" + longError.substr(0, 512) +
                            "\"... (" + std::to_string(longError.size()) +
                            " bytes) (0 of 1 nodes); no batch with root r is handed out here";
  // The whole message has to match, including the full length in bytes after the shortened text,
  // and it must be logged exactly once.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& m) { return m == shown; }),
            1);
}

// A large batch goes out whole, as the file's bytes, and the dispatcher
// reads it as a stream to learn its root.
TEST_F(DispatcherWithBatches, ALargeBatchIsHandedOutWhole) {
  constexpr int kLines = 50'000;
  // Epoch and root come first, before the payouts. The root is deliberately not that of the
  // payouts, which is what the "root mismatch" check at the end relies on.
  std::string body = R"({"epoch": 77, "root": "0000", "payouts": [)";
  for (int i = 0; i < kLines; ++i) {
    if (i > 0)
      body += ",\n";
    body += R"({"provider_id": "prov-)" + std::to_string(i) +
            R"(", "pow_zorv": 1.5, "ai_zorv": 0.25, "total_zorv": 1.75})";
  }
  body += "]}\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the dispatcher starts. Binary mode keeps the line ends as they are, which the byte comparison
  // needs.
  std::ofstream(fs::path(batches_) / "big.json", std::ios::binary) << body;
  start({"--batches", batches_});
  registerNode("n1");
  const Answer a = fetch("n1");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body.size(), body.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies, several megabytes
  // each, on a failure. The size check before it gives the useful numbers.
  EXPECT_TRUE(a.Body == body);
  const json all = listing();
  ASSERT_EQ(all["batches"].size(), 1u);
  EXPECT_EQ(all["batches"][0]["payouts"], kLines);
  // Only the start is compared, as the root worked out from the payouts is not known to the test.
  EXPECT_TRUE(all["batches"][0]["check"].get<std::string>().starts_with("root mismatch: got "));
}

// A batch file goes out gzip-compressed to a request that asks for gzip, as
// it stands to one that does not; a 204 carries the --pace.
TEST_F(DispatcherWithBatches, GzipWhenAskedAndRetryAfterWhenPaced) {
  put("01-worked-example.json", "01-worked-example.json");
  start({"--batches", batches_, "--pace", "7"});
  registerNode("n1");
  const std::string file = fileText(kVectors / "01-worked-example.json");
  const std::string bearer = "Authorization: Bearer " + tokens_.at("n1");
  const std::string body = json{{"provider_id", "n1"}}.dump();
  const struct {
    const char* acceptEncoding;
    const char* contentEncoding;
  } cases[] = {{"gzip", "gzip"}, {"identity", ""}, {"deflate, gzip", "gzip"}};
  // Nothing is attested inside the loop, so each request gets the same batch. The requests are
  // made directly because fetch() has no way to pass an Accept-Encoding header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    const Answer a = d_.request("POST", "/v1/validator/batch", body,
                                {bearer, std::string("Accept-Encoding: ") + c.acceptEncoding});
    ASSERT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(a.ContentEncoding, c.contentEncoding);
    EXPECT_EQ(a.ContentType, "application/json");
    // The body equals the plain file in the gzip cases too, so request() gives it unpacked;
    // ContentEncoding is what tells how it travelled.
    EXPECT_TRUE(a.Body == file) << a.Body;
    EXPECT_EQ(a.RetryAfter, "") << "only a 204 is paced";
  }
  // This is the only batch, so attesting it is what turns the next fetch into a 204.
  ASSERT_EQ(attestSigned("n1", "01-worked-example", testKey()).Status, 200);
  const Answer none = fetch("n1");
  EXPECT_EQ(none.Status, 204);
  EXPECT_EQ(none.RetryAfter, "7");
}

// Every attestation kept comes out as one JSON line, all of them or those
// of one epoch.
TEST_F(DispatcherWithBatches, AttestationsExportAsJSONLines) {
  // Without a batches directory there is no batch to compare with. The verdict "signature valid"
  // below rests on the root, key and signature in the attestation itself.
  start({});
  registerNode("n1");
  registerNode("n2");
  const Key key = testKey();
  ASSERT_EQ(attestSigned("n1", "01-worked-example", key).Status, 200);
  ASSERT_EQ(attestSigned("n2", "01-worked-example", key).Status, 200);
  ASSERT_EQ(attest("n1", refusalBody("n1", 11, vectorLine("11-negative-payout.root"), key,
                                     "negative payout for prov-neg"))
                .Status,
            200);
  // Splits the body at each line end. For "a\nb\n", `at` goes from 0 to 2 to 4, the size of the
  // body; a last line without a line end would leave `at` short of it. An empty body gives no
  // lines and passes, as the query for epoch 7 needs.
  const auto lines = [this](const std::string& query) {
    const Answer a = d_.get("/v1/attestations" + query);
    EXPECT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(a.ContentType, "application/x-ndjson");
    std::vector<json> out;
    std::size_t at = 0;
    for (std::size_t end; (end = a.Body.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(json::parse(a.Body.substr(at, end - at)));
    EXPECT_EQ(at, a.Body.size()) << "every line ends in a line end";
    return out;
  };
  const std::vector<json> all = lines("");
  ASSERT_EQ(all.size(), 3u);
  // The refusal for epoch 11 was sent last but comes first: the lines go by epoch, and within
  // epoch 42 n1 comes before n2.
  EXPECT_EQ(all[0]["epoch"], 11);
  EXPECT_EQ(all[0]["verdict"], "refused");
  // The field is present and null, not left out, so every line has the same keys.
  EXPECT_TRUE(all[0]["signature"].is_null());
  EXPECT_EQ(all[0]["error"], "negative payout for prov-neg");
  std::vector<std::string> keys;
  // A plain json object sorts its keys, which would hide the order in which they were sent;
  // ordered_json keeps it. The body can be parsed as one document because epoch 11 has a single
  // line.
  const auto ordered = nlohmann::ordered_json::parse(d_.get("/v1/attestations?epoch=11").Body);
  for (const auto& item : ordered.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"epoch", "root", "provider_id", "public_key", "signature",
                                      "error", "verdict", "first_public_key", "received_at"}));
  EXPECT_EQ(all[1]["provider_id"], "n1");
  EXPECT_EQ(all[2]["provider_id"], "n2");
  EXPECT_EQ(all[2]["signature"], vectorLine("01-worked-example.sign"));
  EXPECT_EQ(all[2]["verdict"], "signature valid");
  EXPECT_EQ(lines("?epoch=42").size(), 2u);
  EXPECT_EQ(lines("?epoch=11").size(), 1u);
  // An epoch nobody attested is not an error: the answer is 200 with an empty body.
  EXPECT_EQ(lines("?epoch=7").size(), 0u);
  // An empty value is refused and not taken as "all epochs". The last value has 20 digits and is
  // beyond the largest signed 64-bit number, 9223372036854775807.
  for (const char* bad : {"?epoch=", "?epoch=x", "?epoch=4.2", "?epoch=99999999999999999999"}) {
    const Answer a = d_.get(std::string("/v1/attestations") + bad);
    EXPECT_EQ(a.Status, 400) << bad;
    EXPECT_EQ(json::parse(a.Body)["error"],
              "epoch must be a whole number, as in /v1/attestations?epoch=42");
  }
}

// With --db a restart forgets nothing: tokens still work, the attestations
// and each provider's first key are still there, and the file keeps no
// token and is the owner's alone. A second dispatcher cannot take it.
TEST_F(DispatcherWithBatches, TheDatabaseKeepsEverythingAcrossARestart) {
  put("01-worked-example.json", "01-worked-example.json");
  const std::string db = tree_.Root + "/dispatcher.sqlite";
  start({"--batches", batches_, "--db", db});
  registerNode("n1");
  registerNode("n2");
  const Key key = testKey();
  ASSERT_EQ(attestSigned("n1", "01-worked-example", key).Status, 200);
  const int port = d_.Port;

  // This must run while the first dispatcher is still up, as it is the first one's lock that stops
  // it. Port 0 asks for any free port, so a clash of ports cannot be the reason for the exit.
  auto second = Process::start(dispatcherSpawnOptions({"--listen", "127.0.0.1:0", "--db", db}));
  ASSERT_TRUE(second) << second.error().message();
  auto status = (*second)->wait(kHangTimeout);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::exitedWith(1));
  const auto refused = logMessages((*second)->stderrText());
  ASSERT_EQ(refused.size(), 1u) << (*second)->stderrText();
  // The start and the end of the message are checked separately, because the process number
  // between them differs from run to run.
  EXPECT_TRUE(refused[0].starts_with("--db " + db + ": lock " + db + ".lock: held by process "))
      << refused[0];
  EXPECT_TRUE(
      refused[0].ends_with(": another zorvik-dispatcher keeps its state there; stop it, "
                           "or give this one another file"))
      << refused[0];

  // The first dispatcher has to be gone before the next one starts, or that one would be turned
  // away by the lock like the second.
  stopAndLog();
  // The providers are not registered again: the requests below use the tokens from before the
  // restart, which tokens_ still holds.
  auto again = startDispatcher({"--batches", batches_, "--db", db}, port);
  ASSERT_TRUE(again) << again.error().message();
  d_ = std::move(*again);
  EXPECT_TRUE(d_.Process->waitForStderr("keeping providers and attestations in " + db +
                                            ": 2 providers and 1 attestations kept "
                                            "from before",
                                        kHangTimeout))
      << d_.Process->stderrText();

  dispatcher::HeartbeatReq beat;
  beat.ProviderID = "n1";
  EXPECT_EQ(d_.request("POST", "/v1/provider/heartbeat", *dispatcher::encode(beat),
                       {"Authorization: Bearer " + tokens_.at("n1")})
                .Status,
            200);
  EXPECT_EQ(fetch("n1").Status, 204) << "n1 attested the only batch before the restart";
  EXPECT_EQ(fetch("n2").Status, 200);
  // n2's first attestation after the restart, with another key than n1's
  // first: n1's first key was kept.
  const Key other = freshKeyArray();
  // The signature is valid under the new key, yet the verdict is "public key changed", as the
  // first key was stored before the restart. This second attestation of the batch by n1 takes the
  // place of the first, so the listing still has one.
  ASSERT_EQ(attestSigned("n1", "01-worked-example", other).Status, 200);
  const json worked = listing()["batches"][0];
  ASSERT_EQ(worked["attestations"].size(), 1u) << worked;
  EXPECT_EQ(worked["attestations"][0]["verdict"], "public key changed");
  EXPECT_EQ(worked["attestations"][0]["first_public_key"], publicHex(key));
  const json providers = json::parse(d_.get("/v1/providers").Body)["providers"];
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0]["provider_id"], "n1");
  EXPECT_EQ(providers[0]["online"], true) << "it beat since the restart";
  // n2 has fetched a batch since the restart, so fetching does not make a provider online; a
  // heartbeat does, as n1 shows.
  EXPECT_EQ(providers[1]["online"], false) << "no heartbeat since the restart";

  // Stopped first, so that no dispatcher is still writing to the file while it is examined.
  stopAndLog();
  // The mask keeps the nine read, write and execute bits, and the result must be 0600.
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string bytes = fileText(db);
  for (const auto& [id, token] : tokens_)
    EXPECT_EQ(bytes.find(token), std::string::npos) << "the token of " << id << " is in the file";
}

// A batch that states its epoch and root after its payouts costs every node
// the whole download: the dispatcher says so when it reads it.
TEST_F(DispatcherWithBatches, ABatchWithItsRootLastIsWarnedAbout) {
  std::ofstream(fs::path(batches_) / "late.json", std::ios::binary)
      << R"({"payouts": [{"provider_id": "p", "pow_zorv": 1, "ai_zorv": 0, "total_zorv": 1}],)"
      << R"( "epoch": 5, "root": "r"})";
  std::ofstream(fs::path(batches_) / "early.json", std::ios::binary)
      << R"({"epoch": 6, "root": ")" << vectorLine("02-empty.root") << R"(", "payouts": []})";
  start({"--batches", batches_});
  const auto log = stopAndLog();
  const std::string warning =
      "; warn: its epoch and root come after its payouts, so a node downloads all of it before "
      "it can tell that it has judged it already: write \"epoch\" and \"root\" first";
  // Gives an empty string when no message has that start, so the checks below fail in the ordinary
  // way and the end iterator is not dereferenced.
  const auto line = [&log](const std::string& start) {
    const auto found = std::find_if(log.begin(), log.end(),
                                    [&](const std::string& m) { return m.starts_with(start); });
    return found == log.end() ? std::string() : *found;
  };
  EXPECT_TRUE(line("batch late.json: epoch 5,").ends_with(warning)) << d_.Process->stderrText();
  const std::string early = line("batch early.json: epoch 6,");
  // The line has to end right after "(verifies)", which shows that no warning is added when epoch
  // and root come first.
  EXPECT_TRUE(early.ends_with("0 payouts (verifies)")) << early;
}

// Starts the process directly, because start() asserts that the dispatcher came up. The parent
// directory exists and only "nope" is missing; the dispatcher does not create it but exits with 1,
// after a single message and nothing on stdout.
TEST_F(DispatcherWithBatches, AMissingDirectoryStopsTheStart) {
  auto p = Process::start(
      dispatcherSpawnOptions({"--listen", "127.0.0.1:0", "--batches", batches_ + "/nope"}));
  ASSERT_TRUE(p) << p.error().message();
  auto status = (*p)->wait(kHangTimeout);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::exitedWith(1));
  EXPECT_EQ((*p)->stdoutText(), "");
  EXPECT_EQ(logMessages((*p)->stderrText()),
            std::vector<std::string>{"--batches " + batches_ +
                                     "/nope: no such directory; make it and put batch files "
                                     "(*.json) in it, or leave the option out"});
}

}  // namespace
}  // namespace zorvik::test
