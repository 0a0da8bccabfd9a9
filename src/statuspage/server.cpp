#include "statuspage/server.h"

#include <algorithm>
#include <deque>
#include <memory>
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
  enum class PhaseKind { Reading, Writing, Draining };
  platform::Socket Socket;
  PhaseKind Phase = PhaseKind::Reading;
  std::string In;
  // Shared with the other connections given the same answer.
  std::shared_ptr<const std::string> Out;
  std::size_t Sent = 0;
  Clock::time_point Deadline;
};

// Accepted at most per wake-up, so that a flood of connections cannot keep
// the loop from the ones it has.
constexpr int kAcceptBurst = 16;

// How long the listener is left alone after accepting failed for want of a
// descriptor: the connection stays pending and the listener readable, so
// polling it at once again would take a whole core and never let up.
constexpr std::chrono::seconds kOutOfDescriptorsPause{1};

// The answers made since what they show last changed, so that many clients
// asking at once cost one answer, not one each. Bounded: a client asking
// for ever new targets only ever replaces what is kept.
class AnswerCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  template <typename Make>
  Bytes get(const Sources& sources, const Request& request, Make make) {
    if (!sources.Version)
      return std::make_shared<const std::string>(make());
    const auto stamp = std::make_pair(
        sources.Version(),
        std::chrono::duration_cast<std::chrono::seconds>(sources.Now().time_since_epoch()).count());
    if (stamp != stamp_) {
      entries_.clear();
      stamp_ = stamp;
    }
    std::string key = request.Method + ' ' + request.Target + ' ' + request.Host.value_or("");
    for (const auto& [k, bytes] : entries_) {
      if (k == key)
        return bytes;
    }
    if (entries_.size() >= kMaxEntries)
      entries_.clear();
    Bytes bytes = std::make_shared<const std::string>(make());
    entries_.emplace_back(std::move(key), bytes);
    return bytes;
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  std::pair<std::uint64_t, std::int64_t> stamp_{~std::uint64_t{0}, 0};
  std::vector<std::pair<std::string, Bytes>> entries_;
};

// How many connections the page may hold now: MaxConnections, or fewer when
// the limit on open files leaves less beside the node's reserve.
std::size_t connectionBudget(const ServerLimits& limits, std::optional<std::size_t> openFiles) {
  if (!openFiles)
    return limits.MaxConnections;
  const std::size_t room =
      *openFiles > limits.DescriptorReserve ? *openFiles - limits.DescriptorReserve : 0;
  return std::min(limits.MaxConnections, room);
}

AnswerCache::Bytes bytesOf(const Response& response) {
  return std::make_shared<const std::string>(serialize(response, false));
}

}  // namespace

Server::Server(ListenAddress address, Sources sources, ServerLimits limits)
    : address_(std::move(address)), sources_(std::move(sources)), limits_(limits) {}

