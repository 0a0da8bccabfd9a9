#include "zorvd-validator/registration.h"

#include <thread>
#include <utility>

#include "base/log.h"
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

Registration registerOrExit(const config::Config& cfg, std::stop_token stop) {
  std::shared_ptr<dispatcher::Client> client =
      dispatcher::Client::New(cfg.DispatcherURL, cfg.ProviderID);
  auto answer = client->Register(stop, registrationRequest(cfg));
  if (!answer)
    logFatal("register: " + answer.error().message());
  logLine("registered with pool as validator node");
  const auto period = heartbeat::periodFromAnswer(answer->HeartbeatSec);
  return Registration{std::move(client), std::move(*answer), period};
}

void startHeartbeat(const config::Config& cfg, const Registration& registration,
                    std::stop_token stop, heartbeat::Beat::Observer observer) {
  auto beat = std::make_shared<heartbeat::Beat>(cfg.ProviderID, registration.answer.WorkerToken,
                                                registration.heartbeatPeriod, *registration.client,
                                                std::move(observer));
  std::thread([beat, client = registration.client, stop] { beat->Run(stop); }).detach();
}

}  // namespace zorvik::cmd
