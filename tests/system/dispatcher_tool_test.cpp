// The local dispatcher's parts without the network: its command line, the
// provider table (tokens, heartbeats, online window), the providers listing
// and the request log line.
#include <sodium.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/dispatcher/listing.h"
#include "tools/dispatcher/options.h"
#include "tools/dispatcher/providers.h"
#include "tools/dispatcher/service.h"

namespace zorvik::test {
namespace {

using namespace zorvik::localdispatcher;

using namespace std::chrono_literals;
using Action = ParsedCommandLine::Action;

// ---- command line ----

TEST(DispatcherOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    std::int64_t heartbeatSec;
  };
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
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    const ParsedCommandLine p = parseCommandLine(c.args);
    // A row that does not parse to Run ends the test here, because its options would say nothing
    // useful. The mismatches below let the remaining rows go on.
    ASSERT_EQ(p.action, Action::Run) << shown << ": " << p.error;
    EXPECT_EQ(p.options.host, c.host) << shown;
    EXPECT_EQ(p.options.port, c.port) << shown;
    EXPECT_EQ(p.options.heartbeatSec, c.heartbeatSec) << shown;
  }
}

TEST(DispatcherOptions, HelpWinsWhereverItStands) {
  // The last row puts help after a complete and valid --listen pair, which by itself would give
  // Run.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-help"}, {"--listen", "127.0.0.1:1", "--help"}}) {
    EXPECT_EQ(parseCommandLine(args).action, Action::Help) << ::testing::PrintToString(args);
  }
  // Only the two option spellings with their placeholders are pinned, so the rest of the usage
  // text can be reworded freely.
  EXPECT_NE(usageText().find("--listen HOST:PORT"), std::string::npos);
  EXPECT_NE(usageText().find("--heartbeat-sec N"), std::string::npos);
}