void Server::run(std::stop_token stop) {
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
  AnswerCache cache;
  Clock::time_point listenerPausedUntil{};
  bool warnedOutOfDescriptors = false;  // until a connection is accepted again
  bool warnedNoBudget = false;          // until the limit leaves room again
  std::vector<platform::PollEntry> entries;
  std::vector<char> buffer(16 * 1024);
  while (!stop.stop_requested()) {
    entries.clear();
    const bool listening = Clock::now() >= listenerPausedUntil;
    // The listener, while not paused, is the first entry.
    const std::size_t first = listening ? 1 : 0;
    if (listening)
      entries.push_back({&listener, true, false});
    Clock::time_point soonest = listening ? Clock::time_point::max() : listenerPausedUntil;
    for (const Connection& c : connections) {
      entries.push_back({&c.Socket, c.Phase != Connection::PhaseKind::Writing,
                         c.Phase == Connection::PhaseKind::Writing});
      soonest = std::min(soonest, c.Deadline);
    }
    int timeoutMS = -1;
    if (soonest != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
      timeoutMS = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }
    if (entries.empty()) {
      // Nothing to poll (the listener paused, no connection): a poll of no
      // sockets is an error on Windows, so wait for the pause's end instead.
      if (!sleepUntil(stop, soonest))
        break;
      continue;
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
      const platform::PollEntry& e = entries[i + first];
      if (c.Phase == Connection::PhaseKind::Reading && (e.Readable || e.Failed)) {
        const std::size_t room = kMaxRequestHead + 1 - std::min(c.In.size(), kMaxRequestHead);
        const auto got = platform::recvSome(c.Socket, buffer.data(), std::min(room, buffer.size()));
        if (got.Status == platform::IoResult::StatusKind::Done) {
          c.In.append(buffer.data(), got.Bytes);
          AnswerCache::Bytes out;
          if (const auto end = headEnd(c.In)) {
            if (*end > kMaxRequestHead) {
              out = bytesOf(plainAnswer(431, "request head too large"));
            } else if (const auto request = parseRequest(std::string_view(c.In).substr(0, *end))) {
              out = cache.get(sources_, *request, [&] {
                return serialize(answer(*request, sources_, address_.IP, port),
                                 request->Method == "HEAD");
              });
            } else {
              out = bytesOf(plainAnswer(400, "bad request"));
            }
          } else if (c.In.size() > kMaxRequestHead) {
            out = bytesOf(plainAnswer(431, "request head too large"));
          }
          if (out) {
            c.Out = std::move(out);
            c.In.clear();
            c.In.shrink_to_fit();
            c.Phase = Connection::PhaseKind::Writing;
          }
        } else if (got.Status != platform::IoResult::StatusKind::WouldBlock) {
          done[i] = true;
        }
      } else if (c.Phase == Connection::PhaseKind::Writing && (e.Writable || e.Failed)) {
        const auto put =
            platform::sendSome(c.Socket, c.Out->data() + c.Sent, c.Out->size() - c.Sent);
        if (put.Status == platform::IoResult::StatusKind::Done) {
          c.Sent += put.Bytes;
          if (c.Sent == c.Out->size()) {
            c.Out.reset();
            platform::shutdownSend(c.Socket);
            c.Phase = Connection::PhaseKind::Draining;
            c.Deadline = std::min(c.Deadline, now + limits_.Linger);
          }
        } else if (put.Status != platform::IoResult::StatusKind::WouldBlock) {
          done[i] = true;
        }
      } else if (c.Phase == Connection::PhaseKind::Draining && (e.Readable || e.Failed)) {
        const auto got = platform::recvSome(c.Socket, buffer.data(), buffer.size());
        if (got.Status != platform::IoResult::StatusKind::Done &&
            got.Status != platform::IoResult::StatusKind::WouldBlock)
          done[i] = true;
      }
      if (now >= c.Deadline)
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

    if (listening && entries[0].Readable) {
      const auto openFiles = platform::openFileLimit();
      const std::size_t budget = connectionBudget(limits_, openFiles);
      if (budget == 0) {
        if (!warnedNoBudget) {
          logLine("warn: status page: the limit on open files (" +
                  std::to_string(openFiles.value_or(0)) +
                  ") leaves no descriptor for page "
                  "connections beside the " +
                  std::to_string(limits_.DescriptorReserve) +
                  " the node keeps for itself; the page answers once the limit is raised");
        }
        warnedNoBudget = true;
        listenerPausedUntil = Clock::now() + kOutOfDescriptorsPause;
        continue;
      }
      warnedNoBudget = false;
      for (int n = 0; n < kAcceptBurst; ++n) {
        bool outOfDescriptors = false;
        platform::Socket s = platform::acceptTCP(listener, &outOfDescriptors);
        if (outOfDescriptors) {
          if (!warnedOutOfDescriptors) {
            logLine(
                "warn: status page: the process has no file descriptor to spare; new page "
                "connections wait (raise the limit on open files, or close some connections)");
          }
          warnedOutOfDescriptors = true;
          listenerPausedUntil = Clock::now() + kOutOfDescriptorsPause;
          break;
        }
        if (!s.valid())
          break;
        warnedOutOfDescriptors = false;
        if (stop.stop_requested())
          break;
        while (connections.size() >= budget)
          connections.pop_front();
        Connection c;
        c.Socket = std::move(s);
        c.Deadline = Clock::now() + limits_.ConnectionTime;
        connections.push_back(std::move(c));
      }
    }
  }
  port_.store(0);
}

}  // namespace zorvik::statuspage
