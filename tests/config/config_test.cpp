#include "config/config.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "config/options.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using namespace zorvik::config;

using Kind = ParseOutcome::OutcomeKind;
using Values = std::map<std::string, std::string, std::less<>>;

const std::vector<OptionSpec> kSpecs = {
    {"id", "provider ID issued at https://example.test/signup", ""},
    {"dispatcher", "dispatcher base URL", "https://api.example.test"},
    {"ollama", "local Ollama base URL", "http://127.0.0.1:11434"},
    {"wallet", "wallet address", ""},
    {"state", "state directory", "Zorvik"},
};

ParseOutcome parse(std::vector<std::string_view> args) {
  return parseOptions(kSpecs, args);
}

std::string describe(const std::vector<std::string_view>& args) {
  std::string s;
  for (std::string_view a : args)
    s += "[" + std::string(a) + "]";
  return s;
}

TEST(ParseOptions, Values) {
  struct Row {
    std::vector<std::string_view> args;
    Values want;
  };
  const Row rows[] = {
      {{}, {}},
      {{"--id=abc"}, {{"id", "abc"}}},
      {{"-id=abc"}, {{"id", "abc"}}},
      {{"--id", "abc"}, {{"id", "abc"}}},
      {{"-id", "abc"}, {{"id", "abc"}}},
      {{"--id", "-x"}, {{"id", "-x"}}},  // the next argument is the value, dash or not
      {{"-id", "-h"}, {{"id", "-h"}}},
      {{"--id", "--"}, {{"id", "--"}}},
      {{"--id="}, {{"id", ""}}},
      {{"--id=a=b"}, {{"id", "a=b"}}},
      {{"--id=a", "--id=b"}, {{"id", "b"}}},  // last one wins
      {{"--id", "a", "-wallet", "w", "--state=s"}, {{"id", "a"}, {"wallet", "w"}, {"state", "s"}}},
      // Parsing stops at the first non-option; the rest is ignored silently.
      {{"run", "--id=abc"}, {}},
      {{"", "--id=abc"}, {}},
      {{"-", "--id=abc"}, {}},
      {{"--id=a", "x", "--bogus", "---"}, {{"id", "a"}}},
      // A lone "--" ends the options and is skipped.
      {{"--", "--id=abc"}, {}},
      {{"--id=a", "--", "--wallet=w"}, {{"id", "a"}}},
      {{"run", "-h"}, {}},
  };
  for (const Row& r : rows) {
    const ParseOutcome out = parse(r.args);
    EXPECT_EQ(out.Kind, Kind::Parsed) << describe(r.args) << " " << out.Message;
    EXPECT_EQ(out.Values, r.want) << describe(r.args);
  }
}

TEST(ParseOptions, RestIsTheFirstArgumentLeftUnread) {
  const std::pair<std::vector<std::string_view>, std::size_t> rows[] = {
      {{}, 0},
      {{"--id", "a"}, 2},
      {{"run", "--id=abc"}, 0},
      {{"--id=a", "x", "--bogus"}, 1},
      {{"--", "--id=abc"}, 1},
      {{"--id=a", "--"}, 2},
      {{"--id", "--"}, 2},  // "--" as the value of -id
  };
  for (const auto& [args, rest] : rows) {
    const ParseOutcome out = parse(args);
    ASSERT_EQ(out.Kind, Kind::Parsed) << describe(args);
    EXPECT_EQ(out.Rest, rest) << describe(args);
  }
}

TEST(ParseOptions, Errors) {
  struct Row {
    std::vector<std::string_view> args;
    const char* message;
  };
  const Row rows[] = {
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--ID=abc"}, "flag provided but not defined: -ID"},  // case counts
      {{"--id=a", "--nope", "x"}, "flag provided but not defined: -nope"},
      {{"--nope", "-h"}, "flag provided but not defined: -nope"},
      {{"--id"}, "flag needs an argument: -id"},
      {{"-wallet", "w", "-state"}, "flag needs an argument: -state"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"-id=a", "---id=b"}, "bad flag syntax: ---id=b"},
  };
  for (const Row& r : rows) {
    const ParseOutcome out = parse(r.args);
    EXPECT_EQ(out.Kind, Kind::Error) << describe(r.args);
    EXPECT_EQ(out.Message, r.message) << describe(r.args);
  }
}

