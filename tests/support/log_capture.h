// Collects the lines of the process-wide logger in memory while it lives, in
// place of standard error. One at a time; header only.
//
//   zorvik::test::LogCapture log;
//   ... code that logs ...
//   EXPECT_EQ(log.messages(), std::vector<std::string>{"heartbeat: boom\n"});
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace zorvik::test {

class LogCapture {
 public:
  LogCapture() {
    setLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      arrived_.notify_all();
    });
  }
  ~LogCapture() { setLogSinkForTest({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The whole lines, date, time and line end included.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The whole lines once `n` have come, or those there are when `timeout`
  // has passed.
  std::vector<std::string> waitForLines(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
    return lines_;
  }

  // The lines without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> messages() {
    std::vector<std::string> out = lines();
    for (std::string& line : out)
      line.erase(0, std::min<std::size_t>(line.size(), kPrefixLength));
    return out;
  }

 private:
  static constexpr std::size_t kPrefixLength = 20;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace zorvik::test