TEST(DispatcherOptions, WrongCommandLinesSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages are compared whole, so any rewording has to be made here too. Errors about a flag
  // itself name it with one dash however it was typed, as "--port" gives "-port", while bad syntax
  // is quoted as typed and complaints about a value write two dashes.
  const Case cases[] = {
      {{"--port", "1"}, "flag provided but not defined: -port"},
      {{"---listen", "127.0.0.1:1"}, "bad flag syntax: ---listen"},
      {{"serve"}, "unexpected argument \"serve\": this program takes options only"},
      {{"--listen", "127.0.0.1:1", "serve"},
       "unexpected argument \"serve\": this program takes options only"},
      {{"--", "serve"}, "unexpected argument \"serve\": this program takes options only"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"--heartbeat-sec"}, "flag needs an argument: -heartbeat-sec"},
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
      {{"--heartbeat-sec", "99999999999999999999"},
       "--heartbeat-sec must be a whole number of seconds from 1 to 86400, got "
       "\"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine p = parseCommandLine(c.args);
    EXPECT_EQ(p.action, Action::Error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(DispatcherOptions, BaseURL) {
  // The brackets that parsing strips from an IPv6 host have to come back in the URL, otherwise the
  // colons of "::1" would run into the one before the port.
  EXPECT_EQ(baseURL("127.0.0.1", 8787), "http://127.0.0.1:8787");
  EXPECT_EQ(baseURL("::1", 80), "http://[::1]:80");
}

// ---- provider table ----

class ProviderTableTest : public ::testing::Test {
 protected:
  // sodium_init() returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure. SetUp runs before each test of the fixture, so 1 has to pass as well.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Equal identifiers give equal records, which lets a test compare what the table stored with a
  // second call. GPUs stays unset.
  static dispatcher::RegisterReq registration(std::string id) {
    dispatcher::RegisterReq r;
    r.ProviderID = std::move(id);
    r.DaemonVersion = "validator-0.1.0";
    r.OS = "linux";
    r.Arch = "amd64";
    return r;
  }
  // The uptime is the provider's own claim and is independent of the instant handed to heartbeat()
  // with it.
  static dispatcher::HeartbeatReq beat(std::string id, std::int64_t uptime) {
    dispatcher::HeartbeatReq b;
    b.ProviderID = std::move(id);
    b.UptimeSec = uptime;
    return b;
  }
  // A fixed origin on both clocks, shifted by `later`.
  Instant at(std::chrono::seconds later) const {
    // Both clocks move by the same amount, so tests can step through time without sleeping and
    // still compare the wall times that the table reports.
    return Instant{origin_.wall + later, origin_.mono + later};
  }

  Instant origin_ = Instant::now();
  // With a period of 10 seconds, the two-period online window is 20 seconds long.
  ProviderTable table_{10s};
};

TEST_F(ProviderTableTest, TokensAreFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // The same identifier registers every time, so a token derived from the registration alone
    // would repeat and fail the set insertion below.
    const std::string token = table_.registerProvider(registration("p"), at(0s));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_TRUE(seen.insert(token).second) << "token issued twice: " << token;
  }
}

TEST_F(ProviderTableTest, ReRegistrationReplacesTheToken) {
  const std::string first = table_.registerProvider(registration("p"), at(0s));
  const std::string second = table_.registerProvider(registration("p"), at(1s));
  // The old token stops working at once, even for a heartbeat that names the right provider, and
  // the second registration takes over the existing entry instead of adding one.
  EXPECT_FALSE(table_.providerFor(first));
  EXPECT_EQ(table_.providerFor(second), "p");
  EXPECT_EQ(table_.heartbeat(first, beat("p", 1), at(2s)),
            ProviderTable::BeatOutcome::UnknownToken);
  EXPECT_EQ(table_.list(at(2s)).size(), 1u);
}

// Only the exact current token counts; near misses of every kind fail. The
// comparison runs over every stored token, so the second provider's token
// must not answer for the first one's body either.
TEST_F(ProviderTableTest, OnlyTheExactTokenOfTheNamedProviderIsAccepted) {
  const std::string a = table_.registerProvider(registration("a"), at(0s));
  const std::string b = table_.registerProvider(registration("b"), at(0s));
  // The replacement always differs from the original character and is still a lowercase hex digit,
  // so a flipped token is wrong in its value only, not in its form. The string is taken by value,
  // which leaves the real token intact.
  auto flip = [](std::string t, std::size_t i) {
    t[i] = t[i] == '0' ? '1' : '0';
    return t;
  };
  // Single changes at the first, a middle and the last position would catch a comparison that
  // stops early; the shortened, lengthened and shifted forms would catch one that ignores length
  // or trims spaces.
  std::vector<std::string> nearMisses = {
      "", flip(a, 0), flip(a, 31), flip(a, 63), a.substr(0, 63), a + "0", " " + a};
  std::string upper = a;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token that happened to contain only decimal digits has no separate uppercase form. Adding it
  // would put the valid token among those that must be refused.
  if (upper != a)
    nearMisses.push_back(upper);  // hex digits are compared as bytes
  for (const std::string& t : nearMisses) {
    EXPECT_FALSE(table_.providerFor(t)) << t;
    EXPECT_EQ(table_.heartbeat(t, beat("a", 1), at(1s)), ProviderTable::BeatOutcome::UnknownToken)
        << t;
  }
  // A valid token with another provider's name in the body gets its own outcome, distinct from an
  // unknown token. The acceptance that follows shows that none of the refusals spoiled the first
  // token.
  EXPECT_EQ(table_.heartbeat(b, beat("a", 1), at(1s)), ProviderTable::BeatOutcome::WrongProvider);
  EXPECT_EQ(table_.heartbeat(a, beat("a", 1), at(1s)), ProviderTable::BeatOutcome::Accepted);
  EXPECT_EQ(table_.providerFor(a), "a");
  EXPECT_EQ(table_.providerFor(b), "b");
}

TEST_F(ProviderTableTest, HeartbeatsKeepAProviderOnlineForTwoPeriods) {
  const std::string token = table_.registerProvider(registration("p"), at(0s));
  // Returns a copy, so a view taken earlier is unaffected by later heartbeats. The size check is
  // an EXPECT because ASSERT cannot be used in a function that returns a value; at(0) then throws
  // on an empty list.
  auto only = [this](Instant when) {
    auto all = table_.list(when);
    EXPECT_EQ(all.size(), 1u);
    return all.at(0);
  };
  // Registered, no heartbeat yet: online from the registration on.
  EXPECT_TRUE(only(at(20s)).online);
  // The window includes its end: 20 seconds after registration still counts as online, 21 does
  // not.
  EXPECT_FALSE(only(at(21s)).online);
  EXPECT_EQ(only(at(0s)).heartbeats, 0);

  // By 30 seconds the provider has already gone offline, yet its token still works. The beat
  // restarts the window, which now runs to 50 seconds.
  ASSERT_EQ(table_.heartbeat(token, beat("p", 30), at(30s)), ProviderTable::BeatOutcome::Accepted);
  ProviderView v = only(at(50s));
  EXPECT_TRUE(v.online);
  EXPECT_EQ(v.uptimeSec, 30);
  EXPECT_EQ(v.heartbeats, 1);
  // Heartbeats move lastSeen only; the registration time stays where it was.
  EXPECT_EQ(v.registeredAt, at(0s).wall);
  EXPECT_EQ(v.lastSeen, at(30s).wall);
  EXPECT_EQ(v.registration, registration("p"));
  EXPECT_FALSE(only(at(51s)).online);

  // A refused heartbeat changes nothing.
  ASSERT_EQ(table_.heartbeat(token, beat("q", 99), at(60s)),
            ProviderTable::BeatOutcome::WrongProvider);
  // The refused beat claimed an uptime of 99, so 30 and a count of 1 show that neither value was
  // touched.
  v = only(at(60s));
  EXPECT_EQ(v.uptimeSec, 30);
  EXPECT_EQ(v.heartbeats, 1);
}

TEST_F(ProviderTableTest, ListIsOrderedByIdentifier) {
  // The identifiers are registered in an order that is neither ascending nor descending, so
  // insertion order cannot pass for sorted order.
  for (const char* id : {"m", "a", "z"})
    (void)table_.registerProvider(registration(id), at(0s));
  std::vector<std::string> ids;
  for (const ProviderView& v : table_.list(at(0s)))
    ids.push_back(v.registration.ProviderID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "m", "z"}));
}