TEST(ParseOptions, Help) {
  const std::vector<std::vector<std::string_view>> rows = {
      {"-h"},      {"--h"},       {"-help"},           {"--help"},        {"-h=1"},
      {"--help="}, {"-help=yes"}, {"--id", "x", "-h"}, {"-h", "--bogus"},
  };
  for (const auto& args : rows)
    EXPECT_EQ(parse(args).Kind, Kind::Help) << describe(args);
}

TEST(ParseOptions, DefinedHelpOptionIsAValue) {
  const std::vector<OptionSpec> specs = {{"h", "host", ""}};
  const std::vector<std::string_view> args = {"-h", "x"};
  const ParseOutcome out = parseOptions(specs, args);
  EXPECT_EQ(out.Kind, Kind::Parsed);
  EXPECT_EQ(out.Values, (Values{{"h", "x"}}));
}

TEST(UsageText, LexicalOrderAndQuotedDefaults) {
  EXPECT_EQ(usageText("/usr/bin/zorvd-validator", kSpecs),
            "Usage of /usr/bin/zorvd-validator:\n"
            "  -dispatcher string\n"
            "    \tdispatcher base URL (default \"https://api.example.test\")\n"
            "  -id string\n"
            "    \tprovider ID issued at https://example.test/signup\n"
            "  -ollama string\n"
            "    \tlocal Ollama base URL (default \"http://127.0.0.1:11434\")\n"
            "  -state string\n"
            "    \tstate directory (default \"Zorvik\")\n"
            "  -wallet string\n"
            "    \twallet address\n");
  const std::vector<OptionSpec> odd = {{"b", "two\nlines", R"(C:\Users\"me")"}};
  EXPECT_EQ(usageText("p", odd),
            "Usage of p:\n"
            "  -b string\n"
            "    \ttwo\n"
            "    \tlines (default \"C:\\\\Users\\\\\\\"me\\\"\")\n");
}

// The environment tests below change this process's environment; every test
// runs in a process of its own (one test per CTest entry).
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"ZORVIK_PROVIDER_ID", "ZORVIK_DISPATCHER", "ZORVIK_OLLAMA", "ZORVIK_WALLET",
          "LOCALAPPDATA", "ZORVIK_BATCH_SOURCE", "ZORVIK_NEW_SIGNING_RECORD"}) {
      setEnv(name, std::nullopt);
    }
    ASSERT_FALSE(tmp_.path().empty());
  }
  // Runs Load with "prog" and `args`.
  static Result<Config> load(const std::vector<const char*>& args) {
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Load("0.1.0", static_cast<int>(argv.size()), argv.data());
  }
  // `name` inside the test's temporary directory.
  std::string path(std::string_view name) const { return tmp_.path(name); }

  zorvik::test::TempDir tmp_;
};

TEST_F(EnvTest, EnvOrTreatsEmptyAsUnset) {
  EXPECT_EQ(envOr("ZORVIK_OLLAMA", "fb"), "fb");
  setEnv("ZORVIK_OLLAMA", "");
  EXPECT_EQ(envOr("ZORVIK_OLLAMA", "fb"), "fb");
  setEnv("ZORVIK_OLLAMA", "http://o");
  EXPECT_EQ(envOr("ZORVIK_OLLAMA", "fb"), "http://o");
}

TEST_F(EnvTest, DefaultStateDir) {
  struct Row {
    std::optional<std::string> localAppData;
    const char* want;
  };
  const Row rows[] = {
      {std::nullopt, "Zorvik"},  // relative to the working directory
      {"", "Zorvik"},
#ifdef _WIN32
      {R"(C:\Users\me\AppData\Local)", R"(C:\Users\me\AppData\Local\Zorvik)"},
      {R"(C:\Users\me\AppData\Local\)", R"(C:\Users\me\AppData\Local\Zorvik)"},
      {"C:/data//local/", R"(C:\data\local\Zorvik)"},
      {R"(\\host\share)", R"(\\host\share\Zorvik)"},
      {"C:", "C:Zorvik"},  // the drive's current directory, as given
#else
      {"/data//local/", "/data/local/Zorvik"},
      {"/", "/Zorvik"},
#endif
  };
  for (const Row& r : rows) {
    setEnv("LOCALAPPDATA", r.localAppData);
    EXPECT_EQ(defaultStateDir(), r.want) << r.localAppData.value_or("(unset)");
  }
}

