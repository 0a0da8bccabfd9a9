// Start-up stage 7: the payout-batch validator with the batch source that
// the configuration names. On the program's thread only (platform/entry.h).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "batches/source_health.h"
#include "config/config.h"
#include "dispatcher/credential.h"
#include "gpu/gpu.h"
#include "platform/file_lock.h"
#include "workload/validator.h"
#include "zorvd-validator/key_store.h"

namespace zorvik::cmd {

// What this node offers to workloads: the mask its registry is built with,
// bit 3 alone. The bits carry no names yet, so neither do they here.
inline constexpr gpu::Capability kNodeCapabilities{8};

// With the batch source on and the key in its file: the signing record's lock
// in the key's folder, so that one key signs in one process only. Another
// process holding it ends this one (status 1) with the line that names the
// record and that process; a lock that cannot be taken for another reason
// (a read-only folder) is left to the batch source, which reports it as its
// fault. nullopt when there is nothing to lock. Start-up, on the program's
// thread, before registration.
[[nodiscard]] std::optional<platform::FileLock> lockSigningRecordOrExit(const config::Config& cfg,
                                                                        const LoadedKey& key);

// The validator of this node: the built-in source (no batch ever) when
// cfg.BatchSource is None; with Dispatcher, batches from the dispatcher at
// cfg.DispatcherURL, fetched and attested with the worker token that
// `credential` holds (the heartbeat loop's, which a re-registration
// replaces), its signing record beside the key (in memory for a key that
// was not saved), holding `recordLock`, its faults reported to `health`
// (may be null).
[[nodiscard]] std::shared_ptr<workload::ZorvValidator> makeValidator(
    const config::Config& cfg, const LoadedKey& key, std::string_view publicKey,
    std::shared_ptr<const dispatcher::Credential> credential,
    std::optional<platform::FileLock> recordLock,
    std::shared_ptr<batches::SourceHealth> health = nullptr);

}  // namespace zorvik::cmd
