// Hostile answer bodies through the real daemon: whatever bytes a dispatcher
// puts into an error answer, each log line stays one line of valid UTF-8
// without control characters and of bounded length, and the status file
// stays small. A refusal to register ends the start with the reason, escaped.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "faults/daemon_harness.h"
#include "faults/fault_dispatcher.h"
#include "support/gzip.h"

namespace zorvik::test {
namespace {

// An error text carries at most 512 bytes of the body, which the logger
// escapes to at most 4 bytes each ("\x1b"), and a mark with the length.
constexpr std::size_t kMaxLineBytes = 20 + 64 + 4 * 512 + 40;
constexpr std::size_t kMaxStatusBytes = 8 * 1024;

// Why `line` (without its line end) is not one printable line of UTF-8, or "".
// A JSON text may hold DEL as it is (base/json_write.h): `json` allows it.
std::string lineFault(std::string_view line, bool json = false) {
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || (c == 0x7F && !json))
      return "control byte " + std::to_string(c) + " at " + std::to_string(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(line, i, cp);
    if (len == 0)
      return "invalid UTF-8 at " + std::to_string(i);
    i += len;
  }
  return "";
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);  // no line end: shown as a fault below
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

class AnswerFaults : public ::testing::Test {
 protected:
  ScratchTree tree_{"zorvik-answers"};
};

TEST_F(AnswerFaults, HostileErrorBodiesStayOneLineEach) {
  const std::string bomb = gzipped(std::string(64u << 20, '\0'));
  struct Row {
    const char* name;
    Reply reply;
    std::string wantInLine;  // a piece of the heartbeat line, as escaped
  };
  const Row rows[] = {
      {"a forged line", Reply::answer(500, "x\n2026/12/15 09:15:10 shutdown"),
       "500 x\\n2026/12/15 09:15:10 shutdown"},
      {"a carriage return", Reply::answer(500, "ok\rheartbeat: fine"), "500 ok\\rheartbeat: fine"},
      {"terminal escapes", Reply::answer(502, "\x1b[2J\x1b]0;owned\x07!"),
       "502 \\x1b[2J\\x1b]0;owned\\a!"},
      {"NUL and DEL", Reply::answer(500, std::string("a\0b\x7f", 4)), "500 a\\x00b\\x7f"},
      {"invalid UTF-8", Reply::answer(500, "\xff\xfe\xc3(\xed\xa0\x80"),
       "500 \\xff\\xfe\\xc3(\\xed\\xa0\\x80"},
      {"a bidi override",
       Reply::answer(500,
                     "a\xe2\x80\xae"
                     "b"),
       "500 a\\u202eb"},
      {"10 MiB", Reply::answer(503, std::string(10u << 20, 'z')),
       "503 " + std::string(512, 'z') + "... (10485760 bytes)"},
      {"a gzip bomb", Reply::withFault(Fault::Gzipped, 500, bomb),
       "500 " +
           [] {
             std::string nuls;
             for (int i = 0; i < 512; ++i)
               nuls += "\\x00";
             return nuls;
           }() +
           "... (at least 65536 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultDispatcher d;
    d.onRegister([](std::size_t) {
      return Reply::answer(200, R"({"ok":true,"worker_token":"tok-h057ile","heartbeat_sec":1})");
    });
    d.onHeartbeat([&](std::size_t) { return row.reply; });
    const std::string state = tree_.Root + "/state-" + std::to_string(&row - rows);
    auto p = startUntilRunning(
        daemonOptions(tree_, {"--id", "p", "--dispatcher", d.url(), "--state", state}));
    ASSERT_TRUE(p);
    ASSERT_TRUE(d.waitForCount(FaultDispatcher::kHeartbeatPath, 3, kHangTimeout));
    ASSERT_TRUE(p->sendSignal(SIGTERM));
    const DaemonRun run = collect(*p);
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(0));

    ASSERT_TRUE(run.Err.ends_with("\n"));
    std::size_t heartbeatLines = 0;
    for (const std::string_view line : linesOf(run.Err)) {
      EXPECT_LE(line.size(), kMaxLineBytes) << line.substr(0, 200);
      EXPECT_EQ(lineFault(line), "") << line.substr(0, 200);
      const std::string message(line.size() > 20 ? line.substr(20) : line);
      EXPECT_EQ(logMessages(std::string(line) + "\n"), std::vector<std::string>{message})
          << "a line of its own, with its time stamp";
      if (message.starts_with("heartbeat: ")) {
        ++heartbeatLines;
        EXPECT_EQ(message, "heartbeat: /v1/provider/heartbeat: " + row.wantInLine);
      }
    }
    // The heartbeats answered before the signal each logged their line (the
    // one under way at the signal may not have).
    EXPECT_GE(heartbeatLines, 2u) << run.Err.substr(0, 2000);
    EXPECT_EQ(countPrefixed(run.Messages, "shutdown"), 1u);

    struct stat st {};
    ASSERT_EQ(::stat((state + "/status.json").c_str(), &st), 0);
    EXPECT_LE(st.st_size, static_cast<off_t>(kMaxStatusBytes));
    const Bytes status = readBytes(state + "/status.json");
    const std::string statusText(status.begin(), status.end());
    EXPECT_EQ(lineFault(statusText, true), "");
    // The capped text itself, through the JSON writer's escapes only: no
    // body holds a backslash, so an escaped one would be the log's escape
    // escaped again.
    EXPECT_NE(statusText.find(R"("last_heartbeat_error":"/v1/provider/heartbeat: 5)"),
              std::string::npos)
        << statusText;
    EXPECT_EQ(statusText.find(R"(\\)"), std::string::npos) << statusText;
  }
}

// An answer that refuses the registration ends the start with its reason,
// escaped: no heartbeat is sent with the empty token.
TEST_F(AnswerFaults, RefusalEndsTheStart) {
  FaultDispatcher d;
  d.onRegister([](std::size_t) {
    return Reply::answer(200, R"({"ok": false, "error": "banned\n2026/12/15 09:15:10 shutdown"})");
  });
  const DaemonRun run = runToEnd(daemonOptions(tree_, {"--id", "p", "--dispatcher", d.url()}));
  EXPECT_EQ(run.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(run.Out, "");
  ASSERT_EQ(run.Messages.size(), 4u) << run.Err;
  EXPECT_EQ(run.Messages[3],
            "register: the dispatcher refused the registration (\"ok\": false, no worker token): "
            "\"banned\\n2026/12/15 09:15:10 shutdown\"");
  EXPECT_EQ(d.count(FaultDispatcher::kHeartbeatPath), 0u);
}

}  // namespace
}  // namespace zorvik::test
