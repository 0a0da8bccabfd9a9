// Where the validator key lives and how its file is read: what the node's key
// store, zorvik-batch (the key that signs) and zorvik-node (the key's folder,
// where the signing record lives) share.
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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::keystore {

using ValidatorKey = std::array<std::uint8_t, 64>;

// The home directory joined with ".zorvik". When the home directory is
// unknown the result is ".zorvik", relative to the working directory.
[[nodiscard]] std::string configDir();

// configDir() joined with "validator.key".
[[nodiscard]] std::string keyFilePath();

// What stands at a key path.
struct KeyFile {
  enum class FoundKind {
    Key,          // a regular file of exactly 64 bytes: `Key`
    Nothing,      // no entry at the path (or a missing parent)
    WrongLength,  // a regular file of another length
    NotAFile,     // a directory, a FIFO, a device, a socket
    Unreadable,   // an entry that cannot be read now: access refused, an I/O
                  // error, a link to nothing
  };
  FoundKind Found = FoundKind::Nothing;
  ValidatorKey Key{};
  // Key and WrongLength: the file's permission bits where the platform has
  // them, else nullopt.
  std::optional<unsigned> Mode;
  // All but Key: names the path and the cause, e.g. "open <path>: permission
  // denied", or for WrongLength "<path>: holds 63 bytes; a validator key file
  // holds exactly 64 (seed, then public key)".
  zorvik::Error Error;
};

// Looks at the key file at `path` and reads it when it is one. At most 65
// bytes are read, whatever the file's size, and nothing is allocated by it;
// links are followed; the content is not checked beyond its length. Nothing
// on disk is changed, and the copies of the bytes made on the way are wiped.
[[nodiscard]] KeyFile inspectKeyFile(std::string_view path);

// The key of the key file at `path`, or the error of inspectKeyFile for
// anything else at the path (a missing file: "open <path>: no such file or
// directory").
[[nodiscard]] Result<ValidatorKey> readKeyFile(std::string_view path);

// Where an unusable key file at `path` is moved aside at `when`, in the same
// directory: "<path>.unusable-YYYYMMDDTHHMMSSZ" (UTC), a name that is valid on
// Windows too. `attempt` above 0 gives "...Z-<attempt>", for a name that is
// taken already.
[[nodiscard]] std::string unusableKeyPath(std::string_view path,
                                          std::chrono::system_clock::time_point when,
                                          int attempt = 0);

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
