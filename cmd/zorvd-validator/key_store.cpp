#include "zorvd-validator/key_store.h"

#include <sodium.h>

#include <string_view>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zorvik::cmd {

ValidatorKey loadOrCreateKey() {
  const std::string path = keystore::keyFilePath();

  // Any failure to read, or a file of another length, means "no usable key".
  if (Result<ValidatorKey> key = keystore::readKeyFile(path))
    return *key;

  // No usable file (missing, unreadable or of another length): make a new key.
  // libsodium's secret key is exactly our layout, seed then public key.
  ValidatorKey key{};
  if (sodium_init() < 0)
    platform::logFatal("keygen: the system's secure random source is unavailable");
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  static_assert(crypto_sign_SECRETKEYBYTES == std::tuple_size_v<ValidatorKey>);
  if (crypto_sign_keypair(publicKey.data(), key.data()) != 0) {
    platform::logFatal("keygen: could not generate an Ed25519 key pair");
  }

  if (auto made = platform::mkdirAll(configDir(), 0700); !made) {
    platform::logFatal("mkdir config: " + made.error().message());
  }
  // Written to a temporary file and renamed over the old one, so that a crash
  // or a full disk can never leave a truncated key behind.
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (auto saved = platform::writeFileAtomic(path, bytes, 0600); !saved) {
    logLine("warn: could not save validator key: " + saved.error().message());
  }
  return key;
}

}  // namespace zorvik::cmd
