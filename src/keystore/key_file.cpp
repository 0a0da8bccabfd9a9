#include "keystore/key_file.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "base/rfc3339.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik::keystore {

Wipe::~Wipe() {
  sodium_memzero(data_, size_);
}

std::string configDir() {
  // An unknown home directory is no failure: the key then lives in ".zorvik"
  // under the working directory.
  const std::string home = platform::homeDir().value_or(std::string());
  return platform::joinPath({home, ".zorvik"});
}

std::string keyFilePath() {
  return platform::joinPath({configDir(), "validator.key"});
}

KeyFile inspectKeyFile(std::string_view path) {
  using FoundKind = KeyFile::FoundKind;
  KeyFile file;
  // One byte more than a key: enough to tell a key from a longer file.
  std::array<char, std::tuple_size_v<ValidatorKey> + 1> buffer{};
  const Wipe wipe(buffer.data(), buffer.size());
  const platform::FileHead head = platform::readFileHead(path, buffer);
  switch (head.Found) {
    case platform::FileHead::FoundKind::File:
      break;
    case platform::FileHead::FoundKind::Nothing:
      file.Found = FoundKind::Nothing;
      file.Error = head.Error;
      return file;
    case platform::FileHead::FoundKind::NotAFile:
      file.Found = FoundKind::NotAFile;
      file.Error = head.Error;
      return file;
    case platform::FileHead::FoundKind::Unreadable:
      file.Found = FoundKind::Unreadable;
      file.Error = head.Error;
      return file;
  }
  file.Mode = head.Mode;
  if (head.Length == file.Key.size()) {
    file.Found = FoundKind::Key;
    std::copy_n(buffer.begin(), file.Key.size(), reinterpret_cast<char*>(file.Key.data()));
    return file;
  }
  file.Found = FoundKind::WrongLength;
  // Past the buffer only the system's size is known.
  std::string holds;
  if (head.Length < buffer.size())
    holds = std::to_string(head.Length);
  else if (head.Size >= buffer.size())
    holds = std::to_string(head.Size);
  else
    holds = "more than " + std::to_string(file.Key.size());
  file.Error = Error(std::string(path) + ": holds " + holds +
                     " bytes; a validator key file holds exactly 64 (seed, then public key)");
  return file;
}

Result<ValidatorKey> readKeyFile(std::string_view path) {
  KeyFile file = inspectKeyFile(path);
  const Wipe wipe(file.Key.data(), file.Key.size());
  if (file.Found != KeyFile::FoundKind::Key)
    return fail(std::move(file.Error));
  return file.Key;
}

std::string unusableKeyPath(std::string_view path, std::chrono::system_clock::time_point when,
                            int attempt) {
  // "2026-12-15T09:14:38Z" without its dashes and colons: no colon, which
  // Windows does not allow in a name.
  std::string stamp = rfc3339UTC(when);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::string out(path);
  out += ".unusable-";
  out += stamp;
  if (attempt > 0) {
    out += '-';
    out += std::to_string(attempt);
  }
  return out;
}

}  // namespace zorvik::keystore
