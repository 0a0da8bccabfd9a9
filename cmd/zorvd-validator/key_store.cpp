#include "zorvd-validator/key_store.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zorvik::cmd {
namespace {

using FoundKind = keystore::KeyFile::FoundKind;

// Name clashes tried when moving an unusable key aside within one second.
constexpr int kMoveAsideAttempts = 10;

// `path` as a shell word: as it is when it holds only characters that no shell
// treats specially, else in single quotes.
std::string shellWord(std::string_view path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+@%=:,") == std::string_view::npos;
  if (plain)
    return std::string(path);
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string octalMode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Moves the unusable key file at `path` aside under a name of its own; returns
// that name, or the error when it could not be moved.
Result<std::string> moveAside(const std::string& path) {
  const auto now = std::chrono::system_clock::now();
  for (int attempt = 0; attempt < kMoveAsideAttempts; ++attempt) {
    const std::string aside = keystore::unusableKeyPath(path, now, attempt);
    Result<bool> moved = platform::renameNoReplace(path, aside);
    if (!moved)
      return fail(moved.error());
    if (*moved)
      return aside;
  }
  return fail("every name " + keystore::unusableKeyPath(path, now) + "-N up to " +
              std::to_string(kMoveAsideAttempts - 1) + " is taken");
}

// A new key from the system's secure random source. libsodium's secret key is
// exactly our layout, seed then public key.
ValidatorKey makeKey() {
  ValidatorKey key{};
  if (sodium_init() < 0)
    platform::logFatal("keygen: the system's secure random source is unavailable");
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  static_assert(crypto_sign_SECRETKEYBYTES == std::tuple_size_v<ValidatorKey>);
  if (crypto_sign_keypair(publicKey.data(), key.data()) != 0) {
    platform::logFatal("keygen: could not generate an Ed25519 key pair");
  }
  return key;
}

}  // namespace

LoadedKey loadOrCreateKey() {
  const std::string path = keystore::keyFilePath();
  // A save cut short by a killed process leaves its temporary file, which
  // holds a whole key: it goes, whatever comes next.
  (void)platform::removeStaleTempFiles(configDir(), "validator.key");
  keystore::KeyFile file = keystore::inspectKeyFile(path);
  const keystore::Wipe wipe(file.Key.data(), file.Key.size());

  switch (file.Found) {
    case FoundKind::Key:
      // A key that loads touches nothing on disk, even when others may read it.
      if (file.Mode && (*file.Mode & 077) != 0) {
        logLine("warn: validator key " + path + " is open to other users (mode " +
                octalMode(*file.Mode) + "): restrict it to its owner with chmod 600 " +
                shellWord(path));
      }
      return LoadedKey{file.Key, false, true};
    case FoundKind::Unreadable:
      // The fault may pass (a volume mounted later, an owner put right); a new
      // key would replace the provider's identity for good.
      platform::logFatal("validator key: " + file.Error.message() +
                         "; it is left as it is, not replaced: make it readable by the user the "
                         "node runs as (or mount or restore what it points to), then start the "
                         "node again");
    case FoundKind::NotAFile:
      platform::logFatal("validator key: " + file.Error.message() +
                         "; it is left as it is: move it away (a new key is then made) or put "
                         "the key file there, then start the node again");
    case FoundKind::Nothing:
    case FoundKind::WrongLength:
      break;
  }

  const ValidatorKey key = makeKey();

  if (file.Found == FoundKind::WrongLength) {
    // A short or overlong copy is kept beside, never overwritten: it may be
    // all that is left of the provider's key.
    Result<std::string> aside = moveAside(path);
    if (!aside) {
      logLine("warn: validator key: " + file.Error.message() + "; it could not be moved aside (" +
              aside.error().message() +
              "), so it is left as it is and a new key serves this run only: move it away or "
              "put a complete key there, then start the node again");
      return LoadedKey{key, true, false};
    }
    logLine("warn: validator key: " + file.Error.message() + "; moved it aside to " + *aside +
            " and made a new key (to keep the old identity, stop the node and put a complete "
            "copy of the old key at " +
            path + ")");
  }

  if (auto made = platform::mkdirAll(configDir(), 0700); !made) {
    platform::logFatal("mkdir config: " + made.error().message());
  }
  // Written to a temporary file and renamed over the path, so that a crash or
  // a full disk can never leave a truncated key behind.
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (auto saved = platform::writeFileAtomic(path, bytes, 0600); !saved) {
    logLine("warn: could not save validator key: " + saved.error().message());
    return LoadedKey{key, true, false};
  }
  return LoadedKey{key, true, true};
}

}  // namespace zorvik::cmd
