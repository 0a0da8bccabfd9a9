// POSIX side of console.h: the bytes as they are, through stdio.
#include <cstdio>

#include "platform/console.h"

namespace zorvik::platform {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zorvik::platform
