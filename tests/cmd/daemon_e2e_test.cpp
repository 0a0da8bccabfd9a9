// End-to-end tests of the zorvd-validator binary: exit statuses, standard
// output against standard error, the files it creates, and signals. Each test
// runs the real binary in a scratch directory with a controlled environment.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/loopback_dispatcher.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

// Goes into the expected "Usage of" line, so the usage must name the program exactly like this.
constexpr char kArgv0[] = "zorvd-validator";

using Outcome = DaemonRun;

// Fresh random content for key files. A size of zero is a real case here (the empty key file), and
// then an empty vector's data pointer is not handed to libsodium.
Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (n > 0)
    randombytes_buf(b.data(), n);
  return b;
}

// The whole of standard output for a run that comes up. Callers compare it for equality, so any
// extra output on that stream fails the test. An empty wallet leaves its label and the space after
// it; the escaped bytes are a UTF-8 dash.
std::string expectedBanner(const std::string& provider, const std::string& wallet,
                           const std::string& publicKey) {
  return "\n  Zorvik Validator Node v0.1.0\n"
         "  Provider ID : " +
         provider +
         "\n"
         "  Wallet      : " +
         wallet +
         "\n"
         "  Validator key: " +
         publicKey +
         "\n\n"
         "  Verifying epoch payout batches and earning USDC yield from network fees.\n"
         "  No minimum required \xe2\x80\x94 just keep this running and you earn your share.\n\n";
}

// The two defaults depend on the environment of the run. `stateDefault` is the bare path and is
// quoted here, while `walletDefault` is the complete suffix, such as ` (default "W")`, or empty
// when no wallet is set, because the usage then shows no default at all.
std::string expectedUsage(const std::string& stateDefault, const std::string& walletDefault) {
  std::string u = std::string("Usage of ") + kArgv0 + ":\n";
  u += "  -dispatcher string\n    \tdispatcher base URL (default \"https://api.zorvik.network\")\n";
  u += "  -id string\n    \tprovider ID issued at https://zorvik.network/signup\n";
  u += "  -ollama string\n    \tlocal Ollama base URL (default \"http://127.0.0.1:11434\")\n";
  u += "  -state string\n    \tstate directory (default \"" + stateDefault + "\")\n";
  u += "  -wallet string\n    \tSolana wallet address for USDC + $ZORV payouts" + walletDefault +
       "\n";
  return u;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium returns 1 when it was initialised before and a negative number on failure, so a
    // repeated call from a later test passes too.
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(tree_.ready());
  }

  // HOME, LOCALAPPDATA (unless left out), PATH, and the sanitizer settings of
  // the test run, so that a sanitizer build's child behaves like the test.
  std::vector<std::string> baseEnv(bool withLocalAppData = true) const {
    std::vector<std::string> env = daemonEnv(tree_);
    // Without this variable the default state directory becomes the relative path "Zorvik".
    if (!withLocalAppData)
      std::erase_if(env, [](const std::string& e) { return e.starts_with("LOCALAPPDATA="); });
    return env;
  }

  SpawnOptions options(std::vector<std::string> args, std::vector<std::string> env) const {
    SpawnOptions o = daemonOptions(tree_, std::move(args));
    o.Env = std::move(env);
    return o;
  }

  // For starts that end by themselves.
  Outcome runToEnd(std::vector<std::string> args, std::vector<std::string> env) const {
    // The qualified name is needed: this member hides the free function of the same name, and an
    // unqualified call would find only the member.
    return zorvik::test::runToEnd(options(std::move(args), std::move(env)));
  }

  // Starts the daemon, waits until the banner is out and the signal handlers
  // are in place, sends `sig` and collects the outcome.
  Outcome runUntilBanner(const SpawnOptions& opts, int sig = SIGTERM) const {
    // This overload serves callers that have adjusted the options themselves, such as the
    // read-only directory test.
    return runAndSignal(opts, sig);
  }
  Outcome runUntilBanner(std::vector<std::string> args, std::vector<std::string> env,
                         int sig = SIGTERM) const {
    return runUntilBanner(options(std::move(args), std::move(env)), sig);
  }

  void expectNothingCreated() const {
    EXPECT_TRUE(entries(tree_.Home).empty()) << "in HOME";
    EXPECT_TRUE(entries(tree_.AppData).empty()) << "in LOCALAPPDATA";
    EXPECT_TRUE(entries(tree_.Work).empty()) << "in the working directory";
  }

  // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so a
  // comparison with 0700 also fails when one of those is set. When stat fails, the failure is
  // recorded and the zeroed struct gives mode 0.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // A missing path simply gives false and records no failure of its own.
  static bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string keyDir() const { return tree_.keyDir(); }
  std::string keyPath() const { return tree_.keyPath(); }

  // Checks a run that came up, showed `publicKey`, and shut down on a signal.
  // `warning`: the start of the key store's one warning, expected before the
  // opening lines; empty when there is none.
  static void expectRanAndShutDown(const Outcome& o, const std::string& provider,
                                   const std::string& wallet, const std::string& dispatcher,
                                   const std::string& publicKey, const std::string& warning = "") {
    EXPECT_EQ(o.Status, ExitStatus::exitedWith(0));
    EXPECT_EQ(o.Out, expectedBanner(provider, wallet, publicKey));
    const std::size_t first = warning.empty() ? 0 : 1;
    ASSERT_GE(o.Messages.size(), first + 4) << o.Err;
    if (!warning.empty()) {
      EXPECT_TRUE(o.Messages[0].starts_with(warning)) << o.Err;
    }
    EXPECT_EQ(o.Messages[first], "validator public key: " + publicKey);
    EXPECT_EQ(o.Messages[first + 1], "dispatcher:           " + dispatcher);
    EXPECT_EQ(o.Messages[first + 2], "wallet:               " + wallet);
    EXPECT_EQ(std::count(o.Messages.begin(), o.Messages.end(), "shutdown"), 1) << o.Err;
    EXPECT_EQ(std::count_if(o.Messages.begin(), o.Messages.end(),
                            [](const std::string& m) { return m.rfind("warn:", 0) == 0; }),
              warning.empty() ? 0 : 1)
        << o.Err;
  }

  void expectUnsavableKey(const SpawnOptions& opts, const std::vector<std::string>& reasons) const;

  // Tests that let the daemon come up pass this server's URL as the dispatcher, so that it does
  // not turn to the default address.
  LoopbackDispatcher dispatcher_;
  ScratchTree tree_{"zorvik-e2e"};
};

