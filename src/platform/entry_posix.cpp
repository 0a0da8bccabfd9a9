// POSIX side of entry.h: no service mode; the arguments are already UTF-8.
#include "platform/entry.h"

namespace zorvik::platform {

int runProgram(int argc, char** argv, ProgramMain program) {
  return program(argc, argv);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void setServiceLogFile(std::string_view /*path*/) {}

}  // namespace zorvik::platform
