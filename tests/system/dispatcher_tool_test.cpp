// The local dispatcher's parts without the network: its command line, the
// provider table (tokens, heartbeats, online window), the providers listing,
// the request log line, the batch files it hands out and the checks of the
// attestations that come back.
#include <sodium.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/capped_text.h"
#include "base/hex.h"
#include "support/test_env.h"
#include "tools/dispatcher/attestations.h"
#include "tools/dispatcher/batches.h"
#include "tools/dispatcher/listing.h"
#include "tools/dispatcher/options.h"
#include "tools/dispatcher/providers.h"
#include "tools/dispatcher/service.h"
#include "tools/dispatcher/shown.h"
#include "workload/validator.h"

namespace zorvik::test {
namespace {

using namespace zorvik::localdispatcher;

using namespace std::chrono_literals;
using ActionKind = ParsedCommandLine::ActionKind;

// ---- command line ----

TEST(DispatcherOptions, AcceptedForms) {
  // The last three fields have defaults, so a row states them only when it uses --batches, --db or
  // --pace, and every other row checks that they stay unset.
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    std::int64_t heartbeatSec;
    std::string batchesDir = "";
    std::string dbPath = "";
    std::int64_t paceSec = 0;
  };
  // The first row gives the defaults. The others cover the ends of each range (ports 0 and 65535,
  // heartbeat 1 and 86400, pace 1 and 3600), both ways of giving a value, and repeated options,
  // where the last one wins: 5 then 7 gives 7. The brackets around an IPv6 address are not part of
  // the host.
  const Case cases[] = {
      {{}, "127.0.0.1", 8787, 60},
      {{"--listen", "127.0.0.1:0"}, "127.0.0.1", 0, 60},
      {{"--listen=127.0.0.1:9000"}, "127.0.0.1", 9000, 60},
      {{"--listen", "[::1]:65535"}, "::1", 65535, 60},
      {{"--listen", "localhost:1"}, "localhost", 1, 60},
      {{"--heartbeat-sec", "1"}, "127.0.0.1", 8787, 1},
      {{"--heartbeat-sec=86400", "--listen", "0.0.0.0:80"}, "0.0.0.0", 80, 86400},
      {{"--heartbeat-sec", "5", "--heartbeat-sec", "7"}, "127.0.0.1", 8787, 7},
      // The node's forms: one dash, and the value after "=" with one dash.
      {{"-listen", "127.0.0.1:1"}, "127.0.0.1", 1, 60},
      {{"-listen=127.0.0.1:2", "-heartbeat-sec=3"}, "127.0.0.1", 2, 3},
      {{"--listen", "127.0.0.1:4", "--"}, "127.0.0.1", 4, 60},
      {{"--batches", "dir"}, "127.0.0.1", 8787, 60, "dir"},
      {{"-batches=a b", "--batches=/x/y"}, "127.0.0.1", 8787, 60, "/x/y"},
      {{"--db", "d.sqlite", "--pace", "30"}, "127.0.0.1", 8787, 60, "", "d.sqlite", 30},
      {{"--pace=1", "--pace", "3600"}, "127.0.0.1", 8787, 60, "", "", 3600},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    const ParsedCommandLine p = parseCommandLine(c.args);
    // Fatal, because the options of a command line that was not accepted say nothing. The parser's
    // message then shows why the row failed.
    ASSERT_EQ(p.Action, ActionKind::Run) << shown << ": " << p.Error;
    EXPECT_EQ(p.Options.Host, c.host) << shown;
    EXPECT_EQ(p.Options.Port, c.port) << shown;
    EXPECT_EQ(p.Options.HeartbeatSec, c.heartbeatSec) << shown;
    EXPECT_EQ(p.Options.BatchesDir, c.batchesDir) << shown;
    EXPECT_EQ(p.Options.DBPath, c.dbPath) << shown;
    EXPECT_EQ(p.Options.PaceSec, c.paceSec) << shown;
  }
}

TEST(DispatcherOptions, HelpWinsWhereverItStands) {
  // The last row puts --help after a complete, valid option, so the parser must not settle on
  // running before it has read all arguments.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-help"}, {"--listen", "127.0.0.1:1", "--help"}}) {
    EXPECT_EQ(parseCommandLine(args).Action, ActionKind::Help) << ::testing::PrintToString(args);
  }
  EXPECT_NE(usageText().find("--listen HOST:PORT"), std::string::npos);
  EXPECT_NE(usageText().find("--heartbeat-sec N"), std::string::npos);
  EXPECT_NE(usageText().find("--batches DIR"), std::string::npos);
  EXPECT_NE(usageText().find("--db FILE"), std::string::npos);
  EXPECT_NE(usageText().find("--pace SECONDS"), std::string::npos);
}

// The help text and the 404 name every endpoint of the table, with its
// method, once.
TEST(DispatcherEndpoints, TheHelpAndThe404ComeFromTheTable) {
  // Guards the loop below, which would pass without checking anything if the table were empty.
  ASSERT_GE(endpoints().size(), 7u);
  const std::string help = usageText();
  const std::string notFound = notFoundText();
  EXPECT_TRUE(
      notFound.starts_with("not found: this dispatcher serves POST /v1/provider/register, "))
      << notFound;
  // Collects the paths seen so far. insert reports false in `second` for a path that is already
  // there, so a repeated path fails even when its method differs.
  std::set<std::string> paths;
  for (const Endpoint& e : endpoints()) {
    const std::string named = std::string(e.Method) + " " + std::string(e.Path);
    SCOPED_TRACE(named);
    EXPECT_TRUE(paths.insert(std::string(e.Path)).second) << "one entry per path";
    EXPECT_TRUE(e.Method == "GET" || e.Method == "POST");
    EXPECT_NE(e.Handle, nullptr);
    EXPECT_NE(notFound.find(named), std::string::npos) << notFound;
    // The space after the path keeps a path from being found inside a longer one that begins with
    // it.
    const auto at = help.find(std::string(e.Path) + " ");
    ASSERT_NE(at, std::string::npos) << help;
    // Cuts out the whole line around `at`. With line ends at 10 and 50 it starts at 11 and has 50
    // - 10 - 1 = 39 characters. If no line end comes before, rfind gives npos, which wraps to a
    // start of 0 and still yields the right length.
    const std::string line =
        help.substr(help.rfind('\n', at) + 1, help.find('\n', at) - help.rfind('\n', at) - 1);
    // Column 2: each endpoint line is indented by two spaces and begins with the method.
    EXPECT_EQ(line.find(std::string(e.Method)), 2u) << line;
    EXPECT_TRUE(line.ends_with(std::string(e.Summary))) << line;
  }
  // Names the last entry of the table, joined with "and", so an endpoint added at the end needs a
  // change here.
  EXPECT_TRUE(notFound.ends_with(" and GET /v1/attestations")) << notFound;
}