TEST_F(DaemonTest, NoProviderIDIsFatalAndCreatesNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
  };
  const Row rows[] = {
      {"no option, no variable", {}, {}},
      {"empty option beats the variable", {"--id="}, {"ZORVIK_PROVIDER_ID=abc"}},
      {"option after a non-option is not seen", {"run", "--id=abc"}, {}},
      {"empty variable", {}, {"ZORVIK_PROVIDER_ID="}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto env = baseEnv();
    env.insert(env.end(), r.extraEnv.begin(), r.extraEnv.end());
    const Outcome o = runToEnd(r.args, env);
    EXPECT_EQ(o.Status, ExitStatus::exitedWith(1));
    EXPECT_EQ(o.Out, "");
    EXPECT_EQ(o.Messages,
              std::vector<std::string>{"config: provider ID required: pass --id=<id> or set "
                                       "ZORVIK_PROVIDER_ID"})
        << o.Err;
    expectNothingCreated();
  }
}

TEST_F(DaemonTest, AnUnknownBatchSourceIsFatalBeforeTheKeyIsMade) {
  auto env = baseEnv();
  env.push_back("ZORVIK_BATCH_SOURCE=ftp");
  const Outcome o = runToEnd({"--id", "p", "--dispatcher", dispatcher_.url()}, env);
  EXPECT_EQ(o.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(o.Out, "");
  EXPECT_EQ(o.Messages,
            std::vector<std::string>{
                "config: ZORVIK_BATCH_SOURCE=\"ftp\" is not a batch source: set it to "
                "\"dispatcher\" to take batches from the dispatcher, or leave it unset "
                "or empty for none"})
      << o.Err;
  expectNothingCreated();
  EXPECT_TRUE(dispatcher_.requests().empty());
}

TEST_F(DaemonTest, HelpShowsUsageAndExitsZero) {
  const std::vector<std::vector<std::string>> rows = {{"-h"},  {"--help"},  {"-help"},
                                                      {"--h"}, {"-help=1"}, {"--id=p", "-h"}};
  auto env = baseEnv();
  env.push_back("ZORVIK_WALLET=Wal\"let");
  const std::string usage = expectedUsage(tree_.AppData + "/Zorvik", " (default \"Wal\\\"let\")");
  for (const auto& args : rows) {
    SCOPED_TRACE(args.back());
    const Outcome o = runToEnd(args, env);
    EXPECT_EQ(o.Status, ExitStatus::exitedWith(0));
    EXPECT_EQ(o.Out, "");
    EXPECT_EQ(o.Err, usage);
    expectNothingCreated();
  }
}

TEST_F(DaemonTest, WrongCommandLineExitsTwo) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"--ID=abc"}, "flag provided but not defined: -ID"},
      {{"--id"}, "flag needs an argument: -id"},
      {{"---id=x"}, "bad flag syntax: ---id=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // No LOCALAPPDATA: the state default is then "Zorvik".
  const std::string usage = expectedUsage("Zorvik", "");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    const Outcome o = runToEnd(r.args, baseEnv(/*withLocalAppData=*/false));
    EXPECT_EQ(o.Status, ExitStatus::exitedWith(2));
    EXPECT_EQ(o.Out, "");
    EXPECT_EQ(o.Err, r.message + "\n" + usage);
    expectNothingCreated();
  }
}

