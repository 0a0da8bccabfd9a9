// How the program starts: its arguments, and on Windows whether it runs as a
// console program or as a service. main hands its body to runProgram and
// stays unaware of which way the process was started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {

// The program's body: `argv[0]` is the program's name, `argv[1]` to
// `argv[argc-1]` its arguments, all UTF-8. Returns the exit status (the
// daemon's body usually ends the process itself through exitNow).
//
// The body runs on the program's thread, which is not always the process's
// main thread: in a console program (POSIX, and Windows when not started as a
// service) it is the main thread; in a Windows service it is the thread that
// the service control manager starts for the service's main routine, while
// the main thread stays in the manager's dispatcher and runs the service's
// control handler. Where a header says "the program's thread", it means this
// thread, in either mode; nothing may count on it being the main thread.
using ProgramMain = int (*)(int argc, const char* const* argv);

// Runs `program` with the process's arguments (commandLineArgs) and returns
// its status. Call once, from main, before any other thread exists.
//
// POSIX: first puts /dev/null on any of the standard descriptors 0 to 2 that
// is closed, so that no file or socket opened later takes its place and
// receives log lines, and ignores SIGPIPE, so that a reader of standard
// output or standard error that went away does not end the process (the write
// fails instead); then calls `program` with `argc` and `argv` as they are.
// Windows: first offers the process to the service control manager
// (StartServiceCtrlDispatcherW), unless it has a console or a standard handle,
// which a service never has. Started by it, the program runs as the
// service: its arguments are those of the service's command line followed by
// those given to the start request; stop and shut-down are the terminate
// signal (signal.h); log lines and standard error go to the file named by
// setServiceLogFile; and the end of the process is reported to the manager as
// SERVICE_STOPPED, with exit code 0 for status 0 and a service-specific exit
// code equal to the status otherwise (so that the service's recovery actions
// apply). Not started by it, the program runs as a console program: log lines
// and standard error go through console.h, and when the process is the only
// one attached to its console (a double-clicked program) and ends with a
// status other than 0, it asks "press Enter to close this window" and waits,
// so that its last lines can be read.
[[nodiscard]] int runProgram(int argc, char** argv, ProgramMain program);

// The process's command line as UTF-8 texts, the program's name first.
// POSIX: `argv` as it is. Windows: GetCommandLineW split by
// CommandLineToArgvW and converted from UTF-16, so that characters outside
// the ANSI code page arrive intact; `argc` and `argv` are not looked at.
[[nodiscard]] std::vector<std::string> commandLineArgs(int argc, char** argv);

// Where a Windows service writes its log lines from now on: the file at
// `path` (UTF-8), appended to, and renamed to "<path>.1" once it has reached
// 10 MiB, the older ones shifting to ".2" and ".3" (three are kept). Lines
// logged before this call are held in memory and written first. Does nothing
// when the process is not a Windows service. The program's thread, during
// start-up.
void setServiceLogFile(std::string_view path);

}  // namespace zorvik::platform
