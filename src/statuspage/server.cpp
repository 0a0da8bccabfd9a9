#include "statuspage/server.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "platform/tcp.h"

namespace zorvik::statuspage {
namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  enum class Phase { Reading, Writing, Draining };
  platform::Socket socket;
  Phase phase = Phase::Reading;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  Clock::time_point deadline;
};

// Accepted at most per wake-up, so that a flood of connections cannot keep
// the loop from the ones it has.
constexpr int kAcceptBurst = 16;

}  // namespace

Server::Server(ListenAddress address, Sources sources, ServerLimits limits)
    : address_(std::move(address)), sources_(std::move(sources)), limits_(limits) {}

void Server::Run(std::stop_token stop) {
  platform::Socket listener;
  bool warned = false;
  while (!stop.stop_requested()) {
    auto bound = platform::listenTCP(address_.IP, address_.Port, 64);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    if (!warned)
      logLine("warn: status page: " + bound.error().message() + "; trying again every minute");
    warned = true;
    if (!sleepUntil(stop, addSaturating(Clock::now(), limits_.BindRetry)))
      return;
  }
  if (stop.stop_requested())
    return;
  const auto bound = platform::localPort(listener);
  const std::uint16_t port = bound ? *bound : address_.Port;
  port_.store(port);
  logLine("status page at http://" + address_.text(port) + "/");

  // Raising the signal wakes the wait below through a connection of our own.
  std::stop_callback wake(stop, [ip = address_.IP, port] {
    auto s = platform::connectTCP(ip, port);
    (void)s;
  });

  std::deque<Connection> connections;
  std::vector<platform::PollEntry> entries;
  std::vector<char> buffer(16 * 1024);
  while (!stop.stop_requested()) {
    entries.clear();
    entries.push_back({&listener, true, false});
    Clock::time_point soonest = Clock::time_point::max();
    for (const Connection& c : connections) {
      entries.push_back({&c.socket, c.phase != Connection::Phase::Writing,
                         c.phase == Connection::Phase::Writing});
      soonest = std::min(soonest, c.deadline);
    }
    int timeoutMS = -1;
    if (!connections.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
      timeoutMS = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }
    auto ready = platform::pollSockets(entries, timeoutMS);
    if (stop.stop_requested())
      break;
    if (!ready) {
      logLine("warn: status page: " + ready.error().message());
      if (!sleepUntil(stop, addSaturating(Clock::now(), std::chrono::seconds(1))))
        break;
      continue;
    }
    const auto now = Clock::now();
    std::vector<bool> done(connections.size(), false);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      const platform::PollEntry& e = entries[i + 1];
      if (c.phase == Connection::Phase::Reading && (e.Readable || e.Failed)) {
        const std::size_t room = kMaxRequestHead + 1 - std::min(c.in.size(), kMaxRequestHead);
        const auto got = platform::recvSome(c.socket, buffer.data(), std::min(room, buffer.size()));
        if (got.status == platform::IoResult::Status::Done) {
          c.in.append(buffer.data(), got.bytes);
          std::optional<Response> response;
          bool head = false;
          if (const auto end = headEnd(c.in)) {
            if (*end > kMaxRequestHead) {
              response = plainAnswer(431, "request head too large");
            } else if (const auto request = parseRequest(std::string_view(c.in).substr(0, *end))) {
              head = request->Method == "HEAD";
              response = answer(*request, sources_, address_.IP, port);
            } else {
              response = plainAnswer(400, "bad request");
            }
          } else if (c.in.size() > kMaxRequestHead) {
            response = plainAnswer(431, "request head too large");
          }
          if (response) {
            c.out = serialize(*response, head);
            c.in.clear();
            c.in.shrink_to_fit();
            c.phase = Connection::Phase::Writing;
          }
        } else if (got.status != platform::IoResult::Status::WouldBlock) {
          done[i] = true;
        }
      } else if (c.phase == Connection::Phase::Writing && (e.Writable || e.Failed)) {
        const auto put = platform::sendSome(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
        if (put.status == platform::IoResult::Status::Done) {
          c.sent += put.bytes;
          if (c.sent == c.out.size()) {
            c.out.clear();
            c.out.shrink_to_fit();
            platform::shutdownSend(c.socket);
            c.phase = Connection::Phase::Draining;
            c.deadline = std::min(c.deadline, now + limits_.Linger);
          }
        } else if (put.status != platform::IoResult::Status::WouldBlock) {
          done[i] = true;
        }
      } else if (c.phase == Connection::Phase::Draining && (e.Readable || e.Failed)) {
        const auto got = platform::recvSome(c.socket, buffer.data(), buffer.size());
        if (got.status != platform::IoResult::Status::Done &&
            got.status != platform::IoResult::Status::WouldBlock)
          done[i] = true;
      }
      if (now >= c.deadline)
        done[i] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (done[i])
        continue;
      if (kept != i)
        connections[kept] = std::move(connections[i]);
      ++kept;
    }
    connections.resize(kept);

    if (entries[0].Readable) {
      for (int n = 0; n < kAcceptBurst; ++n) {
        platform::Socket s = platform::acceptTCP(listener);
        if (!s.valid())
          break;
        if (stop.stop_requested())
          break;
        if (connections.size() >= limits_.MaxConnections)
          connections.pop_front();
        Connection c;
        c.socket = std::move(s);
        c.deadline = Clock::now() + limits_.ConnectionTime;
        connections.push_back(std::move(c));
      }
    }
  }
  port_.store(0);
}

}  // namespace zorvik::statuspage
