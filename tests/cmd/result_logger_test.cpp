// The result logger: one log line per forwarded Result.
#include "zorvd-validator/result_logger.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace zorvik::test {
namespace {

using namespace zorvik::cmd;

using namespace std::chrono_literals;

// Fields not given here keep their defaults.
workload::Result result(std::string name, bool ok, std::int64_t ms, std::string note) {
  workload::Result r;
  r.WorkloadName = std::move(name);
  r.OK = ok;
  r.DurationMS = ms;
  r.Note = std::move(note);
  return r;
}

// Strips the "YYYY/MM/DD HH:MM:SS " prefix and checks the line end.
std::string messageOf(const std::string& line) {
  // The prefix takes 20 characters and the newline one, so 21 is the length of a line with an
  // empty message. A 30-character line gives a message of 9.
  EXPECT_GE(line.size(), 21u) << line;
  EXPECT_EQ(line.back(), '\n') << line;
  return line.substr(20, line.size() - 21);
}

TEST(ResultLogger, Messages) {
  struct Row {
    workload::Result r;
    const char* want;
  };
  // The extra fields are all non-zero, so one that slipped into the message would show.
  workload::Result withEarnings = result("x", true, -5, "neg");
  withEarnings.USDCEarned = 1.25;
  withEarnings.ZORVEarned = 2;
  withEarnings.BytesServed = 3;
  withEarnings.Tokens = 4;
  const Row rows[] = {
      {result("zorv_validator", true, 0, "no batch pending"),
       R"([zorv_validator] ok=true dur=0ms note="no batch pending")"},
      {result("zorv_validator", true, 12, ""), R"([zorv_validator] ok=true dur=12ms note="")"},
      {result("zorv_validator", false, 0, "line one\nsaid \"no\""),
       R"([zorv_validator] ok=false dur=0ms note="line one\nsaid \"no\"")"},
      // Only the name, the flag, the duration and the note are shown.
      {withEarnings, R"([x] ok=true dur=-5ms note="neg")"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(resultMessage(row.r), row.want) << row.want;
}

TEST(ResultLogger, LogsEachResultAsOneLineInOrder) {
  LogCapture log;
  BoundedQueue<workload::Result> results(8);
  std::stop_source stop;
  std::jthread logger([&] { drainResults(stop.get_token(), results); });

  ASSERT_TRUE(results.put(result("zorv_validator", true, 0, "no batch pending")));
  ASSERT_TRUE(results.put(result("zorv_validator", true, 7, "")));
  ASSERT_TRUE(results.put(result("zorv_validator", false, 0, "two\nlines \"quoted\"")));
  const std::vector<std::string> lines = log.waitForLines(3, 20s);
  stop.request_stop();
  logger.join();  // returns on the signal

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(messageOf(lines[0]), R"([zorv_validator] ok=true dur=0ms note="no batch pending")");
  EXPECT_EQ(messageOf(lines[1]), R"([zorv_validator] ok=true dur=7ms note="")");
  EXPECT_EQ(messageOf(lines[2]),
            R"([zorv_validator] ok=false dur=0ms note="two\nlines \"quoted\"")");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per result: " << line;
  }
}

TEST(ResultLogger, ReturnsOnSignalWithNothingQueued) {
  LogCapture log;
  BoundedQueue<workload::Result> results(8);
  std::stop_source stop;
  std::jthread logger([&] { drainResults(stop.get_token(), results); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  logger.join();
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zorvik::test
