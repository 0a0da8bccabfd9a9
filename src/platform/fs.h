// The file system and the environment, the same on POSIX and Windows.
//
// Paths are UTF-8 text on every platform (converted to UTF-16 for the Windows
// API). Error messages name the operation, the path and the system's reason,
// e.g. "open /home/u/.zorvik/validator.key: permission denied".
// All functions are safe to call from any thread; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::platform {

// The value of environment variable `name`, or nullopt when it is not set. An
// empty value is returned as "" (callers decide what empty means).
[[nodiscard]] std::optional<std::string> getEnv(std::string_view name);

// The user's home directory. POSIX: $HOME when set and not empty, else the
// home directory of the user's password entry. Windows: %USERPROFILE%. Fails
// when neither gives a value.
[[nodiscard]] Result<std::string> homeDir();

// Creates directory `path` and every missing parent, each with permission bits
// `mode` (less the process's umask; ignored on Windows). A directory that
// exists already is left as it is, mode included. Fails when a file that is
// not a directory stands at `path` ("mkdir <path>: not a directory") or at one
// of its parents, or when creation fails.
[[nodiscard]] Result<void> mkdirAll(std::string_view path, unsigned mode);

// Reads the whole file at `path`. Fails on a missing or unreadable file, on a
// directory ("read <path>: is a directory") and on anything else that is not
// a regular file, such as a FIFO or a device ("read <path>: not a regular
// file"), without waiting for it.
[[nodiscard]] Result<std::string> readFile(std::string_view path);

// What readFileHead found at a path.
struct FileHead {
  enum class FoundKind {
    // A regular file (symbolic links followed): its first `Length` bytes are
    // in the caller's buffer.
    File,
    // No entry at the path, or a parent directory that is missing or is no
    // directory.
    Nothing,
    // A directory, a FIFO, a device or a socket (symbolic links followed).
    NotAFile,
    // An entry that cannot be read now: access refused, an I/O error, a
    // symbolic link to nothing or a loop of links.
    Unreadable,
  };
  FoundKind Found = FoundKind::Nothing;
  // File: the bytes placed in the buffer; at most its size.
  std::size_t Length = 0;
  // File: the size the system reports, which a file that grows or a special
  // file system need not keep.
  std::uint64_t Size = 0;
  // File: the permission bits where the platform has them (POSIX), else
  // nullopt.
  std::optional<unsigned> Mode;
  // All but File: what was found and why it cannot be used, naming the path
  // ("open <path>: permission denied", "read <path>: is a directory",
  // "open <path>: a symbolic link to <target>, which does not exist").
  zorvik::Error Error;
};

// Reads the beginning of the file at `path` into `buffer`: at most
// buffer.size() bytes, however large the file is or claims to be, so that
// nothing is allocated by its size. A FIFO or a device is reported, not read,
// and never waited for. Nothing on disk is changed.
[[nodiscard]] FileHead readFileHead(std::string_view path, std::span<char> buffer);

// Renames `from` to `to` unless something already stands at `to`: true when
// renamed; false when `to` is taken, and both stay as they are. A symbolic
// link at `from` is renamed itself, not its target. Fails ("rename <from>
// <to>: <reason>") when the rename does; for names in one directory (a rename
// across file systems fails).
[[nodiscard]] Result<bool> renameNoReplace(std::string_view from, std::string_view to);

// Removes what writeFileAtomic(<dir>/<name>, ...) leaves behind when the
// process ends during a write: the regular files in `dir` whose names are
// those of its temporary files for `name` (temp_name.h), nothing else.
// Best effort: returns how many were removed; an unreadable directory removes
// none.
std::size_t removeStaleTempFiles(std::string_view dir, std::string_view name);

// Replaces the file at `path` with `bytes`, so that a reader sees either the
// old content or the complete new one, never a mix or a truncated file, even
// after a crash or power loss.
//
// Writes a temporary file beside `path` (created new with O_EXCL and a random
// name, owner-only from the first moment), sets its permission bits to
// exactly `mode` (ignored on Windows), writes all bytes, flushes them to the
// disk and renames the temporary file over `path`. On failure the temporary
// file is removed and `path` is left untouched.
//
// A symbolic link at `path` (on Windows also a junction) is written through:
// the regular file it leads to is replaced the same way, its temporary file
// beside that file, and the link stays as it is. A link that leads nowhere
// (a missing target, a loop) or to something other than a regular file is
// refused and left as it is. Only a name at which nothing stands, not even a
// link, is written as a new file.
//
// Errors name `path` and the cause, never the temporary file, so that the
// same fault gives the same text every time: "write <path>: no space left on
// device", "write <path>: a symbolic link to <target>, which does not exist".
[[nodiscard]] Result<void> writeFileAtomic(std::string_view path, std::string_view bytes,
                                           unsigned mode);

}  // namespace zorvik::platform