// Each message is compared in full, since it is all that tells a user what to correct.
TEST(DispatcherOptions, WrongCommandLinesSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Where the option itself is at fault, the text uses one dash; where its value is, two dashes.
  // "::1:80" is refused because the last colon could belong to the address or to the port. The
  // value of twenty nines does not fit in 64 bits and must give the same message as any other
  // number outside the range, not wrap round into it.
  const Case cases[] = {
      {{"--port", "1"}, "flag provided but not defined: -port"},
      {{"---listen", "127.0.0.1:1"}, "bad flag syntax: ---listen"},
      {{"serve"}, "unexpected argument \"serve\": this program takes options only"},
      {{"--listen", "127.0.0.1:1", "serve"},
       "unexpected argument \"serve\": this program takes options only"},
      {{"--", "serve"}, "unexpected argument \"serve\": this program takes options only"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"--heartbeat-sec"}, "flag needs an argument: -heartbeat-sec"},
      {{"--batches"}, "flag needs an argument: -batches"},
      {{"--batches="}, "--batches wants a directory, got \"\""},
      {{"--listen", "8787"}, "--listen wants HOST:PORT (for example 127.0.0.1:8787), got \"8787\""},
      {{"--listen", ":8787"},
       "--listen: the host is missing in \":8787\" (use 127.0.0.1 to listen on this machine only)"},
      {{"--listen", "127.0.0.1:65536"},
       "--listen: the port must be a number from 0 to 65535 (0 picks a free one), got \"65536\""},
      {{"--listen", "127.0.0.1:-1"},
       "--listen: the port must be a number from 0 to 65535 (0 picks a free one), got \"-1\""},
      {{"--listen", "127.0.0.1:"},
       "--listen: the port must be a number from 0 to 65535 (0 picks a free one), got \"\""},
      {{"--listen", "::1:80"},
       "--listen: write an IPv6 address in brackets, as in [::1]:8787, got \"::1:80\""},
      {{"--heartbeat-sec", "0"},
       "--heartbeat-sec must be a whole number of seconds from 1 to 86400, got \"0\""},
      {{"--heartbeat-sec=86401"},
       "--heartbeat-sec must be a whole number of seconds from 1 to 86400, got \"86401\""},
      {{"--heartbeat-sec", "1.5"},
       "--heartbeat-sec must be a whole number of seconds from 1 to 86400, got \"1.5\""},
      {{"--db"}, "flag needs an argument: -db"},
      {{"--db="}, "--db wants a file, got \"\""},
      {{"--pace", "0"}, "--pace must be a whole number of seconds from 1 to 3600, got \"0\""},
      {{"--pace", "3601"}, "--pace must be a whole number of seconds from 1 to 3600, got \"3601\""},
      {{"--pace", "soon"}, "--pace must be a whole number of seconds from 1 to 3600, got \"soon\""},
      {{"--heartbeat-sec", "99999999999999999999"},
       "--heartbeat-sec must be a whole number of seconds from 1 to 86400, got "
       "\"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine p = parseCommandLine(c.args);
    EXPECT_EQ(p.Action, ActionKind::Error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.Error, c.error) << ::testing::PrintToString(c.args);
  }
}

// An IPv6 host gets its brackets back here, the reverse of what parsing --listen does, because the
// colon before the port would otherwise be ambiguous.
TEST(DispatcherOptions, BaseURL) {
  EXPECT_EQ(baseURL("127.0.0.1", 8787), "http://127.0.0.1:8787");
  EXPECT_EQ(baseURL("::1", 80), "http://[::1]:80");
}

// ---- provider table ----

class ProviderTableTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so repeated calls from several fixtures are fine and only a negative result is an
  // error.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  static dispatcher::RegisterReq registration(std::string id) {
    dispatcher::RegisterReq r;
    r.ProviderID = std::move(id);
    r.DaemonVersion = "validator-0.1.0";
    r.OS = "linux";
    r.Arch = "amd64";
    return r;
  }
  // The id here need not be the one the token was issued for, and the tests use that to provoke
  // WrongProvider.
  static dispatcher::HeartbeatReq beat(std::string id, std::int64_t uptime) {
    dispatcher::HeartbeatReq b;
    b.ProviderID = std::move(id);
    b.UptimeSec = uptime;
    return b;
  }
  // A fixed origin on both clocks, shifted by `later`.
  Instant at(std::chrono::seconds later) const {
    // Both clocks move by the same amount, so the tests can step through time without sleeping.
    // The times that the table reports are compared with the Wall part.
    return Instant{origin_.Wall + later, origin_.Mono + later};
  }

  // Taken once per test, so that all calls of at() in it share one origin and their differences
  // are exact.
  Instant origin_ = Instant::now();
  // The period is 10 s, which makes the online window of two periods 20 s in the tests below.
  ProviderTable table_{10s};
};

TEST_F(ProviderTableTest, TokensAreFreshLowercaseHex) {
  std::set<std::string> seen;
  // Registers the same provider each time, so a token derived from the id or the time alone would
  // repeat at once: neither changes in this loop.
  for (int i = 0; i < 20; ++i) {
    const std::string token = *table_.registerProvider(registration("p"), at(0s));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_TRUE(seen.insert(token).second) << "token issued twice: " << token;
  }
}

