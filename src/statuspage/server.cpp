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

// How long a poll may wait for a deadline at `soonest` (never: -1), at most
// a minute.
int pollTimeoutMS(Clock::time_point soonest) {
  if (soonest == Clock::time_point::max())
    return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

// The listener on `address`, tried again every BindRetry while it cannot be
// bound (logged once); nothing once `stop` is raised.
std::optional<platform::Socket> bindListener(const ListenAddress& address,
                                             const ServerLimits& limits, std::stop_token stop) {
  bool warned = false;
  while (!stop.stop_requested()) {
    auto bound = platform::listenTCP(address.IP, address.Port, 64);
    if (bound) {
      if (stop.stop_requested())
        return std::nullopt;
      return std::move(*bound);
    }
    if (!warned)
      logLine("warn: status page: " + bound.error().message() + "; trying again every minute");
    warned = true;
    if (!sleepUntil(stop, addSaturating(Clock::now(), limits.BindRetry)))
      return std::nullopt;
  }
  return std::nullopt;
}

// The page's connections and what serving them keeps from one wake-up to
// the next, on the server's thread.
class ConnectionLoop {
 public:
  ConnectionLoop(const ListenAddress& address, const Sources& sources, const ServerLimits& limits,
                 std::uint16_t port)
      : address_(address), sources_(sources), limits_(limits), port_(port) {}

  // Waits until the listener or a connection is ready or the soonest
  // deadline comes, serves what is ready, drops the connections done with
  // and accepts those that wait. False once `stop` is raised.
  bool wakeUp(platform::Socket& listener, std::stop_token stop);

 private:
  // Fills entries_: the listener first while `listening`, then every
  // connection. Returns the soonest deadline (the pause's end included).
  Clock::time_point pollEntries(platform::Socket& listener, bool listening);
  // Moves connection `c` on by what its poll entry says is ready; true when
  // it is done with (closed, failed, or past its deadline).
  bool serve(Connection& c, const platform::PollEntry& e, Clock::time_point now);
  // Reads more of the request head; once it is whole (or too large), the
  // answer is made and the connection turns to writing. True when the
  // connection ended.
  bool readRequest(Connection& c);
  // The answer to the request head `in` read so far; null while it is not
  // whole yet.
  AnswerCache::Bytes answerTo(const std::string& in);
  // Sends more of the answer; once all is sent, the sending side is shut and
  // the connection lingers. True when the connection ended.
  bool writeAnswer(Connection& c, Clock::time_point now);
  // Reads and drops what the client still sends. True when it ended.
  bool drain(Connection& c);
  // Keeps the connections whose `done` is false, in their order.
  void dropDone(const std::vector<bool>& done);
  // Accepts up to kAcceptBurst waiting connections within the connection
  // budget, the oldest closed to make room; pauses the listener when no
  // descriptor is left for them.
  void acceptWaiting(platform::Socket& listener, std::stop_token stop);

  const ListenAddress& address_;
  const Sources& sources_;
  const ServerLimits& limits_;
  const std::uint16_t port_;
  std::deque<Connection> connections_;
  AnswerCache cache_;
  Clock::time_point listenerPausedUntil_{};
  bool warnedOutOfDescriptors_ = false;  // until a connection is accepted again
  bool warnedNoBudget_ = false;          // until the limit leaves room again
  std::vector<platform::PollEntry> entries_;
  std::vector<char> buffer_ = std::vector<char>(16 * 1024);
};

bool ConnectionLoop::wakeUp(platform::Socket& listener, std::stop_token stop) {
  const bool listening = Clock::now() >= listenerPausedUntil_;
  const Clock::time_point soonest = pollEntries(listener, listening);
  if (entries_.empty()) {
    // Nothing to poll (the listener paused, no connection): a poll of no
    // sockets is an error on Windows, so wait for the pause's end instead.
    return sleepUntil(stop, soonest);
  }
  auto ready = platform::pollSockets(entries_, pollTimeoutMS(soonest));
  if (stop.stop_requested())
    return false;
  if (!ready) {
    logLine("warn: status page: " + ready.error().message());
    return sleepUntil(stop, addSaturating(Clock::now(), std::chrono::seconds(1)));
  }
  const auto now = Clock::now();
  // The listener, while not paused, is the first entry.
  const std::size_t first = listening ? 1 : 0;
  std::vector<bool> done(connections_.size(), false);
  for (std::size_t i = 0; i < connections_.size(); ++i)
    done[i] = serve(connections_[i], entries_[i + first], now);
  dropDone(done);
  if (listening && entries_[0].Readable)
    acceptWaiting(listener, stop);
  return true;
}

Clock::time_point ConnectionLoop::pollEntries(platform::Socket& listener, bool listening) {
  entries_.clear();
  if (listening)
    entries_.push_back({&listener, true, false});
  Clock::time_point soonest = listening ? Clock::time_point::max() : listenerPausedUntil_;
  for (const Connection& c : connections_) {
    entries_.push_back({&c.Socket, c.Phase != Connection::PhaseKind::Writing,
                        c.Phase == Connection::PhaseKind::Writing});
    soonest = std::min(soonest, c.Deadline);
  }
  return soonest;
}

bool ConnectionLoop::serve(Connection& c, const platform::PollEntry& e, Clock::time_point now) {
  bool ended = false;
  if (c.Phase == Connection::PhaseKind::Reading && (e.Readable || e.Failed)) {
    ended = readRequest(c);
  } else if (c.Phase == Connection::PhaseKind::Writing && (e.Writable || e.Failed)) {
    ended = writeAnswer(c, now);
  } else if (c.Phase == Connection::PhaseKind::Draining && (e.Readable || e.Failed)) {
    ended = drain(c);
  }
  return ended || now >= c.Deadline;
}

bool ConnectionLoop::readRequest(Connection& c) {
  const std::size_t room = kMaxRequestHead + 1 - std::min(c.In.size(), kMaxRequestHead);
  const auto got = platform::recvSome(c.Socket, buffer_.data(), std::min(room, buffer_.size()));
  if (got.Status != platform::IoResult::StatusKind::Done)
    return got.Status != platform::IoResult::StatusKind::WouldBlock;
  c.In.append(buffer_.data(), got.Bytes);
  if (AnswerCache::Bytes out = answerTo(c.In)) {
    c.Out = std::move(out);
    c.In.clear();
    c.In.shrink_to_fit();
    c.Phase = Connection::PhaseKind::Writing;
  }
  return false;
}

AnswerCache::Bytes ConnectionLoop::answerTo(const std::string& in) {
  if (const auto end = headEnd(in)) {
    if (*end > kMaxRequestHead)
      return bytesOf(plainAnswer(431, "request head too large"));
    if (const auto request = parseRequest(std::string_view(in).substr(0, *end))) {
      return cache_.get(sources_, *request, [&] {
        return serialize(answer(*request, sources_, address_.IP, port_), request->Method == "HEAD");
      });
    }
    return bytesOf(plainAnswer(400, "bad request"));
  }
  if (in.size() > kMaxRequestHead)
    return bytesOf(plainAnswer(431, "request head too large"));
  return nullptr;
}

bool ConnectionLoop::writeAnswer(Connection& c, Clock::time_point now) {
  const auto put = platform::sendSome(c.Socket, c.Out->data() + c.Sent, c.Out->size() - c.Sent);
  if (put.Status != platform::IoResult::StatusKind::Done)
    return put.Status != platform::IoResult::StatusKind::WouldBlock;
  c.Sent += put.Bytes;
  if (c.Sent == c.Out->size()) {
    c.Out.reset();
    platform::shutdownSend(c.Socket);
    c.Phase = Connection::PhaseKind::Draining;
    c.Deadline = std::min(c.Deadline, now + limits_.Linger);
  }
  return false;
}

bool ConnectionLoop::drain(Connection& c) {
  const auto got = platform::recvSome(c.Socket, buffer_.data(), buffer_.size());
  return got.Status != platform::IoResult::StatusKind::Done &&
         got.Status != platform::IoResult::StatusKind::WouldBlock;
}

void ConnectionLoop::dropDone(const std::vector<bool>& done) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (done[i])
      continue;
    if (kept != i)
      connections_[kept] = std::move(connections_[i]);
    ++kept;
  }
  connections_.resize(kept);
}

