// Running the real zorvd-validator for fault tests: a scratch directory tree,
// the daemon's environment, its log lines, the checks that nothing secret
// reached its output, and its memory use. POSIX (Linux) only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace zorvik::test {

using namespace std::chrono_literals;

// Bounds every wait on the daemon; only catches hangs, a normal start takes
// milliseconds.
inline constexpr auto kHangTimeout = 20s;
inline constexpr char kBannerEnd[] = "you earn your share.\n\n";

using Bytes = std::vector<std::uint8_t>;

// A scratch directory with "home", "appdata" and "work" in it; removed, with
// everything below it, on destruction.
class ScratchTree {
 public:
  ScratchTree();
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  std::string root, home, appData, work;
  std::string keyDir() const { return home + "/.zorvik"; }
  std::string keyPath() const { return home + "/.zorvik/validator.key"; }
};

// How one run of the daemon ended and what it wrote.
struct DaemonRun {
  ExitStatus status;
  std::string out;
  std::string err;
  std::vector<std::string> messages;  // log lines without their date and time
};

// Options for running the daemon in `tree` with `args`: HOME and LOCALAPPDATA
// point into the tree, the working directory is tree.work, and the
// sanitizer settings of the test run are passed on. `extraEnv` ("NAME=value"
// each) is added, replacing a setting of the same name.
[[nodiscard]] SpawnOptions daemonOptions(const ScratchTree& tree, std::vector<std::string> args,
                                         std::vector<std::string> extraEnv = {});

// Waits (bounded by kHangTimeout) for the process to end and collects what
// it wrote. A hang fails the test.
[[nodiscard]] DaemonRun collect(Process& process);

// Starts the daemon and waits until it has printed its banner and catches
// SIGINT and SIGTERM. Fails the test and returns nullptr when it does not
// get there.
[[nodiscard]] std::unique_ptr<Process> startUntilRunning(const SpawnOptions& options);

// The messages of the log lines in `err`; a line without the date and time
// prefix comes back as "<not a log line> " and the line.
[[nodiscard]] std::vector<std::string> logMessages(const std::string& err);

// Counts the messages that begin with `prefix`.
[[nodiscard]] std::size_t countPrefixed(const std::vector<std::string>& messages,
                                        std::string_view prefix);

// The public key text of the "validator public key: " line, or "".
[[nodiscard]] std::string loggedPublicKey(const std::vector<std::string>& messages);

// Checks that `output` (standard output and error of a run) holds nothing
// secret:
//  - no run of 32 or more hexadecimal digits other than `publicKey` (the
//    secret half of any key, shown in hex, would be such a run);
//  - when `key` (64 bytes) is given: neither its secret half nor the whole
//    key, raw or in hex of either case;
//  - none of `tokens`.
void expectNoSecrets(const std::string& output, std::string_view publicKey, const Bytes& key,
                     const std::vector<std::string>& tokens);

// Reads a whole file; empty when it cannot be read.
[[nodiscard]] Bytes readBytes(const std::string& path);
// Writes `bytes` to a new file at `path` with permission bits `mode`.
void writeBytes(const std::string& path, const Bytes& bytes, unsigned mode);
// Lowercase hex of `n` bytes.
[[nodiscard]] std::string hexOf(const std::uint8_t* data, std::size_t n);
// A valid key: a fresh Ed25519 seed followed by its public key.
[[nodiscard]] Bytes freshKey();

// VmRSS of process `pid` in KiB, from /proc/<pid>/status.
[[nodiscard]] std::optional<long> residentKiB(pid_t pid);

// True in builds with AddressSanitizer or ThreadSanitizer, whose shadow
// memory and quarantine make resident memory no measure of the program's own.
[[nodiscard]] constexpr bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace zorvik::test
