// The JSON form of the dispatcher records: writing and reading.
#include "dispatcher/messages.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dispatcher/json_read.h"

namespace zorvik::test {
namespace {

using namespace zorvik::dispatcher;

using gpu::GPU;

// Checks both directions of the JSON form. The encode tests compare the writer's output byte for
// byte with literal texts, the decode tests compare filled records or error messages, and the
// round-trip test feeds the writer's output back to the reader. Larger sets of cases sit in tables
// that one loop walks. This helper turns a failed encode into a recorded failure plus an empty
// string, so a test can use the result directly. The reader fills a record that the caller passes
// in, so what the record held before the call matters when choosing whether to reuse one.
std::string encoded(const auto& record) {
  auto r = encode(record);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // EXPECT_TRUE does not leave the function, so a failed encode still reaches this line and must
  // not be dereferenced.
  return r ? *r : std::string();
}

// Pins the key order, the absence of white space, and the difference between no GPU list (null)
// and an empty one ([]).
TEST(EncodeRegisterReq, Table) {
  struct Row {
    const char* name;
    RegisterReq req;
    const char* want;
  };
  const Row rows[] = {
      {"daemon's own: gpus absent",
       {"prov-1", std::nullopt, "validator-0.1.0", "windows", "amd64"},
       R"({"provider_id":"prov-1","gpus":null,"daemon_version":"validator-0.1.0","os":"windows","arch":"amd64"})"},
      {"all empty", {}, R"({"provider_id":"","gpus":null,"daemon_version":"","os":"","arch":""})"},
      {"empty list is not absent",
       {"p", std::vector<GPU>{}, "v", "o", "a"},
       R"({"provider_id":"p","gpus":[],"daemon_version":"v","os":"o","arch":"a"})"},
      {"two GPUs, every key even when zero",
       {"p", std::vector<GPU>{{0, "RTX \"4090\"", 24564, "550.54", "GPU-1"}, {-1, "", 0, "", ""}},
        "v", "o", "a"},
       R"({"provider_id":"p","gpus":[{"index":0,"name":"RTX \"4090\"","vram_mib":24564,"driver":"550.54","uuid":"GPU-1"},{"index":-1,"name":"","vram_mib":0,"driver":"","uuid":""}],"daemon_version":"v","os":"o","arch":"a"})"},
      {"escapes < > & and U+2028",
       {"a<b>&c\xe2\x80\xa8\n", std::nullopt, "", "", ""},
       R"({"provider_id":"a\u003cb\u003e\u0026c\u2028\n","gpus":null,"daemon_version":"","os":"","arch":""})"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports all differing rows, told apart by their
  // names.
  for (const Row& row : rows)
    EXPECT_EQ(encoded(row.req), row.want) << row.name;
}

TEST(EncodeHeartbeatReq, Table) {
  // The extremes show that integers are written digit by digit and not by way of a double. A
  // double holds whole numbers exactly only up to 2^53, so 9223372036854775807 would come out as
  // 9223372036854775808.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    HeartbeatReq req;
    const char* want;
  };
  // The initialisers follow the member order, so in the second row kMax lands in uptime_sec and
  // kMin in vram_used_mib. Negative counts such as -3 are written as they stand; the writer is not
  // expected to check their range.
  const Row rows[] = {
      {{"prov-1", 61, 0, 0, 0},
       R"({"provider_id":"prov-1","uptime_sec":61,"gpu_util":0,"vram_used_mib":0,"jobs_active":0})"},
      {{"p", kMax, 0.5, kMin, -3},
       R"({"provider_id":"p","uptime_sec":9223372036854775807,"gpu_util":0.5,"vram_used_mib":-9223372036854775808,"jobs_active":-3})"},
      // gpu_util is written by the JSON number writer (its rules have their
      // table with its tests): 1e-7 is a form that printf's %g would not give.
      {{"p", 0, 1e-7, 0, 0},
       R"({"provider_id":"p","uptime_sec":0,"gpu_util":1e-7,"vram_used_mib":0,"jobs_active":0})"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(encoded(row.req), row.want);
}

// JSON has no spelling for NaN or infinity, so the writer has to fail here instead of sending a
// body that a JSON reader would refuse.
TEST(EncodeHeartbeatReq, NonFiniteGPUUtilIsAnError) {
  for (double v : {NAN, INFINITY, -INFINITY}) {
    // Calls encode directly because the helper above would count this expected error as a test
    // failure.
    auto r = encode(HeartbeatReq{"p", 1, v, 0, 0});
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_NE(r.error().message().find("\"gpu_util\""), std::string::npos) << r.error().message();
    // With position 0, rfind can match only at the very start, so a result of 0 means the message
    // begins with the prefix. The same text further on would give npos.
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
  }
}

TEST(EncodeRegisterResp, ListsAndFlags) {
  EXPECT_EQ(encoded(RegisterResp{true, "tok", 30, std::nullopt}),
            R"({"ok":true,"worker_token":"tok","heartbeat_sec":30,"assigned_models":null})");
  // False, empty and zero values are written out, not left out, and the escapes for '<' and '>'
  // apply inside list elements too.
  EXPECT_EQ(
      encoded(RegisterResp{false, "", 0, std::vector<std::string>{"m<1>", ""}}),
      R"({"ok":false,"worker_token":"","heartbeat_sec":0,"assigned_models":["m\u003c1\u003e",""]})");
}

// ---- reading ----

struct RespRow {
  const char* name;
  std::string body;
  // For false rows the loop checks only that decode fails with a "json: " message; the wanted
  // record is not looked at, nor is what decode left behind.
  bool ok;
  RegisterResp want;  // when ok
};

// Puts the lenient and the strict rules side by side. Unknown keys, letter case, duplicates,
// broken UTF-8 inside texts and bytes after the first value are accepted; a known key with the
// wrong kind of value and bad syntax within the first value are refused. For integers the spelling
// counts, not the value: 1.0 and 1e2 are whole numbers and still fail.
TEST(DecodeRegisterResp, Table) {
  using Models = std::optional<std::vector<std::string>>;
  // Some literals are split, as in "a\xff" "b", because a hex escape takes in every hex digit
  // after it and "\xffb" would be one oversized escape. The zero-byte row gives a length of 3,
  // since a string built from a plain pointer would stop after "a". Replacement is counted per
  // byte: e2 82 gives two U+FFFD (ef bf bd each), and c0 af ed a0 80 gives five.
  const RespRow rows[] = {
      {"full answer",
       R"({"ok":true,"worker_token":"wt-1","heartbeat_sec":30,"assigned_models":["a","b"]})",
       true,
       {true, "wt-1", 30, Models{{"a", "b"}}}},
      {"extra keys with nested values are skipped",
       R"({"worker_token":"t","extra":{"x":[1,{"y":null}],"z":"q"},"heartbeat_sec":30,"more":[[],{}]})",
       true,
       {false, "t", 30, std::nullopt}},
      {"top-level null leaves all at zero", "null", true, {}},
      {"empty object", "{}", true, {}},
      {"leading white space", " \t\r\n{\"heartbeat_sec\":5}", true, {false, "", 5, std::nullopt}},
      {"trailing garbage is ignored",
       R"({"heartbeat_sec":5} trailing {{{ garbage)",
       true,
       {false, "", 5, std::nullopt}},
      {"a second value is ignored",
       R"({"heartbeat_sec":5}{"heartbeat_sec":6})",
       true,
       {false, "", 5, std::nullopt}},
      {"keys without regard to letter case",
       R"({"OK":true,"Worker_Token":"T","HEARTBEAT_SEC":7})",
       true,
       {true, "T", 7, std::nullopt}},
      {"exact key wins over a case-folded one only by order: later wins",
       R"({"worker_token":"a","WORKER_TOKEN":"b"})",
       true,
       {false, "b", 0, std::nullopt}},
      {"duplicate key: later value wins",
       R"({"heartbeat_sec":1,"heartbeat_sec":2})",
       true,
       {false, "", 2, std::nullopt}},
      {"null fields stay at zero",
       R"({"ok":null,"worker_token":null,"heartbeat_sec":null,"assigned_models":null})",
       true,
       {}},
      {"a later null resets to zero", R"({"heartbeat_sec":9,"heartbeat_sec":null})", true, {}},
      {"empty model list is a list",
       R"({"assigned_models":[]})",
       true,
       {false, "", 0, Models{std::vector<std::string>{}}}},
      {"null among models is an empty text",
       R"({"assigned_models":["a",null]})",
       true,
       {false, "", 0, Models{{"a", ""}}}},
      {"int64 max",
       R"({"heartbeat_sec":9223372036854775807})",
       true,
       {false, "", std::numeric_limits<std::int64_t>::max(), std::nullopt}},
      {"int64 min",
       R"({"heartbeat_sec":-9223372036854775808})",
       true,
       {false, "", std::numeric_limits<std::int64_t>::min(), std::nullopt}},
      {"negative zero integer", R"({"heartbeat_sec":-0})", true, {}},
      {"escapes in texts",
       R"({"worker_token":"a\"\\\/\u00e9\ud83d\ude00\n"})",
       true,
       {false, "a\"\\/\xc3\xa9\xf0\x9f\x98\x80\n", 0, std::nullopt}},
      {"ok false is read",
       R"({"ok":false,"worker_token":"t"})",
       true,
       {false, "t", 0, std::nullopt}},
      // Values under keys that match nothing are only checked for syntax.
      {"number too large for a double under an unknown key",
       R"({"n":1e999,"heartbeat_sec":4})",
       true,
       {false, "", 4, std::nullopt}},
      {"30-digit integer under an unknown key",
       R"({"n":123456789012345678901234567890,"heartbeat_sec":4})",
       true,
       {false, "", 4, std::nullopt}},
      {"number too small for a double under an unknown key",
       R"({"n":-1e-999,"heartbeat_sec":4})",
       true,
       {false, "", 4, std::nullopt}},
      {"out-of-range numbers nested under an unknown key",
       R"({"x":[-1e999,{"y":0.0000e99999}],"heartbeat_sec":4})",
       true,
       {false, "", 4, std::nullopt}},
      // Texts are read leniently: U+FFFD for each byte that is not UTF-8 and
      // for each surrogate escape without its pair.
      {"invalid UTF-8 byte in a text",
       "{\"worker_token\":\"a\xff"
       "b\"}",
       true,
       {false,
        "a\xef\xbf\xbd"
        "b",
        0, std::nullopt}},
      {"truncated sequence: one replacement per byte",
       "{\"worker_token\":\"\xe2\x82\"}",
       true,
       {false, "\xef\xbf\xbd\xef\xbf\xbd", 0, std::nullopt}},
      {"overlong form and encoded surrogate",
       "{\"worker_token\":\"\xc0\xaf\xed\xa0\x80\"}",
       true,
       {false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 0, std::nullopt}},
      {"invalid UTF-8 under an unknown key and in a key",
       "{\"x\":\"\xff\",\"heartbeat_sec\xff\":9,\"heartbeat_sec\":3}",
       true,
       {false, "", 3, std::nullopt}},
      {"unpaired high surrogate escape",
       R"({"worker_token":"a\ud800b"})",
       true,
       {false,
        "a\xef\xbf\xbd"
        "b",
        0, std::nullopt}},
      {"unpaired low surrogate escape",
       R"({"worker_token":"\udc00"})",
       true,
       {false, "\xef\xbf\xbd", 0, std::nullopt}},
      {"high surrogate before another escape",
       R"({"worker_token":"\ud800\u0041\ud800\ud83d\ude00"})",
       true,
       {false,
        "\xef\xbf\xbd"
        "A\xef\xbf\xbd\xf0\x9f\x98\x80",
        0, std::nullopt}},
      {"high surrogate at the end of a text",
       R"({"assigned_models":["\ud83d"]})",
       true,
       {false, "", 0, Models{{"\xef\xbf\xbd"}}}},
      {"escaped zero is the zero byte",
       R"({"worker_token":"a\u0000b"})",
       true,
       {false, std::string("a\0b", 3), 0, std::nullopt}},

      {"empty body", "", false, {}},
      {"only white space", "  \n", false, {}},
      {"not JSON", "<html>", false, {}},
      {"truncated object", R"({"heartbeat_sec":5)", false, {}},
      {"top-level array", "[]", false, {}},
      {"top-level text", R"("x")", false, {}},
      {"top-level number", "5", false, {}},
      {"top-level boolean", "true", false, {}},
      {"heartbeat_sec as text", R"({"heartbeat_sec":"30"})", false, {}},
      {"heartbeat_sec as boolean", R"({"heartbeat_sec":true})", false, {}},
      {"heartbeat_sec with fraction", R"({"heartbeat_sec":1.5})", false, {}},
      {"heartbeat_sec 1.0", R"({"heartbeat_sec":1.0})", false, {}},
      {"heartbeat_sec with exponent", R"({"heartbeat_sec":1e2})", false, {}},
      {"heartbeat_sec above int64", R"({"heartbeat_sec":9223372036854775808})", false, {}},
      {"heartbeat_sec below int64", R"({"heartbeat_sec":-9223372036854775809})", false, {}},
      {"heartbeat_sec far above uint64",
       R"({"heartbeat_sec":123456789012345678901234})",
       false,
       {}},
      {"heartbeat_sec as object", R"({"heartbeat_sec":{}})", false, {}},
      {"ok as number", R"({"ok":1})", false, {}},
      {"worker_token as number", R"({"worker_token":5})", false, {}},
      {"number among models", R"({"assigned_models":["a",3]})", false, {}},
      {"models as text", R"({"assigned_models":"a"})", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, {}},
      {"heartbeat_sec too large for a double", R"({"heartbeat_sec":1e999})", false, {}},
      {"invalid UTF-8 outside a text", "{\xff}", false, {}},
      {"raw control character in a text", "{\"worker_token\":\"a\x01\"}", false, {}},
      {"escape that JSON does not have", R"({"worker_token":"\x41"})", false, {}},
      {"short \\u escape", R"({"worker_token":"\u12"})", false, {}},
      {"number without digits", R"({"n":-})", false, {}},
      {"leading plus", R"({"n":+1})", false, {}},
      {"comment", R"({/*c*/"heartbeat_sec":5})", false, {}},
  };
  for (const RespRow& row : rows) {
    // Each row needs a new record. Rows with null or missing fields expect the default values, and
    // a value left by the row before would break that comparison.
    RegisterResp got;
    auto r = decode(row.body, got);
    if (!row.ok) {
      // ASSERT leaves the test at once, because reading the error of a result that succeeded is
      // not allowed. The rows after a wrongly accepted body are therefore not run.
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u)
          << row.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().message();
    // Compares the whole record, so a field that the body does not mention must still hold its
    // default.
    EXPECT_EQ(got, row.want) << row.name;
  }
}

