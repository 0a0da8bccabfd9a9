#include "zorvd-validator/registration.h"

#include <utility>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "zorvd-validator/env_probe.h"

namespace zorvik::cmd {

dispatcher::RegisterReq registrationRequest(const config::Config& cfg) {
  dispatcher::RegisterReq req;
  req.ProviderID = cfg.ProviderID;
  req.GPUs = std::nullopt;
  req.DaemonVersion = std::string(kDaemonVersion);
  req.OS = detectOS();
  req.Arch = detectArch();
  return req;
}

Registration registerOrExit(dispatcher::Client& client, const config::Config& cfg,
                            std::stop_token stop) {
  auto answer = client.Register(stop, registrationRequest(cfg));
  // logFatal ends the process, so below this check the answer holds a value and may be
  // dereferenced.
  if (!answer)
    platform::logFatal("register: " + answer.error().message());
  logLine("registered with pool as validator node");
  // Worked out before the next line moves the answer away; after that move its fields could no
  // longer be relied on.
  const auto period = heartbeat::periodFromAnswer(answer->HeartbeatSec);
  return Registration{std::move(*answer), period};
}

std::shared_ptr<heartbeat::Beat> heartbeatRecord(const config::Config& cfg,
                                                 const Registration& registration,
                                                 dispatcher::Client& client,
                                                 heartbeat::Beat::Observer observer) {
  return std::make_shared<heartbeat::Beat>(cfg.ProviderID, registration.Answer.WorkerToken,
                                           registration.HeartbeatPeriod, client,
                                           std::move(observer));
}

Result<bool> reregisterSetting() {
  const auto again = platform::getEnv("ZORVIK_REREGISTER");
  if (!again || again->empty() || *again == "0")
    return false;
  if (*again == "1")
    return true;
  return fail("ZORVIK_REREGISTER: \"" + *again +
              "\" is not 1 (register again after a refused heartbeat) or 0 (do not)");
}

bool reregisterSettingOrExit() {
  auto enabled = reregisterSetting();
  if (!enabled)
    platform::logFatal("config: " + enabled.error().message());
  return *enabled;
}

void enableReregistration(heartbeat::Beat& beat, bool enabled, const config::Config& cfg,
                          dispatcher::Client& client, std::shared_ptr<statuspage::History> state) {
  if (!enabled)
    return;
  beat.enableReregistration(
      [&client,
       request = registrationRequest(cfg)](std::stop_token stop) -> Result<heartbeat::Renewal> {
        auto answer = client.Register(stop, request);
        if (!answer)
          return fail(answer.error());
        // A token the dispatcher did not give cannot replace the one in use.
        if (answer->WorkerToken.empty())
          return fail("the registration answer has no worker_token");
        return heartbeat::Renewal{answer->WorkerToken,
                                  heartbeat::periodFromAnswer(answer->HeartbeatSec)};
      },
      [state = std::move(state)](const heartbeat::Renewal& renewal) {
        state->registered(std::chrono::system_clock::now(),
                          std::chrono::duration_cast<std::chrono::seconds>(renewal.Period).count(),
                          true);
      });
}

}  // namespace zorvik::cmd
