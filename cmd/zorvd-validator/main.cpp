// The validator node: start-up in stages, then wait for a signal and shut down.
//
// Every stage runs on the program's thread (platform/entry.h: the process's
// main thread, or a Windows service's own thread) in the order below. A
// failure in stages 1 to 7, before any task runs, logs one line and ends the
// process with status 1 (a wrong command line: the usage text and status 2);
// nothing is cleaned up. Long-lived objects are made here and live until the
// process ends.
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/bounded_queue.h"
#include "base/log.h"
#include "dispatcher/client.h"
#include "platform/entry.h"
#include "platform/process.h"
#include "platform/signal.h"
#include "workload/registry.h"
#include "zorvd-validator/key_store.h"
#include "zorvd-validator/node_state.h"
#include "zorvd-validator/registration.h"
#include "zorvd-validator/result_logger.h"
#include "zorvd-validator/startup.h"
#include "zorvd-validator/status.h"
#include "zorvd-validator/status_page.h"
#include "zorvd-validator/workloads.h"

namespace {

int runNode(int argc, const char* const* argv) {
  using namespace zorvik;

  // Stage 1: configuration.
  const config::Config cfg = cmd::loadConfigOrExit(argc, argv);
  const cmd::PageSettings page = cmd::pageSettingsOrExit();
  const bool reregister = cmd::reregisterSettingOrExit();
  // Stage 2: validator key (its warning, if any, comes before stage 4), and
  // with the batch source on, the lock of its signing record, held until the
  // process ends: a second process with this key ends here.
  const cmd::LoadedKey key = cmd::loadOrCreateKey();
  std::optional<platform::FileLock> recordLock = cmd::lockSigningRecordOrExit(cfg, key);
  // Stage 3: public key text.
  const std::string publicKey = cmd::publicKeyHex(key.Key);
  // Stage 4: opening log lines.
  cmd::logOpeningLines(cfg, publicKey);
  // Stage 5: the cancellation signal, shared by every task; raised once, at
  // shutdown. Never destroyed: the process ends without returning from main.
  std::stop_source cancel;

  // Stage 6: registration (dispatcher link). The client is held here, in
  // this frame, which is never left (the process ends in exitNow): the
  // heartbeat task uses it until the end.
  const std::unique_ptr<dispatcher::Client> client =
      dispatcher::Client::New(cfg.DispatcherURL, cfg.ProviderID);
  const cmd::Registration registration = cmd::registerOrExit(*client, cfg, cancel.get_token());
  // The node's state, which the tasks update and every view reads, and its
  // files status.json and metrics.prom, rewritten after every change.
  const auto state = cmd::startNodeState(cfg, publicKey, registration.HeartbeatPeriod);
  const auto files = cmd::startStatusFile(cfg, state);
  // The heartbeat record of stage 8, made first: its worker token is shared
  // with the batch source, so that a re-registration renews both.
  const auto beat = cmd::heartbeatRecord(cfg, registration, *client, cmd::heartbeatObserver(state));
  // Stage 7: workloads (registry and payout-batch validator).
  const auto registry = workload::NewRegistry(cmd::kNodeCapabilities);
  registry->Register(cmd::makeValidator(cfg, key, publicKey, beat->credential(),
                                        std::move(recordLock), cmd::watchBatchSource(cfg, state)));
  // Stages 8 to 10 start the three tasks on detached threads. A task shares
  // ownership of what it uses or uses what this frame holds (the client), so
  // nothing it touches can go away under it.
  // Stage 8: heartbeat (task 1).
  cmd::enableReregistration(*beat, reregister, cfg, *client, state);
  std::thread([beat, stop = cancel.get_token()] { beat->Run(stop); }).detach();
  // Stage 9: scheduling (result queue, task 2).
  const auto results = std::make_shared<BoundedQueue<workload::Result>>(8);
  std::thread([registry, results, stop = cancel.get_token()] {
    registry->Run(stop, *results);
  }).detach();
  // Stage 10: result logging (task 3).
  std::thread([results, observer = cmd::resultObserver(state), stop = cancel.get_token()] {
    cmd::drainResults(stop, *results, observer);
  }).detach();

  // The status page, when enabled: a thread of its own.
  cmd::startStatusPage(page, state, cancel.get_token());

  // Stage 11: banner.
  cmd::printBanner(cfg, publicKey);
  // Stage 12: wait for an interrupt or terminate signal; until here the
  // platform's default handling ends the process at once.
  (void)platform::waitForSignal();
  // Stage 13: shutdown. The tasks are not awaited.
  logLine("shutdown");
  cancel.request_stop();
  files->close();  // no write of the status files is cut short
  platform::exitNow(0);
}

}  // namespace

// The platform decides how the node runs (a console program, or a Windows
// service) and hands it its arguments as UTF-8.
int main(int argc, char** argv) {
  return zorvik::platform::runProgram(argc, argv, runNode);
}