TEST_F(DaemonTest, FirstStartCreatesKeyAndStateDirThenSecondStartReusesKey) {
  auto env = baseEnv();
  env.push_back("ZORVIK_DISPATCHER=http://127.0.0.1:9/not-this-one");  // the option wins
  env.push_back("ZORVIK_WALLET=env-wallet");
  const std::vector<std::string> args = {"--id", "prov-1", "--dispatcher", dispatcher_.url(),
                                         "-wallet=So1anaWa11et"};
  ::umask(022);
  const Outcome first = runUntilBanner(args, env);

  ASSERT_TRUE(isDir(keyDir()));
  EXPECT_EQ(modeOf(keyDir()), 0700u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  const Bytes key = readBytes(keyPath());
  ASSERT_EQ(key.size(), 64u);
  EXPECT_TRUE(halvesBelongTogether(key));
  EXPECT_EQ(entries(keyDir()), std::vector<std::string>{"validator.key"});
  EXPECT_TRUE(isDir(tree_.AppData + "/Zorvik"));
  EXPECT_EQ(modeOf(tree_.AppData + "/Zorvik"), 0755u);
  EXPECT_TRUE(entries(tree_.Work).empty());
  expectRanAndShutDown(first, "prov-1", "So1anaWa11et", dispatcher_.url(), publicKeyHex(key));
  // The secret half is nowhere in the output.
  const std::string secret = hexOf(key.data(), 32);
  EXPECT_EQ(first.Out.find(secret), std::string::npos);
  EXPECT_EQ(first.Err.find(secret), std::string::npos);

  const Outcome second = runUntilBanner(args, env);
  expectRanAndShutDown(second, "prov-1", "So1anaWa11et", dispatcher_.url(), publicKeyHex(key));
  EXPECT_EQ(readBytes(keyPath()), key);
}

TEST_F(DaemonTest, StateDirDefaultsToWorkingDirectoryWithoutLocalAppData) {
  const Outcome o = runUntilBanner({"--id=p", "--dispatcher", dispatcher_.url()},
                                   baseEnv(/*withLocalAppData=*/false));
  EXPECT_EQ(o.Status, ExitStatus::exitedWith(0));
  EXPECT_TRUE(isDir(tree_.Work + "/Zorvik"));
  EXPECT_TRUE(entries(tree_.AppData).empty());
}

TEST_F(DaemonTest, ProviderAndWalletFromTheEnvironment) {
  auto env = baseEnv();
  env.push_back("ZORVIK_PROVIDER_ID=env-prov");
  const Outcome o = runUntilBanner({"--dispatcher", dispatcher_.url()}, env);
  // No wallet: the log line carries an empty value, the banner line its label.
  expectRanAndShutDown(o, "env-prov", "", dispatcher_.url(), publicKeyHex(readBytes(keyPath())));
}

// A short or long copy is kept beside, under a name of its own, and a new
// key takes its place: the old bytes are never lost. Three starts within a
// second or two find the first name taken and number the next ones.
TEST_F(DaemonTest, KeyFileOfWrongLengthIsMovedAsideAndReplaced) {
  ASSERT_EQ(::mkdir(keyDir().c_str(), 0700), 0);
  const std::regex asideName(R"(validator\.key\.unusable-\d{8}T\d{6}Z(-[1-9])?)");
  std::vector<std::string> aside;
  for (const std::size_t size : {63u, 65u, 0u}) {
    SCOPED_TRACE(size);
    const Bytes old = randomBytes(size);
    writeBytes(keyPath(), old, 0644);
    const Outcome o = runUntilBanner({"--id=p", "--dispatcher", dispatcher_.url()}, baseEnv());
    const Bytes key = readBytes(keyPath());
    ASSERT_EQ(key.size(), 64u);
    EXPECT_TRUE(halvesBelongTogether(key));
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    const std::string warning = "warn: validator key: " + keyPath() + ": holds " +
                                std::to_string(size) +
                                " bytes; a validator key file holds exactly 64 (seed, then "
                                "public key); moved it aside to " +
                                keyDir() + "/validator.key.unusable-";
    expectRanAndShutDown(o, "p", "", dispatcher_.url(), publicKeyHex(key), warning);
    ASSERT_FALSE(o.Messages.empty());
    // The line names where the old bytes went; they are there, unchanged.
    const std::string& line = o.Messages[0];
    const std::size_t nameStart = line.find("validator.key.unusable-");
    ASSERT_NE(nameStart, std::string::npos) << line;
    const std::string name = line.substr(nameStart, line.find(' ', nameStart) - nameStart);
    EXPECT_TRUE(std::regex_match(name, asideName)) << name;
    EXPECT_TRUE(line.ends_with("copy of the old key at " + keyPath() + ")")) << line;
    EXPECT_EQ(readBytes(keyDir() + "/" + name), old);
    aside.push_back(name);
    std::vector<std::string> want = aside;
    want.push_back("validator.key");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(keyDir()), want);
  }
}

