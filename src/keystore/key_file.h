// Where the validator key lives and how its file is read: what the node's key
// store and the batch tools share.
//
// The key is 64 bytes: the 32-byte Ed25519 seed followed by the 32-byte public
// key (RFC 8032). The public key is always taken as the last 32 bytes as
// stored, never derived afresh. The key file is ".zorvik/validator.key" under
// the home directory and holds exactly these 64 bytes, nothing else: no
// header, no encoding, no line break.
//
// Functions here keep no state and are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::keystore {

using ValidatorKey = std::array<std::uint8_t, 64>;
using PublicKey = std::array<std::uint8_t, 32>;

// The home directory joined with ".zorvik". When the home directory is
// unknown the result is ".zorvik", relative to the working directory.
[[nodiscard]] std::string configDir();

// configDir() joined with "validator.key".
[[nodiscard]] std::string keyFilePath();

// The last 32 bytes of the key, as stored.
[[nodiscard]] PublicKey publicHalf(const ValidatorKey& key);

// Reads the key file at `path`. Fails when the file cannot be read (the
// error of platform::readFile, naming the path) and when it does not hold
// exactly 64 bytes: "<path>: holds 63 bytes; a validator key file holds
// exactly 64 (seed, then public key)". The content is not checked further.
// Nothing on disk is changed, and the copies of the bytes made on the way are
// wiped.
[[nodiscard]] Result<ValidatorKey> readKeyFile(std::string_view path);

// Wipes a buffer that held key material when it goes out of scope, in a way
// the compiler may not optimise away.
class Wipe {
 public:
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe();

 private:
  void* data_;
  std::size_t size_;
};

}  // namespace zorvik::keystore
