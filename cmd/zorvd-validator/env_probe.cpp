#include "zorvd-validator/env_probe.h"

#include <cstdlib>

namespace zorvik::cmd {
namespace {

std::string envOrUnknown(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("unknown");
}

}  // namespace

std::string detectOS() {
  return envOrUnknown("GOOS");
}

std::string detectArch() {
  return envOrUnknown("GOARCH");
}

}  // namespace zorvik::cmd
