// The holder's note at the start of a lock file (file_lock.h): its process ID
// as decimal text and a line end. Both systems' lockFile write it and read a
// holder's back.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zorvik::platform
