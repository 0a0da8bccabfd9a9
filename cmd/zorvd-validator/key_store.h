// The validator key store: the node's long-lived Ed25519 key in a file under
// the user's home directory.
//
// The key, its file's place and its format (64 bytes, seed then public key)
// are described in keystore/key_file.h, which zorvik-batch and zorvik-node
// share.
// loadOrCreateKey runs on the program's thread (platform/entry.h) at
// start-up, before any task exists.
#pragma once

#include "keystore/key_file.h"

namespace zorvik::cmd {

using keystore::configDir;
using keystore::ValidatorKey;

// Returns the key stored in configDir()/validator.key when that file holds
// exactly 64 bytes (the content is not checked further, and nothing on disk
// is touched; a file that others may access, POSIX mode & 077, gets one
// warning naming "chmod 600 <path>"). What cannot be read is never replaced,
// since the fault may pass and the key would be lost:
//  - an entry that cannot be read now (access refused, an I/O error, a link
//    to nothing) or that is no file (a directory, a FIFO, a device): one line
//    "validator key: <error>; it is left as it is..." naming the path, the
//    cause and what to do, then the process ends with status 1;
//  - a regular file of another length: moved aside to
//    "validator.key.unusable-YYYYMMDDTHHMMSSZ" (UTC) in the same directory,
//    with one warning naming both paths, then a new key is made as for a
//    missing file; when it cannot be moved aside, it is left as it is and a
//    new key serves this run only, with one warning.
// What the caller learns beside the key: whether this run made it, and
// whether it is saved (a key that could not be saved serves this run only, so
// its signing record lives in memory too).
//
// No file: a new key from the system's secure random source; configDir() is
// created (mode 0700) and the key saved (mode 0600, atomically). A failed
// save logs "warn: could not save validator key: <error>" and the new key
// serves this run. Ends the process with status 1 after logging
// "keygen: <error>" when no key can be made, or "mkdir config: <error>" when
// the directory cannot be created.
//
// The secret half never appears in any output; the copies made on the way are
// wiped, and the temporary files of a save that a killed process left in
// configDir() are removed first.
struct LoadedKey {
  ValidatorKey Key{};
  bool Made = false;   // made by this run
  bool Saved = false;  // in its file (a loaded key always is)
};
[[nodiscard]] LoadedKey loadOrCreateKey();

}  // namespace zorvik::cmd
