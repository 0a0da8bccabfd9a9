#include "tools/dispatcher/startup.h"

#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/log.h"
#include "http/proxy.h"
#include "platform/process.h"
#include "tools/dispatcher/shown.h"

namespace zorvik::localdispatcher {
namespace {

// How long a stop waits for the requests in flight before the process ends.
constexpr std::chrono::milliseconds kStopGrace{300};

// The writer that sends each provider change to `store`; none without one.
ProviderWriter providerWriter(Store* store) {
  if (store == nullptr)
    return {};
  return [store](const ProviderRecord& p) { return store->putProvider(p); };
}

// The writer that sends each attestation to `store`; none without one.
AttestationWriter attestationWriter(Store* store) {
  if (store == nullptr)
    return {};
  return [store](const AttestationView& v) { return store->putAttestation(v); };
}

}  // namespace

std::optional<int> exitWithoutRunning(const ParsedCommandLine& cmd) {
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
  return std::nullopt;
}

sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return set;
}

Result<std::unique_ptr<LocalDispatcher>> LocalDispatcher::open(const Options& opts) {
  std::unique_ptr<BatchShelf> shelf;
  if (!opts.BatchesDir.empty()) {
    if (Result<void> usable = BatchShelf::checkDirectory(opts.BatchesDir); !usable)
      return fail(usable.error());
    shelf = std::make_unique<BatchShelf>(opts.BatchesDir);
  }
  std::unique_ptr<Store> store;
  KeptState kept;
  if (!opts.DBPath.empty()) {
    Result<std::unique_ptr<Store>> opened = Store::open(opts.DBPath);
    if (!opened)
      return fail(opened.error());
    store = std::move(*opened);
    Result<KeptState> loaded = store->load();
    if (!loaded)
      return fail(loaded.error());
    kept = std::move(*loaded);
  }
  return std::unique_ptr<LocalDispatcher>(
      new LocalDispatcher(opts, std::move(shelf), std::move(store), std::move(kept)));
}

LocalDispatcher::LocalDispatcher(const Options& opts, std::unique_ptr<BatchShelf> shelf,
                                 std::unique_ptr<Store> store, KeptState kept)
    : opts_(opts),
      shelf_(std::move(shelf)),
      store_(std::move(store)),
      keptProviders_(kept.Providers.size()),
      keptAttestations_(kept.Attestations.size()),
      table_(std::chrono::seconds(opts.HeartbeatSec), std::move(kept.Providers),
             providerWriter(store_.get())),
      book_(std::move(kept.Attestations), attestationWriter(store_.get())),
      service_{table_, book_, shelf_.get(), opts.PaceSec},
      server_(std::make_unique<httplib::Server>()) {
  installService(*server_, service_);
}

LocalDispatcher::~LocalDispatcher() = default;

Result<void> LocalDispatcher::bind() {
  int port = opts_.Port;
  if (port == 0) {
    port = server_->bind_to_any_port(opts_.Host);
  } else if (!server_->bind_to_port(opts_.Host, port)) {
    port = -1;
  }
  if (port < 0) {
    return fail("cannot listen on " + baseURL(opts_.Host, opts_.Port) +
                ": the address is in use or not available here; pick another with "
                "--listen HOST:PORT (port 0 picks a free one)");
  }
  url_ = baseURL(opts_.Host, port);
  return {};
}

void LocalDispatcher::announce() {
  std::printf("listening on %s\n", url_.c_str());
  std::fflush(stdout);
  logLine("zorvik-dispatcher listening on " + url_ + ", heartbeat period " +
          std::to_string(opts_.HeartbeatSec) + "s");
  if (store_) {
    logLine("keeping providers and attestations in " + shownCapped(store_->path()) + ": " +
            std::to_string(keptProviders_) + " providers and " + std::to_string(keptAttestations_) +
            " attestations kept from before");
  }
  if (opts_.PaceSec > 0) {
    logLine("pacing the nodes: nothing pending is answered with Retry-After: " +
            std::to_string(opts_.PaceSec));
  }
  if (shelf_) {
    logLine("handing out the batch files of " + shownCapped(shelf_->directory()));
    (void)shelf_->rescan();  // reads and logs each batch once, before a node asks
  }
  if (!http::isLoopbackHost(opts_.Host)) {
    logLine("warn: " + opts_.Host +
            " is not a loopback address: anyone who can reach it can register providers and "
            "list them");
  }
}

void LocalDispatcher::serveUntilStopped(const sigset_t& signals) {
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
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!listenEnded && std::chrono::steady_clock::now() < deadline) {
      server_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!listenEnded)
      platform::exitNow(0);
  });

  const bool ok = server_->listen_after_bind();
  listenEnded = true;
  if (!stopping) {
    // The watcher still waits for a signal; end without it.
    platform::logFatal(ok ? "the server stopped unexpectedly"
                          : "the server failed while listening on " + url_);
  }
  watcher.join();
}

}  // namespace zorvik::localdispatcher
