// The stages of zorvik-dispatcher's main (main.cpp), in the order it runs
// them. A stage that cannot do its part says what is wrong and what to do;
// main ends the process with that (platform::logFatal, exit status 1).
#pragma once

#include <signal.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "tools/dispatcher/attestations.h"
#include "tools/dispatcher/batches.h"
#include "tools/dispatcher/options.h"
#include "tools/dispatcher/providers.h"
#include "tools/dispatcher/service.h"
#include "tools/dispatcher/store.h"

namespace zorvik::localdispatcher {

// The exit status of a command line that does not run the dispatcher: 0
// after the usage on standard output (-h), 2 after the error and the usage
// on standard error. Nothing for one that runs it.
[[nodiscard]] std::optional<int> exitWithoutRunning(const ParsedCommandLine& cmd);

// Blocks SIGINT and SIGTERM in the calling thread, which must come before
// any other thread exists: every thread (the server's workers included)
// inherits the mask, so only LocalDispatcher::serveUntilStopped takes them
// and a stop request is never lost, even one that comes before the server
// runs. Their disposition is reset to the default as well: a shell starts
// background jobs with SIGINT ignored, and an ignored signal is discarded
// before sigwait could take it. Returns the two signals.
[[nodiscard]] sigset_t blockStopSignals();

// The dispatcher of one command line: its batch shelf, its store, the
// provider table and the attestation book, and the HTTP server whose
// endpoints (service.h) serve them.
class LocalDispatcher {
 public:
  // Checks the batches directory and opens the database of `opts`, loading
  // what it kept: with --db, that is where the table and the book start,
  // and every change goes to it before it is answered. Installs the
  // endpoints on the server. Fails with what is wrong with either.
  [[nodiscard]] static Result<std::unique_ptr<LocalDispatcher>> open(const Options& opts);

  ~LocalDispatcher();
  LocalDispatcher(const LocalDispatcher&) = delete;
  LocalDispatcher& operator=(const LocalDispatcher&) = delete;

  // Binds the server to --listen (port 0: one the system picks). Fails,
  // saying how to pick another, when the address is in use or not here.
  [[nodiscard]] Result<void> bind();

  // Writes "listening on URL" to standard output, flushed, then logs the
  // start: the address and heartbeat period, what --db kept, --pace, the
  // batches directory (reading and logging each batch once, before a node
  // asks) and a warning for an address that is not a loopback one. After
  // bind().
  void announce();

  // Serves until one of `signals` (blockStopSignals) comes, then logs
  // "shutdown" and returns once the server stopped; ends the process with
  // status 0 when a request still holds it 300 ms later, and through
  // logFatal when the server stops or fails on its own. After bind().
  void serveUntilStopped(const sigset_t& signals);

 private:
  LocalDispatcher(const Options& opts, std::unique_ptr<BatchShelf> shelf,
                  std::unique_ptr<Store> store, KeptState kept);

  const Options opts_;
  const std::unique_ptr<BatchShelf> shelf_;  // null without --batches
  const std::unique_ptr<Store> store_;       // null without --db
  const std::size_t keptProviders_;          // as the store held them at start
  const std::size_t keptAttestations_;
  ProviderTable table_;
  AttestationBook book_;
  Service service_;
  const std::unique_ptr<httplib::Server> server_;
  std::string url_;  // the base URL listened on, once bound
};

}  // namespace zorvik::localdispatcher
