// Start-up stages of the dispatcher link: registration (stage 6) and the
// heartbeat loop (stage 8). Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "config/config.h"
#include "dispatcher/client.h"
#include "heartbeat/heartbeat.h"
#include "version.h"

namespace zorvik::cmd {

// What registration hands on to the heartbeat stage.
struct Registration {
  // Lives until the process ends; the heartbeat loop shares it.
  std::shared_ptr<dispatcher::Client> client;
  dispatcher::RegisterResp answer;
  // The heartbeat period for the answer's heartbeat_sec
  // (heartbeat::periodFromAnswer).
  std::chrono::nanoseconds heartbeatPeriod{};
};

// The registration request of this daemon: the configured provider ID, no GPU
// list (written as null), kDaemonVersion, then detectOS() and detectArch(),
// read in that order.
[[nodiscard]] dispatcher::RegisterReq registrationRequest(const config::Config& cfg);

// Stage 6: makes the dispatcher client for cfg.DispatcherURL, registers the
// provider (bounded by the client's own time limit and by `stop`) and logs
// "registered with pool as validator node", then works out the heartbeat
// period (which logs its warning for an unusable heartbeat_sec). On failure
// logs "register: <error>" and ends the process with status 1. An answer
// whose "ok" is false is accepted like any other.
[[nodiscard]] Registration registerOrExit(const config::Config& cfg, std::stop_token stop);

// Stage 8: builds the heartbeat record (the configured provider ID, the
// answer's worker token, the registration's heartbeat period, `observer`) and
// starts the heartbeat loop on a detached thread that shares ownership of the
// record and the client. Returns at once.
void startHeartbeat(const config::Config& cfg, const Registration& registration,
                    std::stop_token stop, heartbeat::Beat::Observer observer = {});

}  // namespace zorvik::cmd