// A value of the wrong type does not end the reading: the remaining fields are still filled, and
// the call reports failure at the end.
TEST(DecodeRegisterResp, WrongTypeStillReadsTheRestAndNamesTheField) {
  RegisterResp got;
  // Read in order, 1.5 is refused for heartbeat_sec, "t" is stored, and "yes" is refused for ok.
  // The second mismatch must not replace the first in the message.
  auto r = decode(R"({"heartbeat_sec":1.5,"worker_token":"t","ok":"yes"})", got);
  ASSERT_FALSE(r.has_value());
  // The first wrong value is reported.
  EXPECT_EQ(r.error().message(),
            "json: value of \"RegisterResp.heartbeat_sec\" must be a whole number in the signed "
            "64-bit range, got number 1.5");
  // worker_token comes after the bad value, so this shows that reading went on. It also means that
  // a filled field does not prove success; callers have to look at the result.
  EXPECT_EQ(got.WorkerToken, "t");
}

// Compares complete messages, so a change of wording in the reader has to be matched here.
TEST(DecodeRegisterResp, ErrorTexts) {
  struct Row {
    const char* body;
    const char* want;
  };
  // Lines and columns count from 1 and point at the offending character. In {"a": the five
  // characters fill columns 1 to 5, so the missing value is reported at column 6; in {"a":"x the
  // escape character follows seven others and stands at column 8. A complete UTF-8 character is
  // quoted as it is, while a stray byte or a control character appears as \x and two hex digits.
  const Row rows[] = {
      {"", "json: no value to read: the body is empty or only white space"},
      {"[1]", "json: RegisterResp must be a JSON object or null, got array"},
      {R"({"heartbeat_sec":"30"})",
       "json: value of \"RegisterResp.heartbeat_sec\" must be a whole number in the signed 64-bit "
       "range, got string"},
      {R"({"heartbeat_sec":9223372036854775808})",
       "json: value of \"RegisterResp.heartbeat_sec\" must be a whole number in the signed 64-bit "
       "range, got number 9223372036854775808"},
      {R"({"assigned_models":[true]})",
       "json: element of \"RegisterResp.assigned_models[]\" must be a string, got true"},
      {R"({"heartbeat_sec":-1e999})",
       "json: value of \"RegisterResp.heartbeat_sec\" must be a whole number in the signed 64-bit "
       "range, got number -1e999"},
      {"{\"a\":",
       "json: syntax error at line 1, column 6: unexpected end of input; expected a value"},
      {"{\n \"a\":1\n ]",
       "json: syntax error at line 3, column 2: unexpected \"]\"; expected ',' or '}'"},
      // A character that an error cites is quoted: no raw byte of the body
      // reaches the log.
      {"{\"a\":\xff}",
       "json: syntax error at line 1, column 6: unexpected \"\\xff\"; expected a value"},
      {"{\"a\":\xe2\x82\xac}",
       "json: syntax error at line 1, column 6: unexpected \"\xe2\x82\xac\"; expected a value"},
      {"{\"a\":\"x\x1b[31m\"}",
       "json: syntax error at line 1, column 8: control character \"\\x1b\" inside a string; it "
       "must be escaped"},
      {"{\"a\":tru\xff}",
       "json: syntax error at line 1, column 9: unexpected \"\\xff\"; expected true"},
  };
  for (const Row& row : rows) {
    RegisterResp got;
    auto r = decode(row.body, got);
    ASSERT_FALSE(r.has_value()) << row.body;
    EXPECT_EQ(r.error().message(), row.want);
  }
}

