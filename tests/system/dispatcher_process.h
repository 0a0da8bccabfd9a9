// Running the real zorvik-dispatcher as a child process for a test, and
// talking to it over loopback.
//
//   auto d = zorvik::test::startDispatcher({"--heartbeat-sec", "1"});
//   ASSERT_TRUE(d) << d.error().message();
//   auto answer = d->get("/v1/providers");
//
// childBaseEnv() (support/process.h) is the environment of the child, and
// logMessages() (support/log_lines.h) reads its log lines. Used from one test
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/log_lines.h"
#include "support/process.h"

namespace zorvik::test {

// An HTTP answer as a test sees it.
struct Answer {
  int Status = 0;
  std::string Body;
  std::string Allow;            // the "Allow" header
  std::string WWWAuthenticate;  // the "WWW-Authenticate" header
  std::string RetryAfter;       // the "Retry-After" header
  std::string ContentEncoding;  // the "Content-Encoding" header (the body is inflated)
  std::string ContentType;      // the "Content-Type" header
};

struct RunningDispatcher {
  std::unique_ptr<test::Process> Process;
  int Port = 0;
  std::string URL;  // "http://127.0.0.1:<port>"

  // One request on a fresh connection; an Answer with status 0 when no
  // answer came (the error is in `body`). `headers`: "Name: value" each.
  [[nodiscard]] Answer request(const std::string& method, const std::string& path,
                               const std::string& body = "",
                               const std::vector<std::string>& headers = {}) const;
  [[nodiscard]] Answer get(const std::string& path) const { return request("GET", path); }
};

// Starts zorvik-dispatcher with "--listen 127.0.0.1:<port>" (0: a free port)
// followed by `args`, and waits until it prints its "listening on" line.
// Fails when it does not come up; the error carries its standard error.
[[nodiscard]] Result<RunningDispatcher> startDispatcher(std::vector<std::string> args,
                                                        int port = 0);

// The options to run zorvik-dispatcher with exactly `args`, for tests of its
// command line.
[[nodiscard]] SpawnOptions dispatcherSpawnOptions(std::vector<std::string> args);

// How many lines of `text` contain `needle`.
[[nodiscard]] int countLines(const std::string& text, const std::string& needle);

}  // namespace zorvik::test
