// Windows side of console.h.
#include "platform/win_text.h"

#include <algorithm>
#include <string>

#include "platform/console.h"
#include "platform/service_windows.h"

namespace zorvik::platform {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// UTF-16 for the console. Unlike win::widen this never fails: a byte that is
// not valid UTF-8 shows as U+FFFD rather than hiding the whole text.
std::wstring consoleText(std::string_view text) {
  if (text.empty())
    return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0)
    return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

void writeConsole(HANDLE h, std::string_view text) {
  const std::wstring wide = consoleText(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Large writes to a console fail on older systems; never split a
    // surrogate pair between two writes.
    std::size_t n = std::min<std::size_t>(rest.size(), 8192);
    if (n < rest.size() && n > 1 && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF)
      --n;
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0)
      return;
    rest.remove_prefix(written);
  }
}

// A file or a pipe gets the bytes unchanged, past the C runtime's text mode.
void writeBytes(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!::WriteFile(h, text.data(), n, &written, nullptr) || written == 0)
      return;  // the reader is gone: nothing left to tell
    text.remove_prefix(written);
  }
}

void writeTo(DWORD which, std::string_view text) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE)
    return;
  if (isConsole(h))
    writeConsole(h, text);
  else
    writeBytes(h, text);
}

}  // namespace

void writeStdout(std::string_view text) {
  if (detail::runningAsService())
    return;
  writeTo(STD_OUTPUT_HANDLE, text);
}

void writeStderr(std::string_view text) {
  if (detail::runningAsService()) {
    detail::serviceLogWrite(text);
    return;
  }
  writeTo(STD_ERROR_HANDLE, text);
}

}  // namespace zorvik::platform
