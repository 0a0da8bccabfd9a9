// Windows side of fs.h, and the text helpers of win_text.h.
#include "platform/win_text.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/temp_name.h"
#include "platform/unique_handle.h"

namespace zorvik::platform {
namespace win {

// Converts in two passes, one to measure and one to fill. Malformed UTF-8 gives nullopt instead of
// replacement characters, because a silently altered path would name a different file. An embedded
// NUL is refused too, since the Windows API would end the path there.
std::optional<std::wstring> widen(std::string_view text) {
  // The API reports a zero length as an error, so empty text is answered before the call.
  if (text.empty())
    return std::wstring();
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  // The size counts UTF-16 units and has no terminator, as an explicit length is passed. The two
  // bytes of "é" give 1; a four-byte character gives 2, a surrogate pair.
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0)
    return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
  return out;
}

// The reverse of widen, but lenient: an unpaired surrogate becomes a replacement character instead
// of an error. Such a name does not convert back to the same UTF-16 text. A failed conversion
// gives "".
std::string narrow(std::wstring_view text) {
  if (text.empty())
    return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through this argument, hence the cast of a pointer to a pointer. The buffer must go back
  // through LocalFree. Inserts are ignored because no arguments are supplied for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr)
    text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr)
    ::LocalFree(buffer);
  // System messages end in a line break: "Access is denied.\r\n" becomes "Access is denied.",
  // which fits into a one-line error.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code without a system message, or one whose text cannot be converted, still gives something
  // to report, such as "error 1234".
  if (text.empty())
    text = "error " + std::to_string(code);
  return text;
}

}  // namespace win

namespace {

// Takes the code as an argument and does not call GetLastError itself, so a caller that makes
// another API call first must save the code before that call.
Error osError(std::string_view op, std::string_view path, DWORD code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += win::errorText(code);
  return Error(std::move(message));
}

// For paths that widen refuses. No system call has failed at that point, so there is no error code
// to translate.
Error badPath(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": not a valid UTF-8 path");
}

// Deletes a temporary file on destruction unless keep() was called.
class TempFile {
 public:
  TempFile(std::string path, std::wstring wide) : path_(std::move(path)), wide_(std::move(wide)) {}
  // A second owner of the same name would delete the file even after the first was told to keep
  // it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_)
      ::DeleteFileW(wide_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::wstring& wide() const { return wide_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  std::wstring wide_;
  bool kept_ = false;
};

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

std::optional<std::string> getEnv(std::string_view name) {
  const auto wideName = win::widen(name);
  if (!wideName)
    return std::nullopt;
  ::SetLastError(ERROR_SUCCESS);
  // Called without a buffer, this returns the size needed with the terminator; the second call
  // returns the length without it. For the value "abc" that is 4, then 3, and the resize drops the
  // extra character.
  DWORD size = ::GetEnvironmentVariableW(wideName->c_str(), nullptr, 0);
  // Zero alone does not tell an unset variable from other outcomes, so the last error decides,
  // which is why it is cleared before the call.
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wideName->c_str(), value.data(), size);
  value.resize(size);
  return win::narrow(value);
}

Result<std::string> homeDir() {
  if (auto profile = getEnv("USERPROFILE"); profile && !profile->empty())
    return *profile;
  return fail("home directory unknown: %USERPROFILE% is not set");
}

Result<void> mkdirAll(std::string_view path, unsigned /*mode: no permission bits here*/) {
  const auto wide = win::widen(path);
  if (!wide)
    return fail(badPath("mkdir", path));
  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY)
      return {};
    return fail(Error("mkdir " + std::string(path) + ": not a directory"));
  }
  // The first loop skips trailing separators, the second the last element, leaving `end` just past
  // the separator before it. For "C:\a\b\" it goes from 7 to 6 to 5, and the parent is the first 4
  // characters, "C:\a".
  std::size_t end = path.size();
  while (end > 1 && isSeparator(path[end - 1]))
    --end;
  while (end > 0 && !isSeparator(path[end - 1]))
    --end;
  // An `end` of 0 is a single relative name and 1 is a name directly under the root; neither has a
  // parent to create, and the recursion stops.
  if (end > 1) {
    std::string parent(path.substr(0, end - 1));
    // "C:" alone is the drive's current directory; its root is meant.
    if (parent.size() == 2 && parent[1] == ':')
      parent += '\\';
    if (auto made = mkdirAll(parent, 0); !made)
      return made;
  }
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
    // Saved before the attributes are queried, which may overwrite it. A directory that another
    // process or thread created in the meantime counts as success.
    const DWORD err = ::GetLastError();
    const DWORD now = ::GetFileAttributesW(wide->c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return fail(osError("mkdir", path, err));
  }
  return {};
}

