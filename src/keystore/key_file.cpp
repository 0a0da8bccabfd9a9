/*
 * Locates the validator key file, loads it and extracts the public half of a key. Reading goes
 * through a temporary string, which is wiped once the key has been copied out or refused.
 */
#include "keystore/key_file.h"

#include <sodium.h>

#include <algorithm>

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

PublicKey publicHalf(const ValidatorKey& key) {
  PublicKey pk{};
  std::copy(key.begin() + 32, key.end(), pk.begin());
  return pk;
}

Result<ValidatorKey> readKeyFile(std::string_view path) {
  Result<std::string> content = platform::readFile(path);
  if (!content)
    return fail(content.error());
  // Set up before the size check so that a refused file's bytes are wiped too. Being declared
  // after content, it is destroyed first, while the buffer still exists; content must not be
  // resized meanwhile.
  const Wipe wipe(content->data(), content->size());
  ValidatorKey key{};
  if (content->size() != key.size()) {
    return fail(std::string(path) + ": holds " + std::to_string(content->size()) +
                " bytes; a validator key file holds exactly 64 (seed, then public key)");
  }
  std::copy(content->begin(), content->end(), key.begin());
  return key;
}

}  // namespace zorvik::keystore
