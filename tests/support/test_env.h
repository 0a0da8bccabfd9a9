// Test-only helpers that work the same on POSIX and Windows: setting and
// unsetting environment variables, a fresh temporary directory, small
// file-system checks, reads and writes, and whether the build is sanitized.
// Header-only, so that unit tests on every platform can use it without the
// end-to-end support library.
//
// The environment is process-wide: change it only in tests that run in a
// process of their own (every CTest entry runs one test) and on one thread.
#pragma once

#ifdef _WIN32
#include "platform/win_text.h"
#else
#include <stdlib.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::test {

// True in builds with AddressSanitizer or ThreadSanitizer, whose shadow
// memory and quarantine make resident memory no measure of the program's own.
[[nodiscard]] constexpr bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Sets environment variable `name` to `value`, or removes it for nullopt. On
// Windows this is the process environment the system calls read (the one
// platform::getEnv reads), not the C runtime's copy.
inline void setEnv(const std::string& name, std::optional<std::string> value) {
#ifdef _WIN32
  const auto wideName = platform::win::widen(name);
  ASSERT_TRUE(wideName) << name;
  if (value) {
    const auto wideValue = platform::win::widen(*value);
    ASSERT_TRUE(wideValue) << *value;
    ASSERT_TRUE(::SetEnvironmentVariableW(wideName->c_str(), wideValue->c_str())) << name;
  } else {
    // Removing a variable that is not set is no error here.
    ::SetEnvironmentVariableW(wideName->c_str(), nullptr);
  }
#else
  if (value) {
    ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0) << name;
  } else {
    ASSERT_EQ(::unsetenv(name.c_str()), 0) << name;
  }
#endif
}

// The platform's separator between path elements.
#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// A fresh directory under the system's temporary directory, removed with its
// content when the object goes out of scope. Paths are given as UTF-8 text
// with the platform's separator, as the code under test takes them.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const std::filesystem::path p = base / ("zorvik-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec))
        path_ = p.string();
    }
    EXPECT_FALSE(path_.empty()) << "no temporary directory under " << base.string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty())
      return;
    std::error_code ec;
#ifndef _WIN32
    // Tests may leave directories without write or search permission behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Links are not followed: one may lead nowhere or to itself.
      std::error_code kind;
      if (!it->is_symlink(kind) && it->is_directory(kind)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    ec.clear();
#endif
    std::filesystem::remove_all(path_, ec);
    EXPECT_FALSE(ec) << "could not remove " << path_ << ": " << ec.message();
  }

  const std::string& path() const {
    return path_;
  }
  // `name` (which may hold separators) inside this directory.
  std::string path(std::string_view name) const {
    return path_ + kSep + std::string(name);
  }

 private:
  std::string path_;
};

inline bool isDir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

inline bool isFile(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Writes `content` to `p` as it is, replacing any file there.
inline void writePlain(const std::string& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "could not write " << p;
}

// The whole content of file `p`, byte for byte; empty when it cannot be read.
inline std::string fileText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The content of the one-line file `p` without its line end; empty when it
// cannot be read.
inline std::string fileLine(const std::string& p) {
  std::string text = fileText(p);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// The names in directory `p` (without "." and ".."), sorted; empty when it
// cannot be read.
inline std::vector<std::string> entries(const std::string& p) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes `dir` the working directory until the object goes out of scope.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

}  // namespace zorvik::test