Result<std::string> readFile(std::string_view path) {
  const auto wide = win::widen(path);
  if (!wide)
    return fail(badPath("open", path));
  // Sharing all three modes keeps this open from blocking others that read, write or delete the
  // file meanwhile.
  UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD err = ::GetLastError();
    // A directory cannot be opened this way; the system then says only
    // "access denied", which would send the user looking at permissions.
    const DWORD attrs = ::GetFileAttributesW(wide->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return fail(Error("read " + std::string(path) + ": is a directory"));
    return fail(osError("open", path, err));
  }
  // Only a file on disk is read: a pipe or a character device could hold the
  // caller forever or hand it bytes without end.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return fail(Error("read " + std::string(path) + ": not a regular file"));
  std::string content;
  LARGE_INTEGER size{};
  // The size is only a hint for the reservation. If the query fails or the file grows, the loop
  // below still reads until the end.
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
  }
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) {
      return fail(osError("read", path, ::GetLastError()));
    }
    if (n == 0)
      break;
    content.append(chunk, n);
  }
  return content;
}

FileHead readFileHead(std::string_view path, std::span<char> buffer) {
  using FoundKind = FileHead::FoundKind;
  FileHead head;
  // Every failure leaves through here, so Found and Error are set together while Length and Size
  // stay 0.
  const auto failed = [&](FoundKind found, Error error) {
    head.Found = found;
    head.Error = std::move(error);
    return head;
  };
  const auto wide = win::widen(path);
  if (!wide)
    return failed(FoundKind::Unreadable, badPath("open", path));
  UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD err = ::GetLastError();
    // The attributes of the entry itself (a link is not followed here).
    const DWORD attrs = ::GetFileAttributesW(wide->c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // The system says only "access denied" for a directory, which would
      // send the user looking at permissions.
      return failed(FoundKind::NotAFile, Error("read " + std::string(path) + ": is a directory"));
    }
    // These codes mean that the path led nowhere. Whether an entry stands at the path itself then
    // separates a broken link from a free place; other codes, such as a sharing violation, are
    // Unreadable.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY) {
      if (exists) {
        // A link to nothing: an entry that cannot be read now (a volume not
        // mounted yet), not a free place.
        return failed(FoundKind::Unreadable, Error("open " + std::string(path) +
                                                   ": a link to something that does not exist"));
      }
      return failed(FoundKind::Nothing, osError("open", path, err));
    }
    return failed(FoundKind::Unreadable, osError("open", path, err));
  }
  // Only a file on disk is read: a pipe or a character device could hold the
  // caller forever or hand it bytes without end.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return failed(FoundKind::NotAFile, Error("read " + std::string(path) + ": not a regular file"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return failed(FoundKind::NotAFile, Error("read " + std::string(path) + ": is a directory"));
  }
  std::size_t length = 0;
  // Ends when the buffer is full or the file is. An empty buffer reads nothing, yet the file is
  // still reported with its size.
  while (length < buffer.size()) {
    const std::size_t left = buffer.size() - length;
    // The cap keeps the cast to DWORD from cutting off a large count. A buffer of 150000 bytes
    // takes up to 65536, 65536 and 18928 bytes.
    const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer.data() + length, chunk, &n, nullptr))
      return failed(FoundKind::Unreadable, osError("read", path, ::GetLastError()));
    if (n == 0)
      break;
    length += n;
  }
  head.Found = FoundKind::File;
  head.Length = length;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
    head.Size = static_cast<std::uint64_t>(size.QuadPart);
  return head;
}

