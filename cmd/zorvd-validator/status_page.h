// The node's status page, its metrics and re-registration, as start-up
// stages. On the program's thread only (platform/entry.h), apart from what
// the returned observers do.
//
//   ZORVIK_STATUS_ADDR   a loopback address and port ("127.0.0.1:8789",
//                        "[::1]:8789"; port 0: the system picks one) to serve
//                        the page on; unset or empty: no listener, no thread
//   ZORVIK_REREGISTER    "1": register again when a heartbeat is refused with
//                        401; unset, empty or "0": a 401 is a failure like
//                        any other
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "batches/source_health.h"
#include "config/config.h"
#include "dispatcher/client.h"
#include "heartbeat/heartbeat.h"
#include "statuspage/address.h"
#include "statuspage/history.h"
#include "zorvd-validator/registration.h"
#include "zorvd-validator/result_logger.h"
#include "zorvd-validator/status.h"

namespace zorvik::cmd {

// The settings above.
struct PageSettings {
  std::optional<statuspage::ListenAddress> StatusAddress;
  bool Reregister = false;
};

// Reads them; a value that cannot be used is an error naming the variable.
[[nodiscard]] Result<PageSettings> pageSettings();

// Part of stage 1: as pageSettings, but logs "config: <error>" and ends the
// process with status 1 on an error.
[[nodiscard]] PageSettings pageSettingsOrExit();

// After the status file: the history of this node, with the registration
// counted, and <cfg.StateDir>/metrics.prom written with status.json from now
// on (the first time at once).
[[nodiscard]] std::shared_ptr<statuspage::History> startHistory(
    const config::Config& cfg, std::string_view publicKey, const Registration& registration,
    const std::shared_ptr<StatusFile>& status);

// Stage 8 additions: records each heartbeat into `history`, and with
// settings.Reregister lets `beat` register again through `client` (which
// must outlive it) after a 401, recording that in `history` and `status`.
void watchHeartbeats(heartbeat::Beat& beat, const PageSettings& settings, const config::Config& cfg,
                     dispatcher::Client& client, std::shared_ptr<statuspage::History> history,
                     std::shared_ptr<StatusFile> status);

// The result logger's observer: records into `history`, then into `status`.
[[nodiscard]] ResultObserver recordingResultObserver(std::shared_ptr<StatusFile> status,
                                                     std::shared_ptr<statuspage::History> history);

// What a Result says about a batch: signed (and its epoch) or refused, read
// from its typed outcome (never its note), and only from the validator's.
struct BatchSeen {
  statuspage::BatchOutcome Outcome = statuspage::BatchOutcome::None;
  std::optional<std::int64_t> Epoch;
};
[[nodiscard]] BatchSeen batchSeen(const workload::Result& result);

// Before stage 7: with a batch source configured, what it reports of its
// health, passed on to `history` and `status` as it changes (shown as none
// until a fault); without one, null.
[[nodiscard]] std::shared_ptr<batches::SourceHealth> watchBatchSource(
    const config::Config& cfg, std::shared_ptr<statuspage::History> history,
    std::shared_ptr<StatusFile> status);

// After stage 10: with an address set, serves the page on a detached thread
// of its own until `stop` is raised; without one, does nothing.
void startStatusPage(const PageSettings& settings, std::shared_ptr<statuspage::History> history,
                     std::shared_ptr<StatusFile> status, std::stop_token stop);

}  // namespace zorvik::cmd
