#include "platform/path.h"

#include <cstddef>

namespace zorvik::platform {
namespace {

struct Rules {
  bool Windows;
  char Separator;
  bool isSeparator(char c) const { return c == '/' || (Windows && c == '\\'); }
};

constexpr Rules kPosix{false, '/'};
constexpr Rules kWindows{true, '\\'};

bool isWindowsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Length of the volume name at the start of `path` by Windows rules: 2 for a
// drive letter ("C:"), the length of "\\host\share" for a UNC share, else 0.
std::size_t volumeNameLength(std::string_view path) {
  if (path.size() < 2)
    return 0;
  const char c = path[0];
  if (path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
    return 2;
  // "\\host\share": two separators, a host name that does not begin with a
  // separator or a dot, one separator, a share name that does not begin with a
  // dot; the share name runs to the next separator.
  const std::size_t n = path.size();
  if (n >= 5 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]) &&
      !isWindowsSeparator(path[2]) && path[2] != '.') {
    for (std::size_t i = 3; i < n - 1; ++i) {
      if (!isWindowsSeparator(path[i]))
        continue;
      ++i;
      if (isWindowsSeparator(path[i]) || path[i] == '.')
        return 0;
      while (i < n && !isWindowsSeparator(path[i]))
        ++i;
      return i;
    }
  }
  return 0;
}

std::string cleanWith(const Rules& rules, std::string_view original) {
  const std::size_t volLen = rules.Windows ? volumeNameLength(original) : 0;
  std::string volume(original.substr(0, volLen));
  if (rules.Windows) {
    for (char& c : volume) {
      if (c == '/')
        c = '\\';
    }
  }
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A UNC share alone names its root; a drive alone its current directory.
    if (volLen > 2)
      return volume;
    return volume + ".";
  }

  const bool rooted = rules.isSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of the part of `out` that ".." may not remove: the root, or the
  // leading ".." elements of a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out += rules.Separator;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (rules.isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || rules.isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || rules.isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element and the separator before it.
        std::size_t w = out.size() - 1;
        while (w > dotdot && !rules.isSeparator(out[w]))
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty())
          out += rules.Separator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
        out += rules.Separator;
      while (r < n && !rules.isSeparator(path[r]))
        out += path[r++];
    }
  }
  if (out.empty())
    out = ".";

  // Cleaning changed the path when the result is not a prefix of the input.
  const bool changed = path.substr(0, out.size()) != out;
  if (rules.Windows && volLen == 0 && changed) {
    // "a/../c:" must not become the drive-relative "c:": keep it relative.
    for (char c : out) {
      if (c == '\\')
        break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
  }
  return volume + out;
}

std::string joinWith(const Rules& rules, std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty())
      continue;
    if (!joined.empty()) {
      const char last = joined.back();
      if (rules.isSeparator(last)) {
        if (rules.Windows) {
          // Two relative parts must never make a "\\host" UNC start.
          while (!part.empty() && rules.isSeparator(part.front()))
            part.remove_prefix(1);
        }
      } else if (rules.Windows && last == ':') {
        // "C:" + "x" is "C:x", relative to the drive's current directory.
      } else {
        joined += rules.Separator;
      }
    }
    joined += part;
  }
  if (joined.empty())
    return joined;
  return cleanWith(rules, joined);
}

const Rules& nativeRules() {
#ifdef _WIN32
  return kWindows;
#else
  return kPosix;
#endif
}

}  // namespace

std::string cleanPathPosix(std::string_view path) {
  return cleanWith(kPosix, path);
}
std::string cleanPathWindows(std::string_view path) {
  return cleanWith(kWindows, path);
}

std::string joinPosix(std::initializer_list<std::string_view> parts) {
  return joinWith(kPosix, parts);
}
std::string joinWindows(std::initializer_list<std::string_view> parts) {
  return joinWith(kWindows, parts);
}

std::string cleanPath(std::string_view path) {
  return cleanWith(nativeRules(), path);
}
std::string joinPath(std::initializer_list<std::string_view> parts) {
  return joinWith(nativeRules(), parts);
}

std::string parentDir(std::string_view path) {
  const Rules& rules = nativeRules();
  const std::size_t volLen = rules.Windows ? volumeNameLength(path) : 0;
  std::size_t i = path.size();
  while (i > volLen && !rules.isSeparator(path[i - 1]))
    --i;
  const std::string dir = cleanWith(rules, path.substr(volLen, i - volLen));
  std::string volume(path.substr(0, volLen));
  if (dir == "." && volLen > 2)
    return volume;
  return volume + dir;
}

}  // namespace zorvik::platform
