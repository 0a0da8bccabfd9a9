// What the daemon tells the dispatcher about the system it runs on.
#pragma once

#include <string>

namespace zorvik::cmd {

// The value of the environment variable GOOS when it is set and not empty,
// else "unknown". Sent unaltered and unchecked; nothing else is looked at (not
// the platform the daemon was built for or runs on). Any thread.
[[nodiscard]] std::string detectOS();

// The same for GOARCH.
[[nodiscard]] std::string detectArch();

}  // namespace zorvik::cmd
