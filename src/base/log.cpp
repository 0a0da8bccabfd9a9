#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// A build with AddressSanitizer checks for leaks when the process ends; see
// exitNow().
#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_LEAK_CHECK 1
#endif
#endif
#ifdef ZORVIK_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace zorvik {
namespace {

struct Logger {
  std::mutex mu;
  // State below is protected by mu.
  std::function<void(std::string_view)> sink;
  LogWriter writer = nullptr;
};

std::atomic<ExitHook> exitHook{nullptr};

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
  std::string line;
  line.reserve(20 + message.size() + 1);
  line += prefix;
  line += message;
  if (message.empty() || message.back() != '\n')
    line += '\n';
  return line;
}

void logLine(std::string_view message) {
  const std::string line = formatLogLine(std::time(nullptr), message);
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.sink) {
    l.sink(line);
    return;
  }
  if (l.writer != nullptr) {
    l.writer(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logFatal(std::string_view message) {
  logLine(message);
  exitNow(1);
}

void exitNow(int status) {
#ifdef ZORVIK_LEAK_CHECK
  // _Exit skips the leak check that the sanitizer runs at a normal exit, and
  // every end of the daemon comes here: check now, so that memory lost while
  // the daemon ran fails a sanitizer run too. What the running tasks still
  // hold is reachable from their stacks and is no leak. The logger's lock is
  // held to the end, so that the time the check takes lets no task write a
  // line that it would not have written without the check.
  logger().mu.lock();
  std::fflush(stdout);
  std::fflush(stderr);
  __lsan_do_leak_check();
#else
  std::fflush(stdout);
  std::fflush(stderr);
#endif
  if (ExitHook hook = exitHook.load(); hook != nullptr)
    hook(status);
#ifdef _WIN32
  // _Exit goes through ExitProcess, which first ends the other threads and
  // then runs every library's detach code in this one, on state those
  // threads may have left half-changed; under Wine the process was seen to be
  // killed (SIGKILL) on that path about one time in three. TerminateProcess
  // ends the process at once with the status, as _Exit does on POSIX.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
#endif
  std::_Exit(status);
}

void setLogWriter(LogWriter writer) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.writer = writer;
}

void setExitHook(ExitHook hook) {
  exitHook.store(hook);
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace zorvik
