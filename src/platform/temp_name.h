// Names for temporary files.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::platform {

// The start of the name of a temporary file beside `path`: in the same
// directory, so that a final rename stays on one file system, and hidden:
// "<dir>.<name>.tmp-", where <dir> is `path` up to the start of its last name,
// which begins after the last character for which `isSeparator` holds. A
// temporary file is named this prefix followed by randomSuffix().
template <typename IsSeparator>
[[nodiscard]] std::string tempNamePrefix(std::string_view path, IsSeparator isSeparator) {
  std::size_t nameStart = path.size();
  while (nameStart > 0 && !isSeparator(path[nameStart - 1]))
    --nameStart;
  std::string prefix(path.substr(0, nameStart));
  prefix += '.';
  prefix += path.substr(nameStart);
  prefix += ".tmp-";
  return prefix;
}

// True when `entry`, a name in a directory, is that of a temporary file
// beside `name` in the same directory: "." + name + ".tmp-" followed by the
// 12 lowercase hex digits of randomSuffix(), nothing more.
[[nodiscard]] bool isTempNameOf(std::string_view entry, std::string_view name);

// 12 hex digits from a counter, the clock, the process id and the system's
// random device (when there is one). Uniqueness is up to the caller (create
// the file exclusively and try again); the randomness only makes the name
// hard to guess ahead of time.
[[nodiscard]] std::string randomSuffix();

}  // namespace zorvik::platform