// A list of names keeps its first kMaxListTexts entries, whatever follows:
// a few bytes of answer per entry cannot make the record hold tens of bytes
// each. The rest is still read for its type.
TEST(DecodeRegisterResp, ModelListKeepsItsFirstNames) {
  const auto list = [](std::size_t n, std::string_view element, std::string_view last) {
    std::string body = R"({"worker_token":"t","assigned_models":[)";
    for (std::size_t i = 0; i < n; ++i)
      body += std::string(element) + ",";
    body += std::string(last) + R"(],"heartbeat_sec":9})";
    return body;
  };
  const std::size_t kMax = dispatcher::kMaxListTexts;
  struct Row {
    const char* name;
    std::string body;
    bool ok;
    std::size_t kept;
  };
  const Row rows[] = {
      {"up to the bound", list(kMax - 1, R"("m")", R"("last")"), true, kMax},
      {"a million empty names", list(1000 * 1000, R"("")", R"("")"), true, kMax},
      {"a million nulls", list(1000 * 1000, "null", "null"), true, kMax},
      {"a number past the bound", list(2 * kMax, R"("m")", "7"), false, 0},
  };
  for (const Row& r : rows) {
    RegisterResp out;
    const auto read = decode(r.body, out);
    ASSERT_EQ(read.has_value(), r.ok) << r.name << (read ? "" : ": " + read.error().message());
    if (!r.ok) {
      EXPECT_EQ(
          read.error().message(),
          "json: element of \"RegisterResp.assigned_models[]\" must be a string, got number 7")
          << r.name;
      continue;
    }
    ASSERT_TRUE(out.AssignedModels.has_value()) << r.name;
    EXPECT_EQ(out.AssignedModels->size(), r.kept) << r.name;
    EXPECT_EQ(out.WorkerToken, "t") << r.name;
    EXPECT_EQ(out.HeartbeatSec, 9) << "the rest of the answer is read: " << r.name;
  }
}