// The check for `to` and the move are one system call, so no name can appear between them. Copying
// is not allowed by the flags, so a move to another volume fails.
Result<bool> renameNoReplace(std::string_view from, std::string_view to) {
  const auto a = win::widen(from);
  const auto b = win::widen(to);
  // Checked one by one so that the error names the path that is at fault.
  if (!a)
    return fail(badPath("rename", from));
  if (!b)
    return fail(badPath("rename", to));
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (!::MoveFileExW(a->c_str(), b->c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
      return false;
    return fail(
        Error("rename " + std::string(from) + " " + std::string(to) + ": " + win::errorText(err)));
  }
  return true;
}

std::size_t removeStaleTempFiles(std::string_view dir, std::string_view name) {
  std::string pattern(dir);
  if (!pattern.empty() && !isSeparator(pattern.back()))
    pattern += '\\';
  // Kept without the wildcard, because the search returns bare names and each deletion needs the
  // full path. For "C:\k" the prefix is "C:\k\" and the pattern "C:\k\*".
  const std::string prefix = pattern;
  pattern += '*';
  const auto widePattern = win::widen(pattern);
  if (!widePattern)
    return 0;
  WIN32_FIND_DATAW found{};
  UniqueFindHandle find(::FindFirstFileW(widePattern->c_str(), &found));
  if (!find.valid())
    return 0;
  std::size_t removed = 0;
  // The first entry is already in `found`, so it is handled before the next is fetched. A continue
  // jumps to the loop condition and therefore still advances.
  do {
    const DWORD attrs = found.dwFileAttributes;
    if ((attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    const std::string entry = win::narrow(found.cFileName);
    if (!isTempNameOf(entry, name))
      continue;
    // Only successful deletions count. A temporary file that writeFileAtomic still holds open is
    // shared with nobody, so deleting it fails and it stays.
    if (const auto wide = win::widen(prefix + entry); wide && ::DeleteFileW(wide->c_str()))
      ++removed;
  } while (::FindNextFileW(find.get(), &found));
  return removed;
}

Result<void> writeFileAtomic(std::string_view path, std::string_view bytes,
                             unsigned /*mode: no permission bits here*/) {
  const auto given = win::widen(path);
  if (!given)
    return fail(badPath("write", path));
  // Every error names `path` and the cause, never the temporary file's random
  // name, so that the same fault gives the same text each time.
  const auto failed = [&](DWORD err) { return fail(osError("write", path, err)); };

  // A link (a symbolic link or a junction) is written through: the file it
  // leads to is replaced, and the link stays. One that leads nowhere is
  // refused, never replaced by a file of our own.
  std::wstring target = *given;
  // The same path as `target` in UTF-8, for building the temporary name. Both must change
  // together, or the temporary file would land beside the link instead of beside the file it leads
  // to.
  std::string targetText(path);
  const DWORD attrs = ::GetFileAttributesW(given->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Zero access asks only for information about the target, not its content.
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all; without it a junction would
    // fail here and never reach the directory check below.
    UniqueHandle resolved(
        ::CreateFileW(given->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!resolved.valid()) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
        return fail(
            Error("write " + std::string(path) + ": a link to something that does not exist"));
      return failed(err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(resolved.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(Error("write " + std::string(path) +
                        ": a link to a directory, which is not a regular file"));
    }
    std::wstring final(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(
        resolved.get(), final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    // On success the count excludes the terminator and is below the buffer size; a buffer that is
    // too small returns the size required instead.
    if (n == 0 || n >= final.size())
      return failed(n == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    final.resize(n);
    target = std::move(final);
    targetText = win::narrow(target);
  }
  const std::string prefix =
      tempNamePrefix(targetText, [](char c) { return isSeparator(c) || c == ':'; });

  std::optional<TempFile> temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  // Only a name that is already taken leads to another try, at most 16 in all. `temp` is set after
  // the file has been created, so a failed attempt never deletes a file that belongs to someone
  // else.
  for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    std::string name = prefix + randomSuffix();
    auto wideName = win::widen(name);
    if (!wideName)
      return fail(badPath("write", path));
    // No sharing while it is written; the file inherits the directory's ACL.
    raw = ::CreateFileW(wideName->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw != INVALID_HANDLE_VALUE) {
      temp.emplace(std::move(name), std::move(*wideName));
    } else if (const DWORD err = ::GetLastError(); err != ERROR_FILE_EXISTS) {
      return failed(err);
    }
  }
  if (!temp)
    return failed(ERROR_FILE_EXISTS);
  // Declared after `temp` and so destroyed before it: on an early return the handle closes first.
  // The file is open without sharing, and deleting it while open would fail.
  UniqueHandle file(raw);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t left = bytes.size() - written;
    // At most 1 GiB per call, so that the count fits a DWORD; 2.5 GiB take at least three calls.
    // Empty `bytes` skip the loop and give an empty file.
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data() + written, chunk, &n, nullptr))
      return failed(::GetLastError());
    written += n;
  }
  // Must come before the move, or a power loss could leave the final name on data that never
  // reached the disk.
  if (!::FlushFileBuffers(file.get()))
    return failed(::GetLastError());
  // Closed by hand so that an error is reported, and because the unshared handle would block the
  // move.
  if (const DWORD err = file.close(); err != 0)
    return failed(err);
  if (!::MoveFileExW(temp->wide().c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed(::GetLastError());
  }
  // Only after the move has succeeded; on every earlier return the destructor still removes the
  // temporary file.
  temp->keep();
  return {};
}

}  // namespace zorvik::platform
