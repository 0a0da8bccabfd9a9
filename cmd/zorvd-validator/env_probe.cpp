/*
 * Reads two environment variables through one helper that answers "unknown" for an unset or empty
 * value, so callers never get an empty string.
 */
#include "zorvd-validator/env_probe.h"

#include "platform/fs.h"

namespace zorvik::cmd {
namespace {

std::string envOrUnknown(const char* name) {
  auto value = platform::getEnv(name);
  return value && !value->empty() ? std::move(*value) : std::string("unknown");
}

}  // namespace

std::string detectOS() {
  return envOrUnknown("GOOS");
}

std::string detectArch() {
  return envOrUnknown("GOARCH");
}

}  // namespace zorvik::cmd
