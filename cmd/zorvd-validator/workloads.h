// Start-up stage 7: the payout-batch validator with the batch source that
// the configuration names. On the program's thread only (platform/entry.h).
#pragma once

#include <memory>
#include <string_view>

#include "batches/source_health.h"
#include "config/config.h"
#include "dispatcher/credential.h"
#include "gpu/gpu.h"
#include "workload/validator.h"
#include "zorvd-validator/key_store.h"

namespace zorvik::cmd {

// What this node offers to workloads: the mask its registry is built with,
// bit 3 alone. The bits carry no names yet, so neither do they here.
inline constexpr gpu::Capability kNodeCapabilities{8};

// The validator of this node: the built-in source (no batch ever) when
// cfg.BatchSource is None; with Dispatcher, batches from the dispatcher at
// cfg.DispatcherURL, fetched and attested with the worker token that
// `credential` holds (the heartbeat loop's, which a re-registration
// replaces), its ledger in cfg.StateDir, its faults reported to `health`
// (may be null).
[[nodiscard]] std::shared_ptr<workload::ZorvValidator> makeValidator(
    const config::Config& cfg, const ValidatorKey& key, std::string_view publicKey,
    std::shared_ptr<const dispatcher::Credential> credential,
    std::shared_ptr<batches::SourceHealth> health = nullptr);

}  // namespace zorvik::cmd