// A reader that called itself once per level could run out of stack and take the whole test
// program down, so the depth must not cost stack space in that way.
TEST(DecodeRegisterResp, DeepNestingFailsCleanly) {
  // The count comes first in this constructor: 1 << 20 gives 1,048,576 opening brackets, none of
  // them closed.
  const std::string deep(1 << 20, '[');
  RegisterResp got;
  // This body is both an array at top level and cut short; the test asks only for a failure, not
  // for a particular one.
  EXPECT_FALSE(decode(deep, got).has_value());
  // Deeply nested under an unknown key: skipped, then the body ends early.
  EXPECT_FALSE(decode(R"({"x":)" + deep, got).has_value());
  // Closed properly, the skipped value does no harm.
  std::string closed =
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"heartbeat_sec":4})";
  // A new record, since the other one has been through two failed reads; the 4 checked below can
  // only come from this call.
  RegisterResp ok;
  ASSERT_TRUE(decode(closed, ok).has_value());
  // The key stands after the nested value, so reading it shows that the skipping stopped at the
  // matching last bracket.
  EXPECT_EQ(ok.HeartbeatSec, 4);
}

TEST(DecodeRequests, RoundTripThroughTheWriter) {
  // The first two rows differ in an absent and an empty list, which must stay distinct on the way
  // through. The last row includes a default GPU, whose keys are all written with zero or empty
  // values.
  const RegisterReq reqs[] = {
      {"prov<1>", std::nullopt, "validator-0.1.0", "windows", "amd64"},
      {"p", std::vector<GPU>{}, "v", "", ""},
      {"p", std::vector<GPU>{{1, "A100", 81920, "535", "GPU-x"}, {}}, "v", "linux", "arm64"},
  };
  for (const RegisterReq& req : reqs) {
    RegisterReq back;
    // If encoding fails, the helper returns an empty string, which the reader refuses, so the test
    // stops here.
    ASSERT_TRUE(decode(encoded(req), back).has_value());
    EXPECT_EQ(back, req) << encoded(req);
  }
  // 0.75 has an exact binary form, so comparing the doubles with == does not depend on how many
  // digits are written.
  const HeartbeatReq hb{"p&q", 86400, 0.75, 1024, 2};
  HeartbeatReq back;
  ASSERT_TRUE(decode(encoded(hb), back).has_value());
  EXPECT_EQ(back, hb);
}