// A provider that restarts registers again under its id. It keeps its single entry, and the old
// token stops working the moment the new one is issued.
TEST_F(ProviderTableTest, ReRegistrationReplacesTheToken) {
  const std::string first = *table_.registerProvider(registration("p"), at(0s));
  const std::string second = *table_.registerProvider(registration("p"), at(1s));
  EXPECT_FALSE(table_.providerFor(first));
  EXPECT_EQ(table_.providerFor(second), "p");
  // The replaced token is unknown, not merely wrong for this provider: the table keeps no memory
  // of it.
  EXPECT_EQ(table_.heartbeat(first, beat("p", 1), at(2s)),
            ProviderTable::BeatOutcome::UnknownToken);
  // Entries are held per identifier, so registering again does not add a second one.
  EXPECT_EQ(table_.list(at(2s)).size(), 1u);
}

// Only the exact current token counts; near misses of every kind fail. The
// comparison runs over every stored token, so the second provider's token
// must not answer for the first one's body either.
TEST_F(ProviderTableTest, OnlyTheExactTokenOfTheNamedProviderIsAccepted) {
  const std::string a = *table_.registerProvider(registration("a"), at(0s));
  const std::string b = *table_.registerProvider(registration("b"), at(0s));
  // The result is always a different digit that is still valid hexadecimal, so only the comparison
  // can reject it.
  auto flip = [](std::string t, std::size_t i) {
    t[i] = t[i] == '0' ? '1' : '0';
    return t;
  };
  // A change in the first, a middle and the last digit, one digit too few, one too many, a space
  // in front, and no token at all. Together they would catch a comparison that stops early, looks
  // only at a prefix or trims its input.
  std::vector<std::string> nearMisses = {
      "", flip(a, 0), flip(a, 31), flip(a, 63), a.substr(0, 63), a + "0", " " + a};
  std::string upper = a;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token could consist of decimal digits only. Its capital form would then be the token itself
  // and would rightly be accepted, so it is no near miss.
  if (upper != a)
    nearMisses.push_back(upper);  // hex digits are compared as bytes
  for (const std::string& t : nearMisses) {
    EXPECT_FALSE(table_.providerFor(t)) << t;
    EXPECT_EQ(table_.heartbeat(t, beat("a", 1), at(1s)), ProviderTable::BeatOutcome::UnknownToken)
        << t;
  }
  // The token of "b" is known, so the outcome is WrongProvider and not UnknownToken. The HTTP side
  // answers these two with different statuses, 403 and 401.
  EXPECT_EQ(table_.heartbeat(b, beat("a", 1), at(1s)), ProviderTable::BeatOutcome::WrongProvider);
  // The correct token still works after all the failed attempts: they neither lock the provider
  // nor replace its token.
  EXPECT_EQ(table_.heartbeat(a, beat("a", 1), at(1s)), ProviderTable::BeatOutcome::Accepted);
  EXPECT_EQ(table_.providerFor(a), "a");
  EXPECT_EQ(table_.providerFor(b), "b");
}

TEST_F(ProviderTableTest, HeartbeatsKeepAProviderOnlineForTwoPeriods) {
  const std::string token = *table_.registerProvider(registration("p"), at(0s));
  // Returns the only entry by value, so it stays valid after the list is gone. at(0) throws on an
  // empty list, where an index would be undefined.
  auto only = [this](Instant when) {
    auto all = table_.list(when);
    EXPECT_EQ(all.size(), 1u);
    return all.at(0);
  };
  // Registered, no heartbeat yet: online from the registration on.
  EXPECT_TRUE(only(at(20s)).Online);
  // The window includes its end: with a period of 10 s the provider is online at 20 s and offline
  // at 21 s.
  EXPECT_FALSE(only(at(21s)).Online);
  EXPECT_EQ(only(at(0s)).Heartbeats, 0);

  // The provider has been offline since 21 s, yet its token is accepted at 30 s. Going offline is
  // only a matter of how it is listed and does not end the registration.
  ASSERT_EQ(table_.heartbeat(token, beat("p", 30), at(30s)), ProviderTable::BeatOutcome::Accepted);
  // The beat at 30 s starts a new window that lasts up to and including 50 s, so the check at 51 s
  // below is the first second outside it.
  ProviderView v = only(at(50s));
  EXPECT_TRUE(v.Online);
  EXPECT_EQ(v.UptimeSec, 30);
  EXPECT_EQ(v.Heartbeats, 1);
  // A heartbeat moves LastSeen but leaves RegisteredAt and the registration record as they were.
  EXPECT_EQ(v.RegisteredAt, at(0s).Wall);
  EXPECT_EQ(v.LastSeen, at(30s).Wall);
  EXPECT_EQ(v.Registration, registration("p"));
  EXPECT_FALSE(only(at(51s)).Online);

  // A refused heartbeat changes nothing.
  ASSERT_EQ(table_.heartbeat(token, beat("q", 99), at(60s)),
            ProviderTable::BeatOutcome::WrongProvider);
  // The refused beat carried an uptime of 99. Seeing 30 and a count of 1 shows that the check of
  // the provider comes before any field is written.
  v = only(at(60s));
  EXPECT_EQ(v.UptimeSec, 30);
  EXPECT_EQ(v.Heartbeats, 1);
}

TEST_F(ProviderTableTest, ListIsOrderedByIdentifier) {
  // Registered in neither alphabetical nor reverse order, so the sorted result cannot be the order
  // of arrival.
  for (const char* id : {"m", "a", "z"})
    ASSERT_TRUE(table_.registerProvider(registration(id), at(0s)));
  std::vector<std::string> ids;
  for (const ProviderView& v : table_.list(at(0s)))
    ids.push_back(v.Registration.ProviderID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "m", "z"}));
}

// ---- answers and log lines ----

