// Windows only: the pieces behind entry.h's service mode and console exit,
// declared here for the platform's own files and for tests.
//
// Wine's service control manager can start and stop a service, but a test
// cannot make it deliver a shut-down control, nor give a process a console
// of its own; those cases are tested by calling these routines directly.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "platform/entry.h"
#include "platform/unique_handle.h"
#include "platform/win_text.h"

namespace zorvik::platform::detail {

// Offers the process to the service control manager
// (StartServiceCtrlDispatcherW). Started by it, runs `program` as the service
// with `args` followed by the start request's arguments and returns true once
// the service has ended. Otherwise returns false with the system's error code
// in `error`.
[[nodiscard]] bool runAsService(ProgramMain program, std::vector<std::string> args, DWORD& error);

// True once the service control manager has started the service's main
// routine in this process; false for a console program.
[[nodiscard]] bool runningAsService();

// Writes `text` to the service's log (held in memory until setServiceLogFile
// names the file). Any thread.
void serviceLogWrite(std::string_view text);

// The service's control handler. SERVICE_CONTROL_STOP and
// SERVICE_CONTROL_SHUTDOWN report SERVICE_STOP_PENDING and raise the
// terminate signal for waitForSignal (raiseServiceStop, signal_windows.h);
// when the program has not reached its signal wait yet, the process ends at
// once with status 0 (reported as SERVICE_STOPPED), as an interrupt before
// the wait ends a console program.
// SERVICE_CONTROL_INTERROGATE returns NO_ERROR; anything else
// ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI serviceControlHandler(DWORD control, DWORD eventType, void* eventData, void* context);

// The console handler a service has waitForSignal install (setServiceWait,
// signal_windows.h): CTRL_LOGOFF_EVENT (a user logging off) is taken and
// ignored, so that the service keeps running; every other event is left to
// the next handler.
BOOL WINAPI serviceConsoleHandler(DWORD event);

// What a stopped service reports: the win32 exit code and the
// service-specific exit code for exit status `status`.
struct StopCodes {
  DWORD Win32;
  DWORD ServiceSpecific;
};
[[nodiscard]] StopCodes stopCodes(int status);

// Whether a console program ending with `status` asks the user to press Enter
// first: only for a status other than 0, only when this process is the only
// one attached to its console (`consoleProcesses` == 1; a program started
// from a command prompt shares it with the prompt), and only when both
// standard input and standard error are that console.
[[nodiscard]] bool holdWindowAtExit(int status, DWORD consoleProcesses, bool inputIsConsole,
                                    bool errorIsConsole);

// An append-only log file that is renamed to "<path>.1" before a write would
// take it past `limit` bytes; ".1" moves to ".2" and so on, and the oldest of
// `keep` renamed files is deleted. A line is never split across two files.
// Not thread-safe: the caller serialises writes. Write failures are dropped
// (a log has nowhere to report them), and the file is opened again on the
// next write.
class RotatingLogFile {
 public:
  RotatingLogFile(std::wstring path, std::uint64_t limit, int keep);
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  void write(std::string_view bytes);

 private:
  bool open();
  void rotate();

  std::wstring path_;
  std::uint64_t limit_;
  int keep_;
  UniqueHandle file_;
  std::uint64_t size_ = 0;
};

}  // namespace zorvik::platform::detail

#endif  // _WIN32
