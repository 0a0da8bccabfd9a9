// The validator key store: the node's long-lived Ed25519 key in a file under
// the user's home directory.
//
// The key is 64 bytes: the 32-byte Ed25519 seed followed by the 32-byte public
// key (RFC 8032). The public key is always taken as the last 32 bytes as
// stored, never derived afresh. The key file is ".zorvik/validator.key" under
// the home directory and holds exactly these 64 bytes, nothing else.
//
// Where the file lives and how it is read is shared with the batch tools
// (keystore/key_file.h). loadOrCreateKey runs on the main thread at start-up,
// before any task exists.
#pragma once

#include "keystore/key_file.h"

namespace zorvik::cmd {

using keystore::configDir;
using keystore::ValidatorKey;

// Returns the key stored in configDir()/validator.key when that file holds
// exactly 64 bytes (the content is not checked further, and nothing on disk
// is touched). Otherwise makes a new key from the system's secure random
// source, creates configDir() (mode 0700) and saves the key (mode 0600),
// replacing the file atomically. A failed save logs
// "warn: could not save validator key: <error>" and the new key serves this
// run. Ends the process with status 1 after logging "keygen: <error>" when no
// key can be made, or "mkdir config: <error>" when the directory cannot be
// created.
//
// The secret half never appears in any output; the copies made on the way are
// wiped.
[[nodiscard]] ValidatorKey loadOrCreateKey();

}  // namespace zorvik::cmd
