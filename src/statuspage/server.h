// The status page's listener: one thread that serves the answers of http.h
// on a loopback address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "statuspage/address.h"
#include "statuspage/http.h"

namespace zorvik::statuspage {

// Limits that keep a slow or hostile client from holding the page, or
// anything else, for long. Each connection carries one request
// ("Connection: close"), so nothing waits for a next one.
//
// Descriptors: page connections never take those the rest of the node needs
// (the heartbeat's and the batch source's connections, the signing record,
// the status file). The page holds at most the process's limit on open files
// less `DescriptorReserve` connections (and never more than
// `MaxConnections`), the limit read afresh as it accepts. When the system
// refuses a descriptor all the same (something else took them), the
// listener is left out of the poll for a second at a time, its connections
// waiting, and the cause is logged once.
struct ServerLimits {
  // Open connections at most; a new one beyond closes the oldest.
  std::size_t MaxConnections = 32;
  // Descriptors left to the rest of the node: about 17 while it runs
  // (standard streams, the record and its lock, two HTTP clients'
  // connections and wake-up pairs, the listener), and room for those it
  // opens for a moment (a new connection, a status file being replaced).
  std::size_t DescriptorReserve = 32;
  // From accepting a connection to the last byte of the answer sent.
  std::chrono::milliseconds ConnectionTime{10'000};
  // Reading what the client still sends after the answer, so that closing
  // does not reset the connection under the answer.
  std::chrono::milliseconds Linger{1'000};
  // Between tries to bind an address that could not be bound.
  std::chrono::milliseconds BindRetry{60'000};
};

class Server {
 public:
  Server(ListenAddress address, Sources sources, ServerLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until `stop` is raised, on the calling thread, and returns then.
  // Binds first and logs "status page at http://<address>/" (the port the
  // system picked for port 0). When the address cannot be bound (a port in
  // use) it logs "warn: status page: <error>; trying again every minute"
  // once and tries again every bindRetry; the node runs on meanwhile. While
  // no connection is open the thread sleeps without waking.
  void run(std::stop_token stop);

  // The port listened on; 0 while not bound. Any thread.
  [[nodiscard]] std::uint16_t port() const { return port_.load(); }

 private:
  const ListenAddress address_;
  const Sources sources_;
  const ServerLimits limits_;
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace zorvik::statuspage
