#include "zorvd-validator/registration.h"

#include <utility>

#include "base/log.h"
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
  if (!answer)
    platform::logFatal("register: " + answer.error().message());
  logLine("registered with pool as validator node");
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

}  // namespace zorvik::cmd
