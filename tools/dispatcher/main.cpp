// zorvik-dispatcher: a small dispatcher service for running the validator node
// offline, on this machine. See options.h for the command line, service.h
// for the endpoints and startup.h for the stages below.
//
// Standard output carries one line, "listening on http://HOST:PORT", flushed
// as soon as the socket is bound; everything else is log lines on standard
// error. SIGINT or SIGTERM stops the server and ends the process with status 0
// after a "shutdown" line (a request still in flight 300 ms later is cut off).
// Exit status 1, after one line naming the cause: libsodium cannot be set up,
// the --batches directory or the --db store cannot be used, the address
// cannot be bound, or the server stops by itself; 2: a wrong command line.
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tools/dispatcher/options.h"
#include "tools/dispatcher/startup.h"

int main(int argc, char** argv) {
  using namespace zorvik;
  using namespace zorvik::localdispatcher;
  const ParsedCommandLine cmd = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (const std::optional<int> status = exitWithoutRunning(cmd))
    return *status;

  if (sodium_init() < 0)
    platform::logFatal("cannot initialise libsodium, which issues the worker tokens");
  const sigset_t signals = blockStopSignals();  // before any other thread exists

  Result<std::unique_ptr<LocalDispatcher>> dispatcher = LocalDispatcher::open(cmd.Options);
  if (!dispatcher)
    platform::logFatal(dispatcher.error().message());
  if (Result<void> bound = (*dispatcher)->bind(); !bound)
    platform::logFatal(bound.error().message());
  (*dispatcher)->announce();
  (*dispatcher)->serveUntilStopped(signals);
  std::fflush(stderr);
  return 0;
}
