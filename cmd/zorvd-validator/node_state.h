// How the tasks' events reach the node's state (statuspage/history.h): the
// observers of the heartbeat loop and the result logger, and the batch
// source's health. Each keeps the state alive and records with the time
// it is told.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "batches/source_health.h"
#include "config/config.h"
#include "heartbeat/heartbeat.h"
#include "statuspage/history.h"
#include "workload/workload.h"
#include "zorvd-validator/result_logger.h"

namespace zorvik::cmd {

// The heartbeat loop's observer: records each heartbeat into `state`.
[[nodiscard]] heartbeat::Beat::Observer heartbeatObserver(
    std::shared_ptr<statuspage::History> state);

// The result logger's observer: records each logged Result into `state`.
[[nodiscard]] ResultObserver resultObserver(std::shared_ptr<statuspage::History> state);

// What a Result says about a batch: signed (and its epoch) or refused, read
// from its typed outcome (never its note), and only from the validator's.
struct BatchSeen {
  statuspage::BatchOutcome Outcome = statuspage::BatchOutcome::None;
  std::optional<std::int64_t> Epoch;
};
[[nodiscard]] BatchSeen batchSeen(const workload::Result& result);

// Before stage 7: with a batch source configured, what it reports of its
// health, recorded into `state` as it changes (shown as up until a fault);
// without one, null.
[[nodiscard]] std::shared_ptr<batches::SourceHealth> watchBatchSource(
    const config::Config& cfg, std::shared_ptr<statuspage::History> state);

}  // namespace zorvik::cmd
