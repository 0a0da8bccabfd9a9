// Start-up stages of the dispatcher link: registration (stage 6), the
// heartbeat record (stage 8) and registering again after a refused
// heartbeat. On the program's thread only (platform/entry.h: the main
// thread, or a Windows service's own thread), apart from what the
// re-registration does on the heartbeat loop's thread.
//
//   ZORVIK_REREGISTER    "1": register again when a heartbeat is refused with
//                        401; unset, empty or "0": a 401 is a failure like
//                        any other
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "config/config.h"
#include "dispatcher/client.h"
#include "heartbeat/heartbeat.h"
#include "statuspage/history.h"
#include "version.h"

namespace zorvik::cmd {

// What registration hands on to the heartbeat stage.
struct Registration {
  dispatcher::RegisterResp Answer;
  // The heartbeat period for the answer's heartbeat_sec
  // (heartbeat::periodFromAnswer).
  std::chrono::nanoseconds HeartbeatPeriod{};
};

// The registration request of this daemon: the configured provider ID, no GPU
// list (written as null), kDaemonVersion, then detectOS() and detectArch(),
// read in that order.
[[nodiscard]] dispatcher::RegisterReq registrationRequest(const config::Config& cfg);

// Stage 6: registers the provider through `client` (bounded by the client's
// own time limit and by `stop`) and logs "registered with pool as validator
// node", then works out the heartbeat period (which logs its warning for an
// unusable heartbeat_sec). On failure logs "register: <error>" and ends the
// process with status 1. An answer that refuses ("ok" false and no worker
// token) is such a failure (client.h); any other answer whose "ok" is false
// is accepted like one whose "ok" is true.
[[nodiscard]] Registration registerOrExit(dispatcher::Client& client, const config::Config& cfg,
                                          std::stop_token stop);

// Stage 8: the heartbeat record: the configured provider ID, the answer's
// worker token, the registration's heartbeat period, `client` (which must
// outlive the record) and `observer`. Running it is up to the caller.
[[nodiscard]] std::shared_ptr<heartbeat::Beat> heartbeatRecord(
    const config::Config& cfg, const Registration& registration, dispatcher::Client& client,
    heartbeat::Beat::Observer observer = {});

// Part of stage 1: whether ZORVIK_REREGISTER is on; a value that cannot be
// used is an error naming the variable.
[[nodiscard]] Result<bool> reregisterSetting();
// As reregisterSetting, but logs "config: <error>" and ends the process with
// status 1 on an error.
[[nodiscard]] bool reregisterSettingOrExit();

// Stage 8, when `enabled`: lets `beat` register again through `client`
// (which must outlive it) after a 401, and records each registration made
// again into `state`.
void enableReregistration(heartbeat::Beat& beat, bool enabled, const config::Config& cfg,
                          dispatcher::Client& client, std::shared_ptr<statuspage::History> state);

}  // namespace zorvik::cmd