TEST(DispatcherService, BearerToken) {
  struct Case {
    const char* header;
    std::optional<std::string_view> token;
  };
  // The scheme is recognised in any letter case and must be followed by a space. Everything after
  // that space is the token, including further spaces. A header with nothing after the scheme
  // counts as having no token, so it leads to "missing" and not to "unknown".
  const Case cases[] = {
      {"Bearer abc", "abc"},     {"bearer abc", "abc"},       {"BEARER a b", "a b"},
      {"Bearer ", std::nullopt}, {"Bearer", std::nullopt},    {"Basic abc", std::nullopt},
      {"", std::nullopt},        {"Bearerabc", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bearerToken(c.header), c.token) << c.header;
}

TEST(DispatcherService, ProvidersListing) {
  using namespace std::chrono;
  // No providers gives an empty array, not null, so a reader can loop over it without a special
  // case.
  EXPECT_EQ(providersJSON({}, 60s), R"({"heartbeat_sec":60,"providers":[]})");

  ProviderView plain;
  plain.Registration.ProviderID = "a<b";
  plain.Registration.DaemonVersion = "validator-0.1.0";
  plain.Registration.OS = "linux";
  plain.Registration.Arch = "amd64";
  // These seconds are 2024-05-01T12:34:56Z, and the 5 s added for LastSeen give 12:35:01Z.
  plain.RegisteredAt = system_clock::time_point{seconds{1714566896}};
  plain.LastSeen = plain.RegisteredAt + 5s;
  plain.UptimeSec = 5;
  plain.Heartbeats = 1;
  plain.Online = true;
  ProviderView withGPU;
  // Everything but the id and the GPU keeps its default, which shows how unset values are written:
  // empty strings, zero counts, false, and 1970-01-01T00:00:00Z for a time that was not set.
  withGPU.Registration.ProviderID = "g";
  withGPU.Registration.GPUs = std::vector<gpu::GPU>{{0, "Card", 8192, "550.1", "GPU-1"}};
  // The period comes from the second argument and is not derived from the providers. Since the
  // whole text is compared, the order of the fields is part of what is checked.
  EXPECT_EQ(providersJSON({plain, withGPU}, 1s),
            R"({"heartbeat_sec":1,"providers":[)"
            R"({"provider_id":"a\u003cb","gpus":null,"daemon_version":"validator-0.1.0",)"
            R"("os":"linux","arch":"amd64","registered_at":"2024-05-01T12:34:56Z",)"
            R"("last_seen":"2024-05-01T12:35:01Z","uptime_sec":5,"heartbeats":1,"online":true},)"
            R"({"provider_id":"g","gpus":[{"index":0,"name":"Card","vram_mib":8192,)"
            R"("driver":"550.1","uuid":"GPU-1"}],"daemon_version":"","os":"","arch":"",)"
            R"("registered_at":"1970-01-01T00:00:00Z","last_seen":"1970-01-01T00:00:00Z",)"
            R"("uptime_sec":0,"heartbeats":0,"online":false}]})");
}

TEST(DispatcherService, RequestLogLineStaysOneLine) {
  using namespace std::chrono;
  // 345 microseconds are 0.345 ms, shown with one decimal as 0.3ms.
  EXPECT_EQ(
      requestLogLine("POST", "/v1/provider/heartbeat", 200, "127.0.0.1", 50412, microseconds{345}),
      "POST /v1/provider/heartbeat 200 127.0.0.1:50412 0.3ms");
  // The unit stays milliseconds above one second too, and an IPv6 peer is put in brackets so that
  // its port can be told apart.
  EXPECT_EQ(requestLogLine("GET", "/v1/providers", 200, "::1", 1, milliseconds{1500}),
            "GET /v1/providers 200 [::1]:1 1500.0ms");
  // The server decodes %0A in a path into a line end; it must not split the line.
  EXPECT_EQ(requestLogLine("GET", "/a\nb \"c\"", 404, "127.0.0.1", 2, std::nullopt),
            R"(GET "/a\nb \"c\"" 404 127.0.0.1:2 -)");
  // An empty path is shown as "", which keeps the number of fields in the line the same. A request
  // without a measured duration gets "-" in the last place.
  EXPECT_EQ(requestLogLine("GET", "", 400, "127.0.0.1", 3, std::nullopt),
            R"(GET "" 400 127.0.0.1:3 -)");
}

TEST(DispatcherService, ShownTextIsOneLineAndCapped) {
  // Text made up of harmless characters is shown bare; a space is already enough to put it in
  // quotes, since a log line separates its fields with spaces.
  EXPECT_EQ(shownCapped("prov-1"), "prov-1");
  EXPECT_EQ(shownCapped("a b"), R"("a b")");
  // Printed as it is, the part after the line end would look like a log entry of its own.
  EXPECT_EQ(shownCapped("x\n2026/12/15 09:15:10 shutdown"), R"("x\n2026/12/15 09:15:10 shutdown")");
  // The escape byte would start a terminal command when someone views the log, so it is shown as
  // \x1b.
  EXPECT_EQ(shownCapped("\x1b[2K"), R"("\x1b[2K")");
  // One byte over the cap. The expected "513 bytes" puts kMaxPeerText at 512, and the count in the
  // text is the full length, not the number of bytes that were kept.
  const std::string longText(kMaxPeerText + 1, 'a');
  EXPECT_EQ(shownCapped(longText), std::string(kMaxPeerText, 'a') + "... (513 bytes)");
  // Text of exactly the cap is shown whole, without the mark for a cut. The check after it has 511
  // letters, a character of two bytes and a "z", 514 bytes in all; the cap falls inside the
  // character, so the whole character goes.
  EXPECT_EQ(shownCapped(std::string(kMaxPeerText, 'a')), std::string(kMaxPeerText, 'a'));
  // A cut never leaves half a character for the quoting to show as bytes.
  EXPECT_EQ(shownCapped(std::string(kMaxPeerText - 1, 'a') + "\xc3\xa9z"),
            std::string(kMaxPeerText - 1, 'a') + "... (514 bytes)");
}

// ---- batch files ----

// A directory of its own below the system's temporary directory, removed
// with everything in it.
class ScratchDir {
 public:
  // Two random numbers in the name keep test processes that run at the same time from sharing a
  // directory.
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("zorvik-shelf-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The overload with an error code does not throw on a file system error, which matters because
    // an exception leaving a destructor ends the program. A failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Two copies would both remove the same directory, the first of them while the other is still in
  // use.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] std::string path() const { return path_.string(); }
  void write(const std::string& name, const std::string& bytes) const {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller reads it. An existing file is replaced, and binary mode writes the bytes
    // unchanged.
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  void copyVector(const std::string& vector, const std::string& as) const {
    // Overwriting is allowed because the shelf test replaces a broken file by a good one under the
    // same name.
    std::filesystem::copy_file(std::filesystem::path(ZORVIK_TESTDATA_DIR) / vector, path_ / as,
                               std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::filesystem::path path_;
};

// The vectors keep their expected results next to the batch under the same base name, for example
// 01-worked-example.root, .sign and .verify.
std::string vectorText(const std::string& name) {
  return fileLine(std::string(ZORVIK_TESTDATA_DIR) + "/" + name);
}

std::vector<std::string> names(const std::vector<BatchFile>& batches) {
  std::vector<std::string> out;
  for (const BatchFile& b : batches)
    out.push_back(b.Name);
  return out;
}

// What a batch file holds, as the node's own checks see it.
TEST(DispatcherBatches, ReadingAFileGivesItsEpochRootAndVerdict) {
  const std::string dir = ZORVIK_TESTDATA_DIR;
  struct Case {
    std::string vector;
    std::int64_t epoch;
    std::int64_t lines;
    bool verifies;
  };
  // The last two rows are batches that fail verification but can be read. For these the reading
  // still has a Batch, with the reason in Problem; Skipped is for files that cannot be handed out.
  const Case cases[] = {
      {"01-worked-example", 42, 2, true},   {"02-empty", 7, 0, true},
      {"08-file-layout", 42, 2, true},      {"09-root-mismatch", 9, 1, false},
      {"11-negative-payout", 11, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vector);
    const BatchReading r = readBatch(dir + "/" + c.vector + ".json", c.vector + ".json");
    ASSERT_TRUE(r.Batch) << r.Skipped;
    EXPECT_EQ(r.Batch->Name, c.vector + ".json");
    EXPECT_EQ(r.Batch->Epoch, c.epoch);
    EXPECT_EQ(r.Batch->Lines, c.lines);
    // An empty Problem means that the batch verified. Otherwise the text must equal the stored
    // .verify line, so the dispatcher's view and the test vector agree word for word.
    EXPECT_EQ(r.Batch->Problem, c.verifies ? "" : vectorText(c.vector + ".verify"));
    // The failing rows are left out because the root that a batch states need not be the computed
    // one there, as in the mismatch vector.
    if (c.verifies) {
      // The root as the file states it equals the computed one here.
      EXPECT_EQ(r.Batch->Root, vectorText(c.vector + ".root"));
    }
  }
}

TEST(DispatcherBatches, FilesThatCannotBeHandedOutSayWhy) {
  ScratchDir d;
  struct Case {
    std::string name;
    std::string bytes;
    std::string skipped;
  };
  // The first two messages are compared in full. For the last two only the file name and line
  // number are given, so the parser's own wording may change without breaking this test. Note that
  // an unknown field is an error and is not skipped over.
  const Case cases[] = {
      {"no-epoch.json", R"({"root":"ab","payouts":[]})",
       "no-epoch.json: no \"epoch\"; a batch is handed out only with its epoch and root"},
      {"no-root.json", R"({"epoch":1,"payouts":[]})",
       "no-root.json: no \"root\"; a batch is handed out only with its epoch and root"},
      {"broken.json", R"({"epoch":1,"root":"ab","payouts":[)", "broken.json:1:"},
      {"extra.json", R"({"epoch":1,"root":"ab","payouts":[],"x":1})", "extra.json:1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.write(c.name, c.bytes);
    // The first argument is the path to open, the second the name used in messages and in the
    // listing.
    const BatchReading r = readBatch(d.path() + "/" + c.name, c.name);
    EXPECT_FALSE(r.Batch);
    EXPECT_TRUE(r.Skipped.starts_with(c.skipped)) << r.Skipped;
  }
  // A file that cannot be opened is reported with its full path and the system's reason, where the
  // cases above give the short name. This can happen when a file goes away between the listing of
  // the directory and the reading.
  const BatchReading missing = readBatch(d.path() + "/gone.json", "gone.json");
  EXPECT_FALSE(missing.Batch);
  EXPECT_EQ(missing.Skipped, "open " + d.path() + "/gone.json: No such file or directory");
}

// Name order; only "*.json" that does not begin with a dot; one file per
// (epoch, root); a file added or changed later is seen on the next look.
TEST(DispatcherBatches, ShelfListsTheDirectoryInNameOrderOncePerBatch) {
  ScratchDir d;
  // Written in another order than the names sort, so the order seen below cannot come from the
  // order of creation.
  d.copyVector("09-root-mismatch.json", "b.json");
  d.copyVector("01-worked-example.json", "a.json");
  d.copyVector("01-worked-example.json", "c-again.json");  // the same batch as a.json
  d.copyVector("08-file-layout.json", "d.json");           // epoch 42 too, another root
  d.copyVector("02-empty.json", ".hidden.json");
  // The name does not end in ".json", so a file that is still being written under such a name
  // stays unseen until it is renamed.
  d.copyVector("02-empty.json", "e.json.tmp");
  d.write("f.json", "not json");
  // A directory whose name fits the pattern must be passed over and must not stop the scan.
  std::filesystem::create_directory(d.path() + "/g.json");

  BatchShelf shelf(d.path());
  // b.json is listed although its root does not verify, and so is d.json, whose epoch equals that
  // of a.json but whose root differs. c-again.json is left out as a repeat of a.json, the first of
  // the two by name.
  EXPECT_EQ(names(shelf.rescan()), (std::vector<std::string>{"a.json", "b.json", "d.json"}));

  // A producer renames a finished batch into place; another is fixed.
  std::filesystem::rename(d.path() + "/e.json.tmp", d.path() + "/0-first.json");
  // f.json could not be read on the first scan. It must be picked up now, so a failed reading may
  // not be remembered once the file has changed.
  d.copyVector("11-negative-payout.json", "f.json");
  const std::vector<BatchFile> now = shelf.rescan();
  EXPECT_EQ(names(now),
            (std::vector<std::string>{"0-first.json", "a.json", "b.json", "d.json", "f.json"}));
  // The positions follow the names: 0-first.json is the empty batch of epoch 7, and f.json at
  // index 4 is the one with the negative payout, epoch 11.
  EXPECT_EQ(now[0].Epoch, 7);
  EXPECT_EQ(now[4].Epoch, 11);
  EXPECT_EQ(now[4].Problem, "negative payout for prov-neg");

  // A file that goes away is no longer handed out; the duplicate steps in.
  std::filesystem::remove(d.path() + "/a.json");
  // With a.json gone, c-again.json is the first file with that epoch and root. It appears at its
  // own place in the name order, not where a.json stood.
  EXPECT_EQ(names(shelf.rescan()), (std::vector<std::string>{"0-first.json", "b.json",
                                                             "c-again.json", "d.json", "f.json"}));
}

// A wrong --batches value is to be found at start and not at the first request, and each kind of
// mistake has a message that says what to do about it.
TEST(DispatcherBatches, TheDirectoryIsCheckedAtStart) {
  ScratchDir d;
  d.write("file", "x");
  EXPECT_TRUE(BatchShelf::checkDirectory(d.path()));
  const auto missing = BatchShelf::checkDirectory(d.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "--batches " + d.path() +
                "/nope: no such directory; make it and put batch files (*.json) in it, or leave "
                "the option out");
  // The path exists but is a plain file, which must not be reported as missing.
  const auto file = BatchShelf::checkDirectory(d.path() + "/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "--batches " + d.path() +
                                        "/file: not a directory; give the directory that holds "
                                        "the batch files (*.json)");
}

// ---- attestations ----

using Key = std::array<std::uint8_t, 64>;

// Reads the raw 64 bytes of an Ed25519 secret key in libsodium's form. A missing or short file
// leaves zeros at the end, and the count makes the test fail in that case.
Key testKey() {
  std::ifstream in(std::filesystem::path(ZORVIK_TESTDATA_DIR) / "test.key", std::ios::binary);
  Key key{};
  in.read(reinterpret_cast<char*>(key.data()), key.size());
  EXPECT_EQ(in.gcount(), 64);
  return key;
}

// In libsodium's form the secret key is the 32-byte seed followed by the 32-byte public key, so
// the public half starts at byte 32 and needs no computing.
std::string publicHex(const Key& key) {
  return toHex(std::span<const std::uint8_t>(key.data() + 32, 32));
}

// A new random pair on each call, so a test that needs the same key twice must keep it. `pk` is
// only there because libsodium wants a place for it; publicHex takes the public key from the
// secret one.
Key otherKey() {
  Key key{};
  std::array<std::uint8_t, 32> pk{};
  EXPECT_EQ(crypto_sign_keypair(pk.data(), key.data()), 0);
  return key;
}

// Builds an attestation whose key and signature belong together. Only the root text is signed:
// neither the epoch nor the provider goes into signRoot, so two providers with the same key and
// root get the same signature. Tests of bad signatures change single fields afterwards.
Attestation signedBy(const std::string& provider, const Key& key, std::int64_t epoch,
                     const std::string& root) {
  Attestation a;
  a.ProviderID = provider;
  a.Epoch = epoch;
  a.Root = root;
  a.PublicKey = publicHex(key);
  a.Signature = workload::signRoot(root, key);
  return a;
}

// Gives each test an empty book and fixed inputs: the test key, the root of the worked example and
// one receipt time. Nothing depends on the clock, so whole log lines and JSON texts can be
// compared.
class AttestationBookTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  const Key key_ = testKey();
  const std::string root_ = vectorText("01-worked-example.root");
  const std::chrono::system_clock::time_point when_{std::chrono::seconds{1714566896}};
  AttestationBook book_;
};

TEST_F(AttestationBookTest, TheTestKeysSignatureOfTheWorkedExampleIsValid) {
  const Attestation a = signedBy("prov-1", key_, 42, root_);
  // The published signature of the test vector, made by zorvik-batch.
  EXPECT_EQ(a.Signature, vectorText("01-worked-example.sign"));
  // attestationProblem looks at the form of the fields only. Whether the signature is right is
  // decided by record, which returns the verdict and the number of valid signatures for this
  // batch.
  EXPECT_EQ(attestationProblem(a), std::nullopt);
  const auto r = *book_.record(a, when_);
  EXPECT_EQ(r.Verdict, Verdict::SignatureValid);
  EXPECT_EQ(r.ValidSignatures, 1);
  // An attestation is found by provider, epoch and root together. Each of the three checks after
  // this one changes exactly one of them and must find nothing.
  EXPECT_TRUE(book_.attested("prov-1", 42, root_));
  EXPECT_FALSE(book_.attested("prov-2", 42, root_));
  EXPECT_FALSE(book_.attested("prov-1", 43, root_));
  EXPECT_FALSE(book_.attested("prov-1", 42, vectorText("08-file-layout.root")));
  // The 3 is the number of nodes to show in "1 of 3". The last argument says that this dispatcher
  // hands out the batch; with false the line ends with a remark about that.
  EXPECT_EQ(attestationLogLine(a, r, 3, true),
            "epoch 42: prov-1 signed, signature valid (1 of 3 nodes)");
}

// Each way a signature can fail to count: each is kept and answered, never
// counted.
TEST_F(AttestationBookTest, BadSignaturesAndChangedKeysAreNotCounted) {
  const std::string otherRoot = vectorText("08-file-layout.root");
  const Key other = otherKey();
  // Gives the batch one valid signature to start from, so the loop below can tell "not counted",
  // which leaves 1, from a count that was lost.
  ASSERT_EQ(book_.record(signedBy("good", key_, 42, root_), when_)->Verdict,
            Verdict::SignatureValid);
  // "changer" attests first with the test key, then with another.
  ASSERT_EQ(book_.record(signedBy("changer", key_, 8, root_), when_)->Verdict,
            Verdict::SignatureValid);

  struct Case {
    std::string name;
    Attestation a;
    Verdict verdict;
  };
  // A real signature by the right key, but over another root. It is moved into an attestation for
  // root_, where it must not verify.
  Attestation otherRootsSignature = signedBy("wrong-root", key_, 42, root_);
  otherRootsSignature.Signature = workload::signRoot(otherRoot, key_);
  Attestation flipped = signedBy("flipped", key_, 42, root_);
  // Replaces one hexadecimal digit by another, so the signature keeps its form and fails only when
  // it is verified.
  flipped.Signature[0] = flipped.Signature[0] == '0' ? '1' : '0';
  // The signature was made with the test key while the attestation names the other key.
  // Verification has to use the key that the attestation states, and that must fail.
  Attestation claimed = signedBy("claimed", key_, 42, root_);
  claimed.PublicKey = publicHex(other);  // the test key's signature, another key claimed
  const std::vector<Case> cases = {
      {"signature of another root", otherRootsSignature, Verdict::SignatureInvalid},
      {"one digit changed", flipped, Verdict::SignatureInvalid},
      {"signature by another key than the attested one", claimed, Verdict::SignatureInvalid},
      {"a valid signature by a changed key", signedBy("changer", other, 42, root_),
       Verdict::KeyChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is well formed, so it would get past the form check and reach the book. The
    // verdict therefore comes from record alone.
    EXPECT_EQ(attestationProblem(c.a), std::nullopt);
    const auto r = *book_.record(c.a, when_);
    EXPECT_EQ(r.Verdict, c.verdict);
    EXPECT_EQ(r.ValidSignatures, 1);  // only "good"
    // A signature that does not count is still kept, so the provider is known to have answered for
    // this batch.
    EXPECT_TRUE(book_.attested(c.a.ProviderID, 42, root_));
  }
  // "changer" used the test key first in epoch 8 and another in epoch 42, so the first key is
  // remembered for the provider and not for each batch. This is the second attestation with the
  // other key, and FirstKey is still the test key: a changed key never takes the place of the
  // first one by being sent again.
  const auto changed = *book_.record(signedBy("changer", other, 42, root_), when_);
  EXPECT_EQ(changed.FirstKey, publicHex(key_));
  EXPECT_EQ(attestationLogLine(signedBy("changer", other, 42, root_), changed, 5, true),
            "epoch 42: changer signed with another public key than it attested with first (first " +
                publicHex(key_) + ", now " + publicHex(other) + "): not counted (1 of 5 nodes)");
  // Recording the same bad attestation again changes nothing in the count, which stays at 1 of 5.
  EXPECT_EQ(attestationLogLine(flipped, *book_.record(flipped, when_), 5, true),
            "epoch 42: flipped signed, signature INVALID: not a signature of root " + root_ +
                " by public key " + publicHex(key_) + " (1 of 5 nodes)");
}

TEST_F(AttestationBookTest, RefusalsResendsAndTheListing) {
  Attestation refusal;
  // A line end in the id shows how it is treated on the way out: quoted in the log line, escaped
  // in the JSON, and left as it is for the lookup in attested().
  refusal.ProviderID = "p\n2";
  refusal.Epoch = 9;
  refusal.Root = std::string(63, '0') + "f";
  refusal.PublicKey = publicHex(key_);
  // An error text in place of a signature is what makes this a refusal: the node reports that the
  // batch failed its verification.
  refusal.Error = "root mismatch: got a want b";
  const auto r = *book_.record(refusal, when_);
  EXPECT_EQ(r.Verdict, Verdict::Refused);
  EXPECT_EQ(r.ValidSignatures, 0);
  // A refusal also counts as an answer for the batch, although it adds no valid signature.
  EXPECT_TRUE(book_.attested("p\n2", 9, refusal.Root));
  // With false as the last argument, the line adds that no batch with this root is handed out
  // here.
  EXPECT_EQ(attestationLogLine(refusal, r, 1, false),
            R"(epoch 9: "p\n2" refused the batch: "root mismatch: got a want b" (0 of 1 nodes); )"
            "no batch with root " +
                refusal.Root + " is handed out here");

  // A resend replaces the earlier attestation of the same provider.
  const Attestation a = signedBy("p1", key_, 42, root_);
  ASSERT_EQ(book_.record(a, when_)->ValidSignatures, 1);
  // The same attestation 5 s later leaves the count at 1, so signatures are counted per provider
  // and not per message. The next line adds a second provider and brings it to 2.
  ASSERT_EQ(book_.record(a, when_ + std::chrono::seconds(5))->ValidSignatures, 1);
  ASSERT_EQ(book_.record(signedBy("p2", key_, 42, root_), when_)->ValidSignatures, 2);

  // The attested batches come back ordered by epoch, 9 before 42, each with its own attestations.
  const std::vector<AttestedBatch> all = book_.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Epoch, 9);
  EXPECT_EQ(all[1].Epoch, 42);
  EXPECT_EQ(all[1].ValidSignatures, 2);
  ASSERT_EQ(all[1].Attestations.size(), 2u);
  // The later time shows that the resend replaced the earlier entry and was not dropped as a
  // repeat.
  EXPECT_EQ(all[1].Attestations[0].ReceivedAt, when_ + std::chrono::seconds(5));

  // The epoch and root match the attested batch, which is how batchesJSON brings a file and its
  // attestations together in one entry.
  BatchFile worked;
  worked.Name = "01-worked-example.json";
  worked.Epoch = 42;
  worked.Root = root_;
  worked.Lines = 2;
  // A batch that nobody has attested yet. It must still be listed, with no signatures and an empty
  // array of attestations.
  BatchFile unattested;
  unattested.Name = "11-negative-payout.json";
  unattested.Epoch = 11;
  unattested.Root = "r11";
  unattested.Lines = 1;
  // A problem is given as the "check" value in the listing. The other file has none and shows "ok"
  // there.
  unattested.Problem = "negative payout for prov-neg";
  const std::string pk = publicHex(key_);
  // One text serves for p1 and p2 below, because both signed the same root with the same key and
  // Ed25519 signatures are deterministic.
  const std::string sig = a.Signature;
  // Files and attested batches are merged by epoch: 9 has attestations but no file, so file,
  // payouts and check are null; 11 has a file only; 42 has both. A refusal shows null as its
  // signature, and a signed entry shows null as its error. The time of p1 is that of the resend,
  // 12:35:01.
  EXPECT_EQ(batchesJSON({worked, unattested}, all),
            R"({"batches":[)"
            R"({"epoch":9,"root":")" +
                refusal.Root +
                R"(","file":null,"payouts":null,"check":null,)"
                R"("valid_signatures":0,"attestations":[{"provider_id":"p\n2","public_key":")" +
                pk +
                R"(","signature":null,"error":"root mismatch: got a want b","verdict":"refused",)"
                R"("first_public_key":")" +
                pk +
                R"(","received_at":"2024-05-01T12:34:56Z"}]},)"
                R"({"epoch":11,"root":"r11","file":"11-negative-payout.json","payouts":1,)"
                R"("check":"negative payout for prov-neg","valid_signatures":0,"attestations":[]},)"
                R"({"epoch":42,"root":")" +
                root_ +
                R"(","file":"01-worked-example.json","payouts":2,)"
                R"("check":"ok","valid_signatures":2,"attestations":[)"
                R"({"provider_id":"p1","public_key":")" +
                pk + R"(","signature":")" + sig +
                R"(","error":null,"verdict":"signature valid","first_public_key":")" + pk +
                R"(","received_at":"2024-05-01T12:35:01Z"},)"
                R"({"provider_id":"p2","public_key":")" +
                pk + R"(","signature":")" + sig +
                R"(","error":null,"verdict":"signature valid","first_public_key":")" + pk +
                R"(","received_at":"2024-05-01T12:34:56Z"}]}]})");
  EXPECT_EQ(batchesJSON({}, {}), R"({"batches":[]})");
}

