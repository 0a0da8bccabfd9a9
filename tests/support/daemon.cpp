/*
 * Runs the real validator inside a throwaway directory tree and checks what it printed and what
 * its key file holds. A ScratchTree supplies the paths, daemonOptions turns them into spawn
 * options, and runToEnd or runAndSignal starts the process; both finish in collect, which waits
 * and then gathers status and output. The key helpers work on 64 bytes, a 32-byte seed followed by
 * its public key. Failures are recorded through gtest without stopping the caller, so the
 * functions go on or return an empty value afterwards.
 */
#include "support/daemon.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

namespace zorvik::test {

ScratchTree::ScratchTree(std::string_view prefix) {
  std::string pattern = ::testing::TempDir() + std::string(prefix) + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable string
  // and holds the real path afterwards. On failure Root stays empty.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    return;
  }
  // Set before the subdirectories are made, so that the destructor also removes a tree that is
  // only partly built.
  Root = pattern;
  Home = Root + "/home";
  AppData = Root + "/appdata";
  Work = Root + "/work";
  ready_ = true;
  for (const std::string& d : {Home, AppData, Work}) {
    const bool made = ::mkdir(d.c_str(), 0755) == 0;
    EXPECT_TRUE(made) << "mkdir " << d;
    ready_ = ready_ && made;
  }
}

