// Lexical path handling: joining and cleaning by POSIX and by Windows rules.
//
// Both rule sets are compiled on every platform so that each can be tested
// anywhere; joinPath() and cleanPath() pick the rules of the platform this
// program is built for. Nothing here touches the file system.
//
// Cleaning gives the shortest path that names the same file by lexical
// processing alone:
//   1. runs of separators become one separator;
//   2. "." elements are removed;
//   3. an inner ".." removes itself and the element before it (unless that is
//      a ".." too);
//   4. ".." elements at the start of a rooted path are removed ("/.." is "/");
//   5. a trailing separator is removed, except from the root;
//   6. an empty result becomes ".".
// Symbolic links are not looked at, so "a/link/.." becomes "a".
//
// Windows rules in addition: both '\' and '/' separate, and the result uses
// '\'. A volume name at the start is kept as it is and never removed by "..":
// a drive letter ("C:") or a UNC share ("\\host\share"). "C:" alone cleans to
// "C:." (the current directory of drive C); a UNC share alone stays as it is.
// A relative result whose first element holds a ':' is prefixed with ".\" so
// that cleaning never turns a relative path into one with a drive letter.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zorvik::platform {

[[nodiscard]] std::string cleanPathPosix(std::string_view path);
[[nodiscard]] std::string cleanPathWindows(std::string_view path);

// Joins `parts` with one separator between them, skipping empty parts, and
// cleans the result. Returns "" when every part is empty (there is nothing to
// name). By Windows rules, a part that follows a bare drive name ("C:") is
// appended without a separator, so that Join("C:", "x") stays relative to the
// drive's current directory ("C:x"); leading separators of a part that follows
// a separator are dropped, so that two relative parts never form a UNC name.
[[nodiscard]] std::string joinPosix(std::initializer_list<std::string_view> parts);
[[nodiscard]] std::string joinWindows(std::initializer_list<std::string_view> parts);

// The rules of the platform this program is built for.
[[nodiscard]] std::string cleanPath(std::string_view path);
[[nodiscard]] std::string joinPath(std::initializer_list<std::string_view> parts);

// The directory part of `path` by the platform's rules: everything before the
// last separator, cleaned; "." when there is no separator. Volume names are
// kept ("C:\x" gives "C:\").
[[nodiscard]] std::string parentDir(std::string_view path);

}  // namespace zorvik::platform
