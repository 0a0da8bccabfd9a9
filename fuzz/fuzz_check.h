// Checks for fuzz targets: a failed check prints what was expected and aborts,
// which libFuzzer reports as a crash and saves the input that caused it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::fuzz {

// Prints `detail` with C-style escapes so that any bytes stay readable.
inline void printEscaped(std::string_view detail) {
  for (const char ch : detail) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
}

[[noreturn]] inline void checkFailed(const char* file, int line, const char* condition,
                                     std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  ", file, line, condition);
  printEscaped(detail);
  std::fputc('\n', stderr);
  std::abort();
}

// Splits `data` at every NUL byte; n NUL bytes give n + 1 pieces.
inline std::vector<std::string_view> splitOnNul(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> pieces;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = all.find('\0', start);
    if (end == std::string_view::npos) {
      pieces.push_back(all.substr(start));
      return pieces;
    }
    pieces.push_back(all.substr(start, end - start));
    start = end + 1;
  }
}

// The input of a target that reads `count` texts and eight bytes of
// settings: the last eight bytes are the tail (zeros where the input is
// shorter), and what is before them is split at NUL bytes into exactly
// `count` texts (missing ones empty, extra ones dropped). Changing this
// layout makes the targets' corpora mean something else.
struct TextsAndTail {
  std::vector<std::string_view> Texts;
  std::array<std::uint8_t, 8> Tail{};
};

inline TextsAndTail splitTextsAndTail(const std::uint8_t* data, std::size_t size,
                                      std::size_t count) {
  TextsAndTail in;
  const std::size_t textBytes = size > in.Tail.size() ? size - in.Tail.size() : 0;
  in.Texts = splitOnNul(data, textBytes);
  in.Texts.resize(count);
  for (std::size_t i = textBytes; i < size; ++i)
    in.Tail[i - textBytes] = data[i];
  return in;
}

}  // namespace zorvik::fuzz

// FUZZ_CHECK(condition, detail): `detail` is anything convertible to
// std::string_view that helps to understand the failure (the input, the
// output).
#define FUZZ_CHECK(condition, detail)                                        \
  do {                                                                       \
    if (!(condition))                                                        \
      ::zorvik::fuzz::checkFailed(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)
