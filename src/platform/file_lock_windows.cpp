// Windows side of file_lock.h.
#include <string>

#include "platform/file_lock.h"
#include "platform/lock_note.h"
#include "platform/process.h"
#include "platform/win_text.h"

namespace zorvik::platform {
namespace {

// The locked byte lies far beyond the few bytes of the holder's note: a
// lock on Windows also bars reading the bytes it covers, and the refused side
// reads the note.
constexpr DWORD kLockOffsetHigh = 0x100;  // 2^40
constexpr DWORD kLockLength = 1;

LockFailure osFailure(std::string_view op, std::string_view path, DWORD code) {
  return LockFailure{Error(std::string(op) + " " + std::string(path) + ": " + win::errorText(code)),
                     std::nullopt};
}

// The process ID the holder wrote at the start of the file, when it is one.
std::optional<long> writtenPid(HANDLE file) {
  char text[32];
  OVERLAPPED at{};
  DWORD n = 0;
  if (!::ReadFile(file, text, sizeof text, &n, &at) || n == 0)
    return std::nullopt;
  return pidOfNote(std::string_view(text, n));
}

// Replaces the file's content with this process's ID. For information only,
// so a failure (a full disk) leaves the lock as good as it is.
void notePid(HANDLE file) {
  const std::string text = lockNote(processId());
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))
    return;
  DWORD n = 0;
  (void)::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

tl::expected<FileLock, LockFailure> tryLockFile(std::string_view path) {
  const auto wide = win::widen(path);
  if (!wide || wide->empty())
    return tl::unexpected(
        LockFailure{Error("open " + std::string(path) + ": not a valid UTF-8 path"), std::nullopt});
  // Others may open it to read the note; the handle is not inherited.
  const HANDLE file =
      ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return tl::unexpected(osFailure("open", path, ::GetLastError()));
  FileLock lock(std::string(path), file);
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockLength, 0,
                    &range)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_SHARING_VIOLATION)
      return tl::unexpected(osFailure("lock", path, err));
    return tl::unexpected(heldBy(path, LockHolder{writtenPid(file)}));
  }
  notePid(file);
  return lock;
}

void FileLock::release() {
  // Closing the handle drops its lock.
  if (native_ != kNone)
    ::CloseHandle(static_cast<HANDLE>(native_));
  native_ = kNone;
}

}  // namespace zorvik::platform
