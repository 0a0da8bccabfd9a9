// Windows side of entry.h: UTF-8 arguments, the choice between service and
// console program, and the console program's last words.
#include "platform/win_text.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "base/log.h"
#include "platform/console.h"
#include "platform/entry.h"
#include "platform/process.h"
#include "platform/service_windows.h"

namespace zorvik::platform {
namespace detail {

bool holdWindowAtExit(int status, DWORD consoleProcesses, bool inputIsConsole,
                      bool errorIsConsole) {
  return status != 0 && consoleProcesses == 1 && inputIsConsole && errorIsConsole;
}

}  // namespace detail

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

bool hasConsoleOrStreams() {
  if (::GetConsoleWindow() != nullptr)
    return true;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
      return true;
  }
  return false;
}

void writeLogLine(std::string_view line) {
  writeStderr(line);
}

// A program started by a double-click has a console of its own, which closes
// with the process: keep it open until the user has read why it ended.
void consoleExit(int status) {
  DWORD ids[2];
  const DWORD attached = ::GetConsoleProcessList(ids, 2);
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!detail::holdWindowAtExit(status, attached, isConsole(in), isConsole(err)))
    return;
  writeStderr("press Enter to close this window");
  wchar_t buffer[64];
  DWORD read = 0;
  while (::ReadConsoleW(in, buffer, 64, &read, nullptr) && read > 0) {
    if (std::wstring_view(buffer, read).find_first_of(L"\r\n") != std::wstring_view::npos)
      break;
  }
}

int runConsole(ProgramMain program, const std::vector<std::string>& args) {
  std::vector<const char*> pointers;
  for (const std::string& a : args)
    pointers.push_back(a.c_str());
  pointers.push_back(nullptr);
  return program(static_cast<int>(args.size()), pointers.data());
}

}  // namespace

std::vector<std::string> commandLineArgs(int /*argc*/, char** /*argv*/) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr)
    return args;
  for (int i = 0; i < count; ++i)
    args.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

int runProgram(int argc, char** argv, ProgramMain program) {
  // Anything still written through the C runtime keeps its LF line ends.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args = commandLineArgs(argc, argv);

  // Started by anything but the service control manager, the offer fails
  // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT; Wine may fail otherwise, while
  // reaching its manager): either way the process runs as a console program.
  // The manager starts a service with no console and no standard handles; a
  // process that has either was started some other way and need not ask,
  // which matters under Wine, where the offer takes 10 s to fail.
  DWORD error = 0;
  if (!hasConsoleOrStreams() && detail::runAsService(program, args, error))
    return 0;
  setLogWriter(writeLogLine);
  setExitHook(consoleExit);
  return runConsole(program, args);
}

}  // namespace zorvik::platform