TEST_F(DaemonTest, KeyWithForeignPublicHalfIsUsedAsIs) {
  ASSERT_EQ(::mkdir(keyDir().c_str(), 0755), 0);
  Bytes key = randomBytes(64);
  ASSERT_FALSE(halvesBelongTogether(key));
  writeBytes(keyPath(), key, 0600);
  const Outcome o = runUntilBanner({"--id=p", "--dispatcher", dispatcher_.url()}, baseEnv());
  expectRanAndShutDown(o, "p", "", dispatcher_.url(), publicKeyHex(key));
  // A loaded key touches nothing on disk.
  EXPECT_EQ(readBytes(keyPath()), key);
  EXPECT_EQ(modeOf(keyDir()), 0755u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
}

// A key that others may read or write is used, and left as it is, with one
// warning that names the fix; one for its owner alone draws none.
TEST_F(DaemonTest, KeyOpenToOthersWarnsAndIsLeftAsItIs) {
  ASSERT_EQ(::mkdir(keyDir().c_str(), 0700), 0);
  const Bytes key = freshKey();
  for (const unsigned mode : {0644u, 0640u, 0602u, 0600u, 0400u}) {
    SCOPED_TRACE(mode);
    ::unlink(keyPath().c_str());
    writeBytes(keyPath(), key, mode);
    const Outcome o = runUntilBanner({"--id=p", "--dispatcher", dispatcher_.url()}, baseEnv());
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    const std::string warning =
        (mode & 077) == 0 ? ""
                          : "warn: validator key " + keyPath() + " is open to other users (mode " +
                                octal + "): restrict it to its owner with chmod 600 " + keyPath();
    expectRanAndShutDown(o, "p", "", dispatcher_.url(), publicKeyHex(key), warning);
    if (!warning.empty() && !o.Messages.empty()) {
      EXPECT_EQ(o.Messages[0], warning);
    }
    EXPECT_EQ(readBytes(keyPath()), key);
    EXPECT_EQ(modeOf(keyPath()), mode);
  }
}

// The key cannot be saved: every start makes a new key, warns once, runs, and
// leaves no temporary file behind. `reasons`: the accepted ends of the warning.
void DaemonTest::expectUnsavableKey(const SpawnOptions& opts,
                                    const std::vector<std::string>& reasons) const {
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    const Outcome o = runUntilBanner(opts);
    keys.push_back(loggedPublicKey(o.Messages));
    expectRanAndShutDown(o, "p", "", dispatcher_.url(), keys.back(),
                         "warn: could not save validator key: ");
    ASSERT_FALSE(o.Messages.empty());
    const std::string& warning = o.Messages[0];
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const std::string& r) {
      return warning.ends_with(r);
    })) << warning;
  }
  EXPECT_EQ(keys[0].size(), 64u);
  EXPECT_NE(keys[0], keys[1]);
  const auto left = entries(keyDir());
  EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"validator.key"});
}

