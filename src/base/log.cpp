/*
 * Turns a message into one stamped line and hands it to one destination. logLine tries the sink,
 * then the writer, then standard error, stopping at the first one set. The setters take the same
 * lock, so a switch falls between two lines.
 */
#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/quote.h"

namespace zorvik {
namespace {

struct Logger {
  std::mutex Mu;
  // State below is protected by Mu.
  std::function<void(std::string_view)> Sink;
  LogWriter Writer = nullptr;
};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: tasks may log during exit
  return *instance;
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &when);
#else
  localtime_r(&when, &tm);
#endif
  char prefix[80];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Only one line end is dropped: "a\n\n" keeps its first, which is then escaped to a visible \n.
  if (!message.empty() && message.back() == '\n')
    message.remove_suffix(1);  // the line end the line gets anyway
  // Any byte from 0x80 up takes the slower path too, where printable UTF-8 is still copied
  // unchanged.
  const bool plain = std::all_of(message.begin(), message.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F;
  });
  std::string line;
  line.reserve(20 + message.size() + 1);
  line += prefix;
  if (plain)
    line += message;
  else
    line += escapeNonPrintable(message);
  line += '\n';
  return line;
}

void logLine(std::string_view message) {
  const std::string line = formatLogLine(std::time(nullptr), message);
  Logger& l = logger();
  std::lock_guard lock(l.Mu);
  // Mu is held and not recursive, so a sink or writer must not call logLine or the setters.
  if (l.Sink) {
    l.Sink(line);
    return;
  }
  if (l.Writer != nullptr) {
    l.Writer(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void closeLogForExit() {
  // A bare lock, since a guard would unlock on return.
  logger().Mu.lock();
}

void setLogWriter(LogWriter writer) {
  Logger& l = logger();
  std::lock_guard lock(l.Mu);
  l.Writer = writer;
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.Mu);
  l.Sink = std::move(sink);
}

}  // namespace zorvik
