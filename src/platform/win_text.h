// Windows only: UTF-8 <-> UTF-16 conversion and the system's error texts.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::platform::win {

// UTF-16 form of UTF-8 `text`; nullopt when `text` is not valid UTF-8 or holds
// a NUL byte.
[[nodiscard]] std::optional<std::wstring> widen(std::string_view text);

// UTF-8 form of UTF-16 `text` (unpaired surrogates become U+FFFD).
[[nodiscard]] std::string narrow(std::wstring_view text);

// The system's message for error code `code`, without the trailing line end,
// e.g. "Access is denied.".
[[nodiscard]] std::string errorText(DWORD code);

}  // namespace zorvik::platform::win

#endif  // _WIN32