// Something that is no file at the key path may be the key's place taken by
// mistake: it is reported and left, and the start fails.
TEST_F(DaemonTest, DirectoryAtKeyPathIsFatalAndLeftAsItIs) {
  ASSERT_EQ(::mkdir(keyDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(keyPath().c_str(), 0700), 0);
  std::ofstream(keyPath() + "/inside") << "x";
  const Outcome o = runToEnd({"--id=p", "--dispatcher", dispatcher_.url()}, baseEnv());
  EXPECT_EQ(o.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(o.Out, "");
  EXPECT_EQ(o.Messages, std::vector<std::string>{
                            "validator key: read " + keyPath() +
                            ": is a directory; it is left as it is: move it away (a new key is "
                            "then made) or put the key file there, then start the node again"});
  EXPECT_TRUE(isDir(keyPath()));
  EXPECT_EQ(entries(keyDir()), std::vector<std::string>{"validator.key"});
  EXPECT_EQ(entries(keyPath()), std::vector<std::string>{"inside"});
}

TEST_F(DaemonTest, ReadOnlyKeyDirectoryWarnsAndRuns) {
  ASSERT_EQ(::mkdir(keyDir().c_str(), 0700), 0);
  SpawnOptions opts = options({"--id=p", "--dispatcher", dispatcher_.url()}, baseEnv());
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(keyDir().c_str(), 0500), 0);
  } else {
    // Root ignores permission bits: the child sees the directory through a
    // read-only bind mount in a mount namespace of its own instead.
    opts.ReadOnlyDirs = {keyDir()};
    SpawnOptions probe = opts;
    probe.Program = "/bin/true";
    probe.Argv0.reset();
    probe.Args.clear();
    auto p = Process::start(probe);
    if (!p) {
      GTEST_SKIP() << "running as root without a way to make a directory read-only: "
                   << p.error().message();
    }
    ASSERT_TRUE((*p)->wait(kHangTimeout));
  }
  expectUnsavableKey(opts, {": permission denied", ": read-only file system"});
}

TEST_F(DaemonTest, FileInPlaceOfKeyDirectoryIsFatal) {
  std::ofstream(keyDir()) << "not a directory";
  const Outcome o = runToEnd({"--id=p", "--dispatcher", dispatcher_.url()}, baseEnv());
  EXPECT_EQ(o.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(o.Out, "");
  EXPECT_EQ(o.Messages,
            std::vector<std::string>{"mkdir config: mkdir " + keyDir() + ": not a directory"});
  // Stage 1 had created the state directory already; it stays.
  EXPECT_TRUE(isDir(tree_.AppData + "/Zorvik"));
}

TEST_F(DaemonTest, StateDirThatCannotBeCreatedIsFatal) {
  const std::string file = tree_.Root + "/file";
  std::ofstream(file) << "x";
  const Outcome o = runToEnd({"--id=p", "--state", file + "/state"}, baseEnv());
  EXPECT_EQ(o.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(o.Out, "");
  EXPECT_EQ(o.Messages,
            std::vector<std::string>{"config: state dir: mkdir " + file + ": not a directory"});
  EXPECT_TRUE(entries(tree_.Home).empty());  // the key store was not reached
}

TEST_F(DaemonTest, InterruptOrTerminateShutsDown) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const Outcome o = runUntilBanner({"--id=p", "--dispatcher", dispatcher_.url()}, baseEnv(), sig);
    EXPECT_EQ(o.Status, ExitStatus::exitedWith(0));
    ASSERT_FALSE(o.Messages.empty());
    EXPECT_EQ(std::count(o.Messages.begin(), o.Messages.end(), "shutdown"), 1) << o.Err;
  }
}

}  // namespace
}  // namespace zorvik::test
