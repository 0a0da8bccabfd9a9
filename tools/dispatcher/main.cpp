// zorvik-dispatcher: a small dispatcher service for running the validator node
// offline, on this machine. See options.h for the command line and service.h
// for the endpoints.
//
// Standard output carries one line, "listening on http://HOST:PORT", flushed
// as soon as the socket is bound; everything else is log lines on standard
// error. SIGINT or SIGTERM stops the server and ends the process with status 0
// after a "shutdown" line (a request still in flight 300 ms later is cut off).
// Exit status 1: the address cannot be bound (or the server fails); 2: a wrong
// command line.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/proxy.h"
#include "platform/process.h"
#include "tools/dispatcher/attestations.h"
#include "tools/dispatcher/batches.h"
#include "tools/dispatcher/options.h"
#include "tools/dispatcher/providers.h"
#include "tools/dispatcher/service.h"
#include "tools/dispatcher/shown.h"
#include "tools/dispatcher/store.h"

namespace {

using namespace zorvik;
using namespace zorvik::localdispatcher;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  const ParsedCommandLine cmd = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cmd.Action) {
    case ParsedCommandLine::ActionKind::Help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case ParsedCommandLine::ActionKind::Error:
      std::fprintf(stderr, "zorvik-dispatcher: %s\n\n%s", cmd.Error.c_str(), usageText().c_str());
      return 2;
    case ParsedCommandLine::ActionKind::Run:
      break;
  }
  const Options& opts = cmd.Options;

  if (sodium_init() < 0) {
    platform::logFatal("cannot initialise libsodium, which issues the worker tokens");
  }

  // SIGINT and SIGTERM are blocked before any thread exists, so every thread
  // (the server's workers included) inherits the mask and only the watcher
  // below takes them: a stop request is never lost, even one that comes
  // before the server runs.
  //
  // Once blocked, their disposition is reset to the default: a shell starts
  // background jobs with SIGINT ignored, and an ignored signal is discarded
  // before sigwait could take it.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  std::unique_ptr<BatchShelf> shelf;
  if (!opts.BatchesDir.empty()) {
    if (Result<void> usable = BatchShelf::checkDirectory(opts.BatchesDir); !usable)
      platform::logFatal(usable.error().message());
    shelf = std::make_unique<BatchShelf>(opts.BatchesDir);
  }

  // With --db, what the database keeps is where the table and the book start,
  // and every change goes to it before it is answered.
  std::unique_ptr<Store> store;
  KeptState kept;
  if (!opts.DBPath.empty()) {
    Result<std::unique_ptr<Store>> opened = Store::open(opts.DBPath);
    if (!opened)
      platform::logFatal(opened.error().message());
    store = std::move(*opened);
    Result<KeptState> loaded = store->load();
    if (!loaded)
      platform::logFatal(loaded.error().message());
    kept = std::move(*loaded);
  }
  const std::size_t keptProviders = kept.Providers.size();
  const std::size_t keptAttestations = kept.Attestations.size();
  ProviderWriter keepProvider;
  AttestationWriter keepAttestation;
  if (store) {
    keepProvider = [s = store.get()](const ProviderRecord& p) { return s->putProvider(p); };
    keepAttestation = [s = store.get()](const AttestationView& v) { return s->putAttestation(v); };
  }
  ProviderTable table(std::chrono::seconds(opts.HeartbeatSec), std::move(kept.Providers),
                      std::move(keepProvider));
  AttestationBook book(std::move(kept.Attestations), std::move(keepAttestation));
  Service service{table, book, shelf.get(), opts.PaceSec};
  httplib::Server server;
  installService(server, service);

  int port = opts.Port;
  if (port == 0) {
    port = server.bind_to_any_port(opts.Host);
  } else if (!server.bind_to_port(opts.Host, port)) {
    port = -1;
  }
  const std::string where = baseURL(opts.Host, opts.Port);
  if (port < 0) {
    platform::logFatal("cannot listen on " + where +
                       ": the address is in use or not available here; pick another with "
                       "--listen HOST:PORT (port 0 picks a free one)");
  }
  const std::string url = baseURL(opts.Host, port);
  std::printf("listening on %s\n", url.c_str());
  std::fflush(stdout);
  logLine("zorvik-dispatcher listening on " + url + ", heartbeat period " +
          std::to_string(opts.HeartbeatSec) + "s");
  if (store) {
    logLine("keeping providers and attestations in " + shownCapped(store->path()) + ": " +
            std::to_string(keptProviders) + " providers and " + std::to_string(keptAttestations) +
            " attestations kept from before");
  }
  if (opts.PaceSec > 0) {
    logLine("pacing the nodes: nothing pending is answered with Retry-After: " +
            std::to_string(opts.PaceSec));
  }
  if (shelf) {
    logLine("handing out the batch files of " + shownCapped(shelf->directory()));
    (void)shelf->current();  // reads and logs each batch once, before a node asks
  }
  if (!http::isLoopbackHost(opts.Host)) {
    logLine("warn: " + opts.Host +
            " is not a loopback address: anyone who can reach it can register providers and "
            "list them");
  }

  std::atomic<bool> stopping{false};
  std::atomic<bool> listenEnded{false};
  std::thread watcher([&] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    logLine("shutdown");
    stopping = true;
    // stop() does nothing until the server runs, so repeat it. The server
    // then waits for its workers, and a worker holding an idle kept-alive
    // connection (a node between heartbeats) notices only when that
    // connection times out, seconds later. Requests take milliseconds and
    // what --db keeps is committed before it is answered, so after a short
    // grace the process just ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!listenEnded && std::chrono::steady_clock::now() < deadline) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!listenEnded)
      platform::exitNow(0);
  });

  const bool ok = server.listen_after_bind();
  listenEnded = true;
  if (!stopping) {
    // The watcher still waits for a signal; end without it.
    platform::logFatal(ok ? "the server stopped unexpectedly"
                          : "the server failed while listening on " + url);
  }
  watcher.join();
  std::fflush(stderr);
  return 0;
}