ScratchTree::~ScratchTree() {
  // An empty Root means that no directory was made, so there is nothing to remove.
  if (Root.empty())
    return;
  // Give back rights that a test took away, then remove everything.
  const std::string cmd = "chmod -R u+rwx '" + Root + "' 2>/dev/null; rm -rf '" + Root + "'";
  // The commands are joined by ';', so the status checked is that of rm alone. The path stands in
  // single quotes and must not contain one.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

std::vector<std::string> daemonEnv(const ScratchTree& tree) {
  std::vector<std::string> env = {"HOME=" + tree.Home, "LOCALAPPDATA=" + tree.AppData};
  for (std::string& e : childBaseEnv())
    env.push_back(std::move(e));
  return env;
}

SpawnOptions daemonOptions(const ScratchTree& tree, std::vector<std::string> args,
                           std::vector<std::string> extraEnv) {
  SpawnOptions o;
  o.Program = ZORVD_VALIDATOR_PATH;
  o.Argv0 = "zorvd-validator";
  o.Args = std::move(args);
  o.Env = daemonEnv(tree);
  // An extra setting replaces one of the same name.
  for (std::string& extra : extraEnv) {
    // The '=' is part of the name compared, so "HOME=" does not match "HOMEDIR=x". Each extra
    // setting must contain one: without it the name would be empty and match every entry.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(o.Env, [&](const std::string& e) { return e.starts_with(name); });
    o.Env.push_back(std::move(extra));
  }
  o.WorkDir = tree.Work;
  return o;
}

DaemonRun collect(Process& process) {
  DaemonRun run;
  // The output is read only after the wait, and also when the wait fails, so that a hang still
  // leaves its text to look at.
  auto status = process.wait(kHangTimeout);
  EXPECT_TRUE(status) << status.error().message();
  if (status)
    run.Status = *status;
  run.Out = process.stdoutText();
  run.Err = process.stderrText();
  run.Messages = logMessages(run.Err);
  return run;
}

std::unique_ptr<Process> startUntilRunning(const SpawnOptions& options) {
  auto p = Process::start(options);
  EXPECT_TRUE(p) << p.error().message();
  if (!p)
    return nullptr;
  if (!(*p)->waitForStdout(kBannerEnd, kHangTimeout)) {
    ADD_FAILURE() << "no banner; standard error:\n" << (*p)->stderrText();
    return nullptr;
  }
  if (!(*p)->waitUntilCatching({SIGINT, SIGTERM}, kHangTimeout)) {
    ADD_FAILURE() << "the daemon does not catch SIGINT and SIGTERM";
    return nullptr;
  }
  return std::move(*p);
}

DaemonRun runToEnd(const SpawnOptions& options) {
  auto p = Process::start(options);
  EXPECT_TRUE(p) << p.error().message();
  if (!p)
    return {};
  return collect(**p);
}

DaemonRun runAndSignal(const SpawnOptions& options, int sig) {
  auto p = startUntilRunning(options);
  if (!p)
    return {};
  EXPECT_TRUE(p->sendSignal(sig));
  return collect(*p);
}

std::string loggedPublicKey(const std::vector<std::string>& messages) {
  constexpr std::string_view kPrefix = "validator public key: ";
  for (const std::string& m : messages) {
    if (m.starts_with(kPrefix))
      return m.substr(kPrefix.size());
  }
  return "";
}

int pagePort(const std::string& log) {
  static const std::regex line(R"(status page at http://127\.0\.0\.1:(\d+)/)");
  std::smatch m;
  return std::regex_search(log, m, line) ? std::stoi(m[1]) : 0;
}

namespace {

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char.
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void expectNoSecrets(const std::string& output, std::string_view publicKey, const Bytes& key,
                     const std::vector<std::string>& tokens) {
  // Any long run of hex digits must be the public key.
  std::size_t i = 0;
  while (i < output.size()) {
    if (!std::isxdigit(static_cast<unsigned char>(output[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < output.size() && std::isxdigit(static_cast<unsigned char>(output[end])))
      ++end;
    // A run is compared as a whole: a public key with one more hex digit right behind it is a run
    // of 65 and fails. Runs of up to 31 digits pass.
    if (end - i >= 32) {
      EXPECT_EQ(output.substr(i, end - i), publicKey) << "a long hex run in the output";
    }
    i = end;
  }
  // A key of any other size, such as an empty one, skips these searches; the checks on hex runs
  // and tokens still apply.
  if (key.size() == 64) {
    const std::string secretHex = hexOf(key.data(), 32);
    const std::string wholeHex = hexOf(key.data(), 64);
    for (const std::string& s : {secretHex, upper(secretHex), wholeHex, upper(wholeHex),
                                 std::string(key.begin(), key.begin() + 32)}) {
      EXPECT_EQ(output.find(s), std::string::npos) << "the secret half is in the output";
    }
    // Half of the secret in hex is long enough to be no accident.
    EXPECT_EQ(output.find(secretHex.substr(0, 32)), std::string::npos);
    EXPECT_EQ(output.find(secretHex.substr(32)), std::string::npos);
  }
  for (const std::string& t : tokens) {
    EXPECT_EQ(output.find(t), std::string::npos) << "the worker token is in the output: " << t;
  }
}

Bytes readBytes(const std::string& path) {
  const std::string text = fileText(path);
  return Bytes(text.begin(), text.end());
}

void writeBytes(const std::string& path, const Bytes& bytes, unsigned mode) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are written
  // before chmod can take write access away.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string hexOf(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0xaf gives 'a', then 'f'.
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

std::string publicKeyHex(const Bytes& key) {
  EXPECT_EQ(key.size(), 64u);
  // The size is tested again because the expectation above does not return, and a shorter key
  // would be read past its end.
  return key.size() == 64 ? hexOf(key.data() + 32, 32) : "";
}

Bytes freshKey() {
  // sodium_init gives 1 when the library is already set up and -1 on failure, so any value from 0
  // up will do.
  EXPECT_GE(sodium_init(), 0);
  Bytes key(crypto_sign_SECRETKEYBYTES);
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, key.data());
  return key;
}

bool halvesBelongTogether(const Bytes& key) {
  if (key.size() != 64)
    return false;
  EXPECT_GE(sodium_init(), 0);
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // Derives the pair again from the first 32 bytes as the seed. The call also fills sk, but only
  // the public half is compared.
  crypto_sign_seed_keypair(pk, sk, key.data());
  return std::equal(pk, pk + 32, key.begin() + 32);
}

}  // namespace zorvik::test