TEST_F(EnvTest, UsageShowsDefaultsFromTheEnvironment) {
#ifdef _WIN32
  // A backslash shows doubled.
  const std::string localAppData = R"(C:\la)";
  const std::string shownState = R"(C:\\la\\Zorvik)";
#else
  const std::string localAppData = "/la";
  const std::string shownState = "/la/Zorvik";
#endif
  setEnv("ZORVIK_WALLET", "Wa\"llet");
  setEnv("ZORVIK_DISPATCHER", "");  // empty: the built-in endpoint
  setEnv("LOCALAPPDATA", localAppData);
  EXPECT_EQ(usageText("./zv", optionSpecs()),
            "Usage of ./zv:\n"
            "  -dispatcher string\n"
            "    \tdispatcher base URL (default \"https://api.zorvik.network\")\n"
            "  -id string\n"
            "    \tprovider ID issued at https://zorvik.network/signup\n"
            "  -ollama string\n"
            "    \tlocal Ollama base URL (default \"http://127.0.0.1:11434\")\n"
            "  -state string\n"
            "    \tstate directory (default \"" +
                shownState +
                "\")\n"
                "  -wallet string\n"
                "    \tSolana wallet address for USDC + $ZORV payouts (default \"Wa\\\"llet\")\n");
  setEnv("ZORVIK_PROVIDER_ID", "p-7");
  EXPECT_NE(usageText("./zv", optionSpecs()).find("signup (default \"p-7\")\n"), std::string::npos);
}

TEST_F(EnvTest, BuiltInConstants) {
  EXPECT_EQ(kDefaultDispatcherURL.rfind("https://", 0), 0u);
  EXPECT_NE(kDefaultDispatcherURL.back(), '/');
}

TEST_F(EnvTest, PrecedenceOptionThenEnvironmentThenDefault) {
  const std::string state = path("state");
  setEnv("ZORVIK_PROVIDER_ID", "abc");
  auto cfg = load({"--state", state.c_str()});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ProviderID, "abc");
  EXPECT_EQ(cfg->DispatcherURL, "https://api.zorvik.network");
  EXPECT_EQ(cfg->OllamaURL, "http://127.0.0.1:11434");
  EXPECT_EQ(cfg->WalletAddress, "");
  EXPECT_EQ(cfg->StateDir, state);
  EXPECT_EQ(cfg->Version, "0.1.0");

  setEnv("ZORVIK_DISPATCHER", "http://env-dispatcher");
  setEnv("ZORVIK_OLLAMA", "http://env-ollama");
  setEnv("ZORVIK_WALLET", "env-wallet");
  cfg = load({"--state", state.c_str()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DispatcherURL, "http://env-dispatcher");
  EXPECT_EQ(cfg->OllamaURL, "http://env-ollama");
  EXPECT_EQ(cfg->WalletAddress, "env-wallet");

  cfg = load({"--id=xyz", "-dispatcher", "http://opt-d", "--ollama=http://opt-o",
              "-wallet=", "--state", state.c_str()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ProviderID, "xyz");
  EXPECT_EQ(cfg->DispatcherURL, "http://opt-d");
  EXPECT_EQ(cfg->OllamaURL, "http://opt-o");
  EXPECT_EQ(cfg->WalletAddress, "");  // an empty option value still wins
}

TEST_F(EnvTest, EmptyDispatcherVariableMeansBuiltIn) {
  setEnv("ZORVIK_DISPATCHER", "");
  const std::string state = path("s");
  auto cfg = load({"--id=p", "--state", state.c_str()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DispatcherURL, kDefaultDispatcherURL);
}

TEST_F(EnvTest, MissingProviderCreatesNothing) {
  const std::string state = path("state");
  struct Row {
    const char* env;  // ZORVIK_PROVIDER_ID, or nullptr for unset
    std::vector<const char*> args;
  };
  const Row rows[] = {
      {nullptr, {"--state", state.c_str()}},
      {"abc", {"--id=", "--state", state.c_str()}},
      {nullptr, {"--state", state.c_str(), "run", "--id=abc"}},
  };
  for (const Row& r : rows) {
    setEnv("ZORVIK_PROVIDER_ID", r.env ? std::optional<std::string>(r.env) : std::nullopt);
    const auto cfg = load(r.args);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(),
              "provider ID required: pass --id=<id> or set ZORVIK_PROVIDER_ID");
    EXPECT_FALSE(isDir(state));
  }
}

TEST_F(EnvTest, BatchSourceFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::optional<BatchSourceKind> want;  // nullopt: an error
  } rows[] = {
      {std::nullopt, BatchSourceKind::None},
      {"", BatchSourceKind::None},
      {"dispatcher", BatchSourceKind::Dispatcher},
      {"Dispatcher", std::nullopt},
      {"dispatcher ", std::nullopt},
      {"file", std::nullopt},
      {"line\nbreak", std::nullopt},
  };
  int row = 0;
  for (const auto& r : rows) {
    const std::string shown = r.value ? *r.value : "(unset)";
    const std::string state = path("state" + std::to_string(++row));
    setEnv("ZORVIK_BATCH_SOURCE", r.value);
    const auto cfg = load({"--id", "p", "--state", state.c_str()});
    if (r.want) {
      ASSERT_TRUE(cfg) << shown << ": " << cfg.error().message();
      EXPECT_EQ(cfg->BatchSource, *r.want) << shown;
      continue;
    }
    ASSERT_FALSE(cfg) << shown;
    EXPECT_EQ(cfg.error().message(),
              "ZORVIK_BATCH_SOURCE=" + quote(*r.value) +
                  " is not a batch source: set it to \"dispatcher\" to take batches from the "
                  "dispatcher, or leave it unset or empty for none");
    EXPECT_FALSE(isDir(state)) << shown << ": nothing is created";
  }
}

