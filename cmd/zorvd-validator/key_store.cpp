#include "zorvd-validator/key_store.h"

#include <sodium.h>

#include <string_view>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik::cmd {
namespace {

constexpr std::string_view kKeyFileName = "validator.key";

// Wipes a buffer that held key material when it goes out of scope.
class Wipe {
 public:
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe() { sodium_memzero(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

}  // namespace

std::string configDir() {
  // An unknown home directory is no failure: the key then lives in ".zorvik"
  // under the working directory.
  const std::string home = platform::homeDir().value_or(std::string());
  return platform::joinPath({home, ".zorvik"});
}

ValidatorKey loadOrCreateKey() {
  const std::string path = platform::joinPath({configDir(), kKeyFileName});

  ValidatorKey key{};
  if (auto content = platform::readFile(path)) {
    Wipe wipe(content->data(), content->size());
    if (content->size() == key.size()) {
      std::copy(content->begin(), content->end(), key.begin());
      return key;
    }
  }

  // No usable file (missing, unreadable or of another length): make a new key.
  // libsodium's secret key is exactly our layout, seed then public key.
  if (sodium_init() < 0)
    logFatal("keygen: the system's secure random source is unavailable");
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  static_assert(crypto_sign_SECRETKEYBYTES == std::tuple_size_v<ValidatorKey>);
  if (crypto_sign_keypair(publicKey.data(), key.data()) != 0) {
    logFatal("keygen: could not generate an Ed25519 key pair");
  }

  if (auto made = platform::mkdirAll(configDir(), 0700); !made) {
    logFatal("mkdir config: " + made.error().message());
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
