// Running the real zorvd-validator in a test: a scratch directory tree for its
// HOME, LOCALAPPDATA and working directory, the options to start it there,
// runs that end by themselves or on a signal, and checks on what it wrote and
// on its key file. POSIX only. Listing a directory and reading a whole file:
// support/test_env.h, included here.
//
//   zorvik::test::ScratchTree tree("zorvik-mine");
//   ASSERT_TRUE(tree.ready());
//   const DaemonRun run = runToEnd(daemonOptions(tree, {"--id", "p"}));
//   EXPECT_EQ(run.Status, ExitStatus::exitedWith(0));
//   EXPECT_EQ(run.Messages[0], "validator public key: " + publicKeyHex(...));
//
// Everything here is for the test thread. Functions that wait are bounded by
// kHangTimeout and fail the test (gtest) when it passes.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_lines.h"
#include "support/process.h"
#include "support/test_env.h"

namespace zorvik::test {

using namespace std::chrono_literals;

// The end of the banner on standard output: the daemon is up once it is out.
inline constexpr char kBannerEnd[] = "you earn your share.\n\n";
// The daemon's log message once the dispatcher has taken its registration.
inline constexpr char kRegistered[] = "registered with pool as validator node";

using Bytes = std::vector<std::uint8_t>;

// A fresh directory below the test temporary directory, named `prefix` and a
// random suffix, with "home", "appdata" and "work" in it. Removed, with
// everything below it, on destruction (write access that a test took away is
// given back first). A failure to make it fails the test, and ready() is
// false.
class ScratchTree {
 public:
  explicit ScratchTree(std::string_view prefix);
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  // True when the root and its three directories were made.
  [[nodiscard]] bool ready() const { return ready_; }

  std::string Root, Home, AppData, Work;
  // Where the daemon keeps its key, given HOME=home.
  [[nodiscard]] std::string keyDir() const { return Home + "/.zorvik"; }
  [[nodiscard]] std::string keyPath() const { return Home + "/.zorvik/validator.key"; }

 private:
  bool ready_ = false;
};

// The daemon's environment in `tree`: HOME and LOCALAPPDATA point into it,
// and childBaseEnv() (PATH and the test run's sanitizer settings).
[[nodiscard]] std::vector<std::string> daemonEnv(const ScratchTree& tree);

// Options to run zorvd-validator (argv[0] "zorvd-validator") with `args` in
// `tree`: the environment of daemonEnv(tree) with `extraEnv` ("NAME=value"
// each) added, each replacing a setting of the same name, and tree.Work as
// the working directory.
[[nodiscard]] SpawnOptions daemonOptions(const ScratchTree& tree, std::vector<std::string> args,
                                         std::vector<std::string> extraEnv = {});

// How one run of the daemon ended and what it wrote.
struct DaemonRun {
  ExitStatus Status;
  std::string Out;
  std::string Err;
  std::vector<std::string> Messages;  // logMessages(err)
};

// Waits for the process to end and collects what it wrote. A hang fails the
// test (and the child is killed).
[[nodiscard]] DaemonRun collect(Process& process);

// Starts the daemon and waits until it has printed its banner and catches
// SIGINT and SIGTERM, so that a signal sent now reaches its handler. Fails
// the test and returns nullptr when it does not get there.
[[nodiscard]] std::unique_ptr<Process> startUntilRunning(const SpawnOptions& options);

// A start that ends by itself: runs the daemon and collects the outcome. A
// failure to start fails the test and gives an empty DaemonRun.
[[nodiscard]] DaemonRun runToEnd(const SpawnOptions& options);

// Starts the daemon, waits until it runs (startUntilRunning), sends `sig`
// and collects the outcome. When it does not come up the test fails and the
// DaemonRun is empty.
[[nodiscard]] DaemonRun runAndSignal(const SpawnOptions& options, int sig = SIGTERM);

// The public key text of the "validator public key: " line, or "".
[[nodiscard]] std::string loggedPublicKey(const std::vector<std::string>& messages);

// The port of the "status page at http://127.0.0.1:<port>/" line in `log`
// (the daemon's standard error); 0 when it is not there (yet).
[[nodiscard]] int pagePort(const std::string& log);

// Checks that `output` (standard output and error of a run) holds nothing
// secret:
//  - no run of 32 or more hexadecimal digits other than `publicKey` (the
//    secret half of any key, shown in hex, would be such a run);
//  - when `key` (64 bytes) is given: neither its secret half nor the whole
//    key, raw or in hex of either case;
//  - none of `tokens`.
void expectNoSecrets(const std::string& output, std::string_view publicKey, const Bytes& key,
                     const std::vector<std::string>& tokens);

// A whole file as bytes (fileText, support/test_env.h); empty when it cannot
// be read.
[[nodiscard]] Bytes readBytes(const std::string& path);
// Writes `bytes` to a new file at `path` and sets its permission bits to
// `mode`; a failure of the latter fails the test.
void writeBytes(const std::string& path, const Bytes& bytes, unsigned mode);
// Lowercase hex of `n` bytes.
[[nodiscard]] std::string hexOf(const std::uint8_t* data, std::size_t n);
// The public key as the daemon shows it for a key file's content: its bytes
// 32 to 63 in lowercase hex. `key` must hold 64 bytes.
[[nodiscard]] std::string publicKeyHex(const Bytes& key);
// A valid key: a fresh Ed25519 seed followed by its public key.
[[nodiscard]] Bytes freshKey();
// True when `key` has 64 bytes and its second half is the public key of its
// first half (the seed).
[[nodiscard]] bool halvesBelongTogether(const Bytes& key);

}  // namespace zorvik::test