TEST_F(EnvTest, NewSigningRecordFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::optional<bool> want;  // nullopt: an error
  } rows[] = {
      {std::nullopt, false}, {"", false},           {"1", true},
      {"0", std::nullopt},   {"yes", std::nullopt}, {"1 ", std::nullopt},
  };
  int row = 0;
  for (const auto& r : rows) {
    const std::string shown = r.value ? *r.value : "(unset)";
    const std::string state = path("fresh" + std::to_string(++row));
    setEnv("ZORVIK_NEW_SIGNING_RECORD", r.value);
    const auto cfg = load({"--id", "p", "--state", state.c_str()});
    if (r.want) {
      ASSERT_TRUE(cfg) << shown << ": " << cfg.error().message();
      EXPECT_EQ(cfg->NewSigningRecord, *r.want) << shown;
      continue;
    }
    ASSERT_FALSE(cfg) << shown;
    EXPECT_EQ(cfg.error().message(),
              "ZORVIK_NEW_SIGNING_RECORD=" + quote(*r.value) +
                  " is not understood: set it to \"1\" to enter a validator key that has never "
                  "signed into the signing record, or leave it unset or empty");
    EXPECT_FALSE(isDir(state)) << shown << ": nothing is created";
  }
}

TEST_F(EnvTest, StateDirCreatedWithParentsOrLeftAlone) {
  const std::string state = path(std::string("a") + kSep + "b" + kSep + "state");
  auto cfg = load({"--id=p", "--state", state.c_str()});
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(isDir(state));
  zorvik::test::writePlain(state + kSep + "kept", "x");
  cfg = load({"--id=p", "--state", state.c_str()});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(zorvik::test::entries(state), std::vector<std::string>{"kept"});
}

#ifndef _WIN32
TEST_F(EnvTest, StateDirModeOrLeftAlone) {
  const std::string state = path("a/b/state");
  ::umask(022);
  auto cfg = load({"--id=p", "--state", state.c_str()});
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(isDir(state));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  cfg = load({"--id=p", "--state", state.c_str()});
  ASSERT_TRUE(cfg);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
#endif

TEST_F(EnvTest, StateDirFromLocalAppDataOrWorkingDirectory) {
  setEnv("LOCALAPPDATA", path("appdata"));
  auto cfg = load({"--id=p"});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->StateDir, path(std::string("appdata") + kSep + "Zorvik"));
  EXPECT_TRUE(isDir(path(std::string("appdata") + kSep + "Zorvik")));

  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    setEnv("LOCALAPPDATA", value);
    const std::string cwd = path(value ? "empty" : "unset");
    ASSERT_TRUE(platform::mkdirAll(cwd, 0755));
    {
      zorvik::test::InDirectory in(cwd);
      cfg = load({"--id=p"});
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->StateDir, "Zorvik");
    EXPECT_TRUE(isDir(cwd + kSep + "Zorvik"));
  }
}

TEST_F(EnvTest, StateDirErrorIsWrapped) {
  const std::string file = path("file");
  zorvik::test::writePlain(file, "x");
  const std::string state = file + kSep + "state";
  const auto cfg = load({"--id=p", "--state", state.c_str()});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "state dir: mkdir " + file + ": not a directory");
  ASSERT_NE(cfg.error().cause(), nullptr);
  EXPECT_EQ(cfg.error().cause()->message(), "mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace zorvik::test
