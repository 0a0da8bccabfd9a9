// The node's status page, as start-up stages. On the program's thread only
// (platform/entry.h).
//
//   ZORVIK_STATUS_ADDR   a loopback address and port ("127.0.0.1:8789",
//                        "[::1]:8789"; port 0: the system picks one) to serve
//                        the page on; unset or empty: no listener, no thread
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "statuspage/address.h"
#include "statuspage/history.h"

namespace zorvik::cmd {

// The setting above.
struct PageSettings {
  std::optional<statuspage::ListenAddress> StatusAddress;
};

// Reads it; a value that cannot be used is an error naming the variable.
[[nodiscard]] Result<PageSettings> pageSettings();

// Part of stage 1: as pageSettings, but logs "config: <error>" and ends the
// process with status 1 on an error.
[[nodiscard]] PageSettings pageSettingsOrExit();

// After stage 10: with an address set, serves the page from `state` on a
// detached thread of its own until `stop` is raised; without one, does
// nothing.
void startStatusPage(const PageSettings& settings, std::shared_ptr<statuspage::History> state,
                     std::stop_token stop);

}  // namespace zorvik::cmd