void ConnectionLoop::acceptWaiting(platform::Socket& listener, std::stop_token stop) {
  const auto openFiles = platform::openFileLimit();
  const std::size_t budget = connectionBudget(limits_, openFiles);
  if (budget == 0) {
    if (!warnedNoBudget_) {
      logLine("warn: status page: the limit on open files (" +
              std::to_string(openFiles.value_or(0)) +
              ") leaves no descriptor for page "
              "connections beside the " +
              std::to_string(limits_.DescriptorReserve) +
              " the node keeps for itself; the page answers once the limit is raised");
    }
    warnedNoBudget_ = true;
    listenerPausedUntil_ = Clock::now() + kOutOfDescriptorsPause;
    return;
  }
  warnedNoBudget_ = false;
  for (int n = 0; n < kAcceptBurst; ++n) {
    bool outOfDescriptors = false;
    platform::Socket s = platform::acceptTCP(listener, &outOfDescriptors);
    if (outOfDescriptors) {
      if (!warnedOutOfDescriptors_) {
        logLine(
            "warn: status page: the process has no file descriptor to spare; new page "
            "connections wait (raise the limit on open files, or close some connections)");
      }
      warnedOutOfDescriptors_ = true;
      listenerPausedUntil_ = Clock::now() + kOutOfDescriptorsPause;
      return;
    }
    if (!s.valid())
      return;
    warnedOutOfDescriptors_ = false;
    if (stop.stop_requested())
      return;
    while (connections_.size() >= budget)
      connections_.pop_front();
    Connection c;
    c.Socket = std::move(s);
    c.Deadline = Clock::now() + limits_.ConnectionTime;
    connections_.push_back(std::move(c));
  }
}

}  // namespace

Server::Server(ListenAddress address, Sources sources, ServerLimits limits)
    : address_(std::move(address)), sources_(std::move(sources)), limits_(limits) {}

void Server::run(std::stop_token stop) {
  std::optional<platform::Socket> listener = bindListener(address_, limits_, stop);
  if (!listener)
    return;
  const auto bound = platform::localPort(*listener);
  const std::uint16_t port = bound ? *bound : address_.Port;
  port_.store(port);
  logLine("status page at http://" + address_.text(port) + "/");

  // Raising the signal wakes the wait below through a connection of our own.
  std::stop_callback wake(stop, [ip = address_.IP, port] {
    auto s = platform::connectTCP(ip, port);
    (void)s;
  });

  ConnectionLoop page(address_, sources_, limits_, port);
  while (!stop.stop_requested() && page.wakeUp(*listener, stop)) {
  }
  port_.store(0);
}

}  // namespace zorvik::statuspage
