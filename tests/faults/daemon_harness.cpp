/*
 * Reads /proc/<pid>/status line by line until the VmRSS entry; a missing process or entry gives
 * nullopt.
 */
#include "faults/daemon_harness.h"

#include <fstream>
#include <string>

namespace zorvik::test {

std::optional<long> residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace zorvik::test
