// What both systems' lockFile (file_lock.h) write and say: the holder's note
// at the start of the lock file, its process ID as decimal text and a line
// end, and the refusal that names the holder.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_lock.h"

namespace zorvik::platform {

[[nodiscard]] inline std::string lockNote(std::uint64_t pid) {
  return std::to_string(pid) + "\n";
}

// The process ID that the first bytes of a lock file hold, when they are a
// note; a short read of one is taken as it stands.
[[nodiscard]] inline std::optional<long> pidOfNote(std::string_view text) {
  const char* const first = text.data();
  const char* const last = first + text.size();
  long pid = 0;
  const auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end == first || pid <= 0 || (end != last && *end != '\n'))
    return std::nullopt;
  return pid;
}

// "lock <path>: held by process <pid>", or "held by another process".
[[nodiscard]] inline LockFailure heldBy(std::string_view path, const LockHolder& holder) {
  std::string message = "lock " + std::string(path) + ": held by ";
  message += holder.Pid ? "process " + std::to_string(*holder.Pid) : "another process";
  return LockFailure{Error(std::move(message)), holder};
}

}  // namespace zorvik::platform
