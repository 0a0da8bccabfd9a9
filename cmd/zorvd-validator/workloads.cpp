/*
 * Takes the lock on the signing record first and builds the validator later, passing the lock by
 * move from one step to the other so that it is not released in between. With no batch source, no
 * lock is tried and the validator gets just the wallet address, the key and the URL.
 */
#include "zorvd-validator/workloads.h"

#include <string>
#include <utility>

#include "batches/dispatcher_source.h"
#include "platform/process.h"
#include "record/signing_record.h"

namespace zorvik::cmd {

std::optional<platform::FileLock> lockSigningRecordOrExit(const config::Config& cfg,
                                                          const LoadedKey& key) {
  // An unsaved key has its record in memory (RecordInMemory below), so no file needs guarding.
  if (cfg.BatchSource == config::BatchSourceKind::None || !key.Saved)
    return std::nullopt;
  record::RecordLock lock = record::lockRecord(keystore::configDir());
  if (lock.HeldElsewhere)
    platform::logFatal(lock.Error.message());
  return std::move(lock.Lock);
}

std::shared_ptr<workload::ZorvValidator> makeValidator(
    const config::Config& cfg, const LoadedKey& key, std::string_view publicKey,
    std::shared_ptr<const dispatcher::Credential> credential,
    std::optional<platform::FileLock> recordLock, std::shared_ptr<batches::SourceHealth> health) {
  if (cfg.BatchSource == config::BatchSourceKind::None)
    return std::make_shared<workload::ZorvValidator>(cfg.WalletAddress, key.Key, cfg.DispatcherURL);
  batches::DispatcherSourceOptions options;
  options.DispatcherURL = cfg.DispatcherURL;
  options.ProviderID = cfg.ProviderID;
  options.Credential = std::move(credential);
  options.PublicKey = std::string(publicKey);
  options.StateDir = cfg.StateDir;
  options.RecordDir = keystore::configDir();
  // With no lock passed in, RecordLock stays unset: either the key was not saved, or the lock
  // could not be taken and start-up went on.
  if (recordLock)
    options.RecordLock = std::make_shared<platform::FileLock>(std::move(*recordLock));
  options.KeyMadeThisRun = key.Made;
  options.RecordInMemory = !key.Saved;
  options.EnterUnknownKey = cfg.NewSigningRecord;
  options.Health = std::move(health);
  return std::make_shared<workload::ZorvValidator>(
      cfg.WalletAddress, key.Key, cfg.DispatcherURL,
      std::make_shared<batches::DispatcherSource>(std::move(options)));
}

}  // namespace zorvik::cmd
