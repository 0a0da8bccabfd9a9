#include "faults/daemon_harness.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace zorvik::test {

ScratchTree::ScratchTree() {
  std::string pattern = ::testing::TempDir() + "zorvik-faults-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  root = pattern;
  home = root + "/home";
  appData = root + "/appdata";
  work = root + "/work";
  for (const std::string& d : {home, appData, work})
    EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
}

ScratchTree::~ScratchTree() {
  if (root.empty())
    return;
  // Give back rights that a test took away, then remove everything.
  const std::string cmd = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

SpawnOptions daemonOptions(const ScratchTree& tree, std::vector<std::string> args,
                           std::vector<std::string> extraEnv) {
  SpawnOptions o;
  o.program = ZORVD_VALIDATOR_PATH;
  o.argv0 = "zorvd-validator";
  o.args = std::move(args);
  o.env = {"HOME=" + tree.home, "LOCALAPPDATA=" + tree.appData, "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name))
      o.env.push_back(std::string(name) + "=" + v);
  }
  // An extra setting replaces one of the same name.
  for (std::string& extra : extraEnv) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(o.env, [&](const std::string& e) { return e.starts_with(name); });
    o.env.push_back(std::move(extra));
  }
  o.workDir = tree.work;
  return o;
}

DaemonRun collect(Process& process) {
  DaemonRun run;
  auto status = process.wait(kHangTimeout);
  EXPECT_TRUE(status) << status.error().message();
  if (status)
    run.status = *status;
  run.out = process.stdoutText();
  run.err = process.stderrText();
  run.messages = logMessages(run.err);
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

namespace {

// True when `line` begins with "YYYY/MM/DD HH:MM:SS ". Checked by hand: a
// regular expression would recurse per character over a 10 MiB line.
bool hasLogPrefix(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size())
    return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i])
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos)
      end = err.size();
    const std::string_view l = std::string_view(err).substr(start, end - start);
    messages.push_back(hasLogPrefix(l) ? std::string(l.substr(20))
                                       : "<not a log line> " + std::string(l));
    start = end + 1;
  }
  return messages;
}

std::size_t countPrefixed(const std::vector<std::string>& messages, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.starts_with(prefix); }));
}

std::string loggedPublicKey(const std::vector<std::string>& messages) {
  constexpr std::string_view kPrefix = "validator public key: ";
  for (const std::string& m : messages) {
    if (m.starts_with(kPrefix))
      return m.substr(kPrefix.size());
  }
  return "";
}

namespace {

std::string upper(std::string s) {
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
    if (end - i >= 32) {
      EXPECT_EQ(output.substr(i, end - i), publicKey) << "a long hex run in the output";
    }
    i = end;
  }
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
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const Bytes& bytes, unsigned mode) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string hexOf(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

Bytes freshKey() {
  EXPECT_GE(sodium_init(), 0);
  Bytes key(crypto_sign_SECRETKEYBYTES);
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, key.data());
  return key;
}

std::optional<long> residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace zorvik::test
