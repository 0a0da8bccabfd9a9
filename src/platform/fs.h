// The file system and the environment, the same on POSIX and Windows.
//
// Paths are UTF-8 text on every platform (converted to UTF-16 for the Windows
// API). Error messages name the operation, the path and the system's reason,
// e.g. "open /home/u/.zorvik/validator.key: permission denied".
// All functions are safe to call from any thread; none keeps state.
#pragma once

#include <optional>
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

// Replaces the file at `path` with `bytes`, so that a reader sees either the
// old content or the complete new one, never a mix or a truncated file, even
// after a crash or power loss.
//
// Writes a temporary file beside `path` (created new with O_EXCL and a random
// name, owner-only from the first moment), sets its permission bits to
// exactly `mode` (ignored on Windows), writes all bytes, flushes them to the
// disk and renames the temporary file over `path`. A symbolic link at `path`
// is replaced, not followed. On failure the temporary file is removed and
// `path` is left untouched.
[[nodiscard]] Result<void> writeFileAtomic(std::string_view path, std::string_view bytes,
                                           unsigned mode);

}  // namespace zorvik::platform