TEST(DispatcherAttestations, BodiesThatAreNoAttestationSayWhy) {
  // Not real key material: only length and digits matter to attestationProblem, so repeated
  // letters are enough to pass its checks.
  const std::string pk(64, 'a');
  const std::string sig(128, 'b');
  struct Case {
    std::string name;
    std::string body;
    std::string problem;  // "" when it is a valid attestation
  };
  const std::string rootMissing = "root is required: the root that the batch states";
  const std::string badKey =
      "public_key must be 64 lowercase hexadecimal digits: the validator's Ed25519 public key";
  const std::string eitherOr =
      "give either \"signature\" (the batch verified and its root was signed) or \"error\" (the "
      "batch failed verification), not both and not neither";
  const std::string badSig =
      "signature must be 128 lowercase hexadecimal digits: the Ed25519 signature of the root text";
  // The accepted rows come first, one signed and one refused. The wrong ones cover a length that
  // is off with good digits, and the right length with digits that are not allowed: capital
  // letters in the key, and 128 times "g" in the signature. An attestation needs exactly one of
  // signature and error, so having neither and having both give the same text.
  const std::vector<Case> cases = {
      {"signed",
       R"({"provider_id":"p","epoch":1,"root":"r","public_key":")" + pk + R"(","signature":")" +
           sig + R"("})",
       ""},
      {"refused",
       R"({"provider_id":"p","epoch":1,"root":"r","public_key":")" + pk + R"(","error":"e"})", ""},
      {"no root", R"({"provider_id":"p","epoch":1,"public_key":")" + pk + R"(","error":"e"})",
       rootMissing},
      {"short key", R"({"provider_id":"p","root":"r","public_key":"ab","error":"e"})", badKey},
      {"capital key",
       R"({"provider_id":"p","root":"r","public_key":")" + std::string(64, 'A') +
           R"(","error":"e"})",
       badKey},
      {"neither", R"({"provider_id":"p","root":"r","public_key":")" + pk + R"("})", eitherOr},
      {"both",
       R"({"provider_id":"p","root":"r","public_key":")" + pk + R"(","signature":")" + sig +
           R"(","error":"e"})",
       eitherOr},
      {"short signature",
       R"({"provider_id":"p","root":"r","public_key":")" + pk + R"(","signature":"abc"})", badSig},
      {"signature not hex",
       R"({"provider_id":"p","root":"r","public_key":")" + pk + R"(","signature":")" +
           std::string(128, 'g') + R"("})",
       badSig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attestation a;
    // Decoding succeeds even for the rows with missing or malformed fields. It only checks the
    // JSON types, and attestationProblem has to find the rest, so a caller needs both steps.
    ASSERT_TRUE(decode(c.body, a));
    EXPECT_EQ(a.ProviderID, "p");
    // No problem is returned as an empty optional, which value_or turns into the "" that the table
    // uses for a valid row.
    EXPECT_EQ(attestationProblem(a).value_or(""), c.problem);
  }
  Attestation wrongType;
  // A number given as text is already refused while decoding, and the message names the record and
  // the field, so the sender can find the mistake.
  const auto read = decode(R"({"provider_id":"p","epoch":"1"})", wrongType);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "json: value of \"Attestation.epoch\" must be a whole number in the signed 64-bit "
            "range, got string");
  // The request for a batch needs nothing but the provider id to decode.
  BatchRequest fetch;
  ASSERT_TRUE(decode(R"({"provider_id":"node-1"})", fetch));
  EXPECT_EQ(fetch.ProviderID, "node-1");
}

}  // namespace
}  // namespace zorvik::test