TEST(DecodeRequests, RulesForNestedAndFloatFields) {
  RegisterReq req;
  // The rules for top-level fields hold inside list elements as well: keys match in any letter
  // case, unknown ones are skipped, and a null element becomes a default GPU while keeping its
  // place in the list.
  ASSERT_TRUE(decode(R"({"GPUS":[null,{"INDEX":3,"unknown":[1]}],"provider_id":"p"})", req));
  ASSERT_TRUE(req.GPUs.has_value());
  // Both checks on the list use ASSERT because the lines below open the optional and index
  // elements 0 and 1.
  ASSERT_EQ(req.GPUs->size(), 2u);
  EXPECT_EQ((*req.GPUs)[0], GPU{});
  EXPECT_EQ((*req.GPUs)[1].Index, 3);
  EXPECT_EQ(req.ProviderID, "p");

  RegisterReq bad;
  // The path in the message marks a list element with [] and gives no position, so it does not
  // tell which GPU was wrong.
  auto r = decode(R"({"gpus":[{"index":"0"}]})", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "json: value of \"RegisterReq.gpus[].index\" must be a whole number in the signed "
            "64-bit range, got string");
  // The record is reused here because only the returned failure is examined. A list element must
  // be an object or null, and an object cannot stand in for the list.
  EXPECT_FALSE(decode(R"({"gpus":[1]})", bad).has_value());
  EXPECT_FALSE(decode(R"({"gpus":{}})", bad).has_value());

  HeartbeatReq hb;
  // A floating-point field takes a whole-number spelling such as 1, whereas an integer field
  // refuses 1.0.
  ASSERT_TRUE(decode(R"({"gpu_util":1,"uptime_sec":5})", hb));
  EXPECT_EQ(hb.GPUUtil, 1.0);
  ASSERT_TRUE(decode(R"({"gpu_util":2.5e-1})", hb));
  EXPECT_EQ(hb.GPUUtil, 0.25);
  // This is 2^64 - 1, beyond int64, which a floating-point field still accepts. The nearest double
  // is 2^64, and the literal in the check rounds to the same value.
  ASSERT_TRUE(decode(R"({"gpu_util":18446744073709551615})", hb));
  EXPECT_EQ(hb.GPUUtil, 18446744073709551615.0);
  // A double ends near 1.8e308, so 1e400 is an error in a known field, although a number of that
  // size is skipped under an unknown key.
  EXPECT_FALSE(decode(R"({"gpu_util":1e400})", hb).has_value());
  EXPECT_FALSE(decode(R"({"gpu_util":"0"})", hb).has_value());
}

}  // namespace
}  // namespace zorvik::test
