// What the local dispatcher keeps across restarts with --db FILE, in one
// SQLite database (the node's signing record uses the same library):
//
//   providers(provider_id TEXT PRIMARY KEY, registration TEXT, token_digest
//             TEXT, registered_at INTEGER)
//       the registration record as the node sent it (re-encoded by the
//       node's own encoder), the digest of its current worker token
//       (providers.h: the token itself is never written), and when it
//       registered (Unix seconds);
//   attestations(provider_id TEXT, epoch INTEGER, root TEXT, public_key
//                TEXT, signature TEXT, error TEXT, verdict TEXT, first_key
//                TEXT, received_at INTEGER, PRIMARY KEY (provider_id, epoch,
//                root))
//       every provider's latest attestation of each batch as judged
//       (verdictName), with the key the provider attested with first, so
//       that the first key of each provider is kept with it.
//
// The schema's version is PRAGMA user_version (1). The file is made with
// mode 0600, and a lock file beside it ("<FILE>.lock", platform/file_lock.h)
// keeps a second dispatcher off it. Every write is committed before it
// returns, so a dispatcher that is stopped or killed loses no answered
// request.
//
// Thread-safety: any thread; the connection is used under its own mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_lock.h"
#include "record/sqlite_db.h"
#include "tools/dispatcher/attestations.h"
#include "tools/dispatcher/providers.h"

namespace zorvik::localdispatcher {

// What a database holds.
struct KeptState {
  std::vector<ProviderRecord> Providers;
  std::vector<AttestationView> Attestations;  // by provider, epoch, root
};

class Store {
 public:
  // Opens the database at `path`, making it when missing, and takes its lock.
  // Fails with what is wrong and what to do: another dispatcher holds it, the
  // file is no such database, a newer schema.
  [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::string& path);

  [[nodiscard]] const std::string& path() const { return path_; }

  // Everything the database holds.
  [[nodiscard]] Result<KeptState> load();

  // The writers of ProviderTable and AttestationBook.
  [[nodiscard]] Result<void> putProvider(const ProviderRecord& p);
  [[nodiscard]] Result<void> putAttestation(const AttestationView& v);

 private:
  Store(std::string path, platform::FileLock lock, record::detail::Db db);

  const std::string path_;
  platform::FileLock lock_;
  std::mutex mu_;
  // Below: protected by mu_.
  record::detail::Db db_;
};

}  // namespace zorvik::localdispatcher