// ---- answers and log lines ----

TEST(DispatcherService, BearerToken) {
  struct Case {
    const char* header;
    std::optional<std::string_view> token;
  };
  // The scheme matches in any letter case, and everything after its space is the token, inner
  // spaces included. A missing space or an empty token yields nullopt, not an empty string.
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
  // No providers gives an empty array, whereas a provider whose GPUs are unset gets null in the
  // listing below.
  EXPECT_EQ(providersJSON({}, 60s), R"({"heartbeat_sec":60,"providers":[]})");

  ProviderView plain;
  plain.registration.ProviderID = "a<b";
  plain.registration.DaemonVersion = "validator-0.1.0";
  plain.registration.OS = "linux";
  plain.registration.Arch = "amd64";
  // This is 2024-05-01T12:34:56Z; five seconds more carries into the next minute, 12:35:01.
  plain.registeredAt = system_clock::time_point{seconds{1714566896}};
  plain.lastSeen = plain.registeredAt + 5s;
  plain.uptimeSec = 5;
  plain.heartbeats = 1;
  plain.online = true;
  // Everything not set here keeps its default, which pins how those print: empty strings, the 1970
  // epoch for both times, zero counts and false.
  ProviderView withGPU;
  withGPU.registration.ProviderID = "g";
  withGPU.registration.GPUs = std::vector<gpu::GPU>{{0, "Card", 8192, "550.1", "GPU-1"}};
  // The comparison is on text, so key order and the absence of spaces are part of what is checked.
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
  // Durations print in milliseconds with one decimal, so 345 microseconds, or 0.345 ms, becomes
  // 0.3ms.
  EXPECT_EQ(
      requestLogLine("POST", "/v1/provider/heartbeat", 200, "127.0.0.1", 50412, microseconds{345}),
      "POST /v1/provider/heartbeat 200 127.0.0.1:50412 0.3ms");
  // Long durations stay in milliseconds instead of switching to seconds, and an IPv6 peer is
  // bracketed to keep its port apart.
  EXPECT_EQ(requestLogLine("GET", "/v1/providers", 200, "::1", 1, milliseconds{1500}),
            "GET /v1/providers 200 [::1]:1 1500.0ms");
  // The server decodes %0A in a path into a line end; it must not split the line.
  EXPECT_EQ(requestLogLine("GET", "/a\nb \"c\"", 404, "127.0.0.1", 2, std::nullopt),
            R"(GET "/a\nb \"c\"" 404 127.0.0.1:2 -)");
  // An empty path is written as a quoted empty string, so the line keeps the same number of
  // fields. A request without a duration ends in "-".
  EXPECT_EQ(requestLogLine("GET", "", 400, "127.0.0.1", 3, std::nullopt),
            R"(GET "" 400 127.0.0.1:3 -)");
}

}  // namespace
}  // namespace zorvik::test
