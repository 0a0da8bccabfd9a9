/*
 * Serves scripted faults over raw loopback sockets. One thread accepts, and each connection gets a
 * worker that reads a request, chooses the reply under the mutex and sends it with the mutex
 * released, as sending or holding can block for long. New counts and holds are announced through
 * the condition variable, which wakes waiting tests. A worker alone closes its connection; other
 * threads only shut it down to wake the worker.
 */
#include "faults/fault_dispatcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dispatcher/test_servers.h"

namespace zorvik::test {
namespace {

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Fault\r\n";
}

// Makes the coming close() of the connection a TCP reset instead of an orderly
// close: with a zero linger time, close() discards what is unsent and sends
// RST.
void resetOnClose(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The request's path, from "POST /path HTTP/1.1".
std::string requestPath(const std::string& request) {
  const auto start = request.find(' ');
  if (start == std::string::npos)
    return "";
  // For "POST /v1/x?y=1 HTTP/1.1", start is 4 and end is 10, so 5 characters from position 5 give
  // "/v1/x"; the query plays no part in choosing a script.
  const auto end = request.find_first_of(" ?", start + 1);
  return request.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

FaultDispatcher::FaultDispatcher() {
  listen();
}

FaultDispatcher::~FaultDispatcher() {
  {
    std::lock_guard lock(mu_);
    // Set before down(), so that workers in a hold or an endless body see it and quit.
    stopping_ = true;
    changed_.notify_all();
  }
  down();
  std::vector<std::thread> workers;
  {
    // After down() no acceptor is left to add workers. They are swapped out so that the joins run
    // without the mutex, which workers take on their way out.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers)
    t.join();
}

std::string FaultDispatcher::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FaultDispatcher::onRegister(Script script) {
  std::lock_guard lock(mu_);
  scripts_[std::string(kRegisterPath)] = std::move(script);
  // Forgetting the last exchange keeps an identical request from getting the old script's reply.
  last_.erase(std::string(kRegisterPath));
}

void FaultDispatcher::onHeartbeat(Script script) {
  std::lock_guard lock(mu_);
  scripts_[std::string(kHeartbeatPath)] = std::move(script);
  last_.erase(std::string(kHeartbeatPath));
}

void FaultDispatcher::listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets up() bind the port again while connections from before down() are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 on the first call makes the system pick one; the number read back below is what later
  // calls bind.
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "FaultDispatcher: cannot listen on 127.0.0.1:%d: %s\n", port_,
                 std::strerror(errno));
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // acceptLoop() ends when listenFd_ differs from its own descriptor, so the field is set before
  // the thread can check it.
  std::lock_guard lock(mu_);
  listenFd_ = fd;
  acceptThread_ = std::thread([this, fd] { acceptLoop(fd); });
}

void FaultDispatcher::down() {
  std::thread acceptor;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    // Taking both out under the lock tells the loop to end and leaves a repeated down() no
    // listener to close.
    acceptor.swap(acceptThread_);
    fd = std::exchange(listenFd_, -1);
  }
  if (fd >= 0)
    ::shutdown(fd, SHUT_RDWR);
  // Joined without the mutex, which the loop needs for its exit check. Closing comes after the
  // join, so the descriptor number cannot be reused while the loop still polls it.
  if (acceptor.joinable())
    acceptor.join();
  if (fd >= 0)
    ::close(fd);
  // Comes last, so that a connection accepted just before the join is ended too.
  endConnections();
}

void FaultDispatcher::up() {
  listen();
}

void FaultDispatcher::endConnections() {
  // While the mutex is held, each listed descriptor is still open, because its worker delists it
  // before closing.
  std::lock_guard lock(mu_);
  // Wakes each connection's thread, which then closes the connection.
  for (const int fd : connections_)
    ::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
}

void FaultDispatcher::acceptLoop(int listenFd) {
  for (;;) {
    pollfd p{listenFd, POLLIN, 0};
    // The 50 ms limit makes the loop check for its end even when nobody connects.
    const int ready = ::poll(&p, 1, 50);
    {
      std::lock_guard lock(mu_);
      if (stopping_ || listenFd_ != listenFd)
        return;
    }
    if (ready <= 0 || (p.revents & POLLIN) == 0)
      continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::lock_guard lock(mu_);
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve(fd);
      {
        std::lock_guard inner(mu_);
        // Delisted before close(): afterwards the number may belong to a new connection, which
        // must not be shut down or delisted in its place.
        std::erase(connections_, fd);
      }
      ::close(fd);
    });
  }
}

void FaultDispatcher::serve(int fd) {
  while (auto request = RawServer::readRequest(fd)) {
    const std::string path = requestPath(*request);
    // Stands when the path has no script.
    Reply reply = Reply::answer(404, "404 page not found\n");
    {
      std::lock_guard lock(mu_);
      if (stopping_)
        return;
      requests_.push_back(*request);
      // Loop requests are recorded in requests_ but neither counted nor listed in served_.
      if (path == kLoopPath) {
        reply = Reply::withFault(Fault::RedirectLoop);
      } else if (const auto last = last_.find(path);
                 last != last_.end() && last->second.second.Fault == Fault::ResetBeforeAnswer &&
                 last->second.first == *request) {
        // No count moves: if request 0 is reset and repeated, it is reset again, and the next
        // different request gets index 1.
        reply = last->second.second;  // the client's retry of the same request
      } else {
        const std::size_t index = counts_[path]++;
        // The script runs with mu_ held, so it must not call members that lock it, such as
        // count().
        if (const auto s = scripts_.find(path); s != scripts_.end())
          reply = s->second(index);
        served_[path].push_back(reply.Fault);
        last_[path] = {*request, reply};
      }
      changed_.notify_all();
    }
    if (!answer(fd, path, reply))
      return;
  }
}

bool FaultDispatcher::answer(int fd, const std::string& path, const Reply& reply) {
  const std::string length = "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
  switch (reply.Fault) {
    case Fault::Answer:
      RawServer::sendAll(fd, statusLine(reply.Status) + length + "\r\n" + reply.Body);
      return true;
    case Fault::ResetBeforeAnswer:
      // This only arms the reset; returning false ends serve(), and the worker's close() then
      // sends the RST.
      resetOnClose(fd);
      return false;
    // A 10-byte body is announced as 22 bytes and 5 are sent; the added 2 keeps the announced
    // length above zero for an empty body.
    case Fault::ResetMidBody: {
      // Twice the length that comes, so the body is cut short for sure.
      RawServer::sendAll(fd, statusLine(reply.Status) +
                                 "Content-Length: " + std::to_string(2 * reply.Body.size() + 2) +
                                 "\r\n\r\n" + reply.Body.substr(0, reply.Body.size() / 2));
      // Let the bytes sent reach the peer before the reset overtakes them.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      resetOnClose(fd);
      return false;
    }
    case Fault::Hold:
      if (!hold(fd, path))
        return false;
      RawServer::sendAll(fd, statusLine(reply.Status) + length + "\r\n" + reply.Body);
      return true;
    case Fault::EndlessBody: {
      RawServer::sendAll(fd, statusLine(reply.Status) + "Content-Length: 1099511627776\r\n\r\n");
      const std::string chunk(64 * 1024, 'z');
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (stopping_)
            return false;
        }
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the test process.
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
          return false;
      }
    }
    case Fault::RedirectLoop:
      // Status 307 keeps method and body, so a client that follows it repeats its request at
      // kLoopPath and lands here again.
      RawServer::sendAll(fd, statusLine(307) + "Location: " + std::string(kLoopPath) +
                                 "\r\nContent-Length: 0\r\n\r\n");
      return true;
    case Fault::Gzipped:
      RawServer::sendAll(fd, statusLine(reply.Status) + "Content-Encoding: gzip\r\n" + length +
                                 "\r\n" + reply.Body);
      return true;
  }
  // Each enumerator returns above; this covers a value outside the enum.
  return false;
}

bool FaultDispatcher::hold(int fd, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    ++held_[path];
    changed_.notify_all();
  }
  bool released = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_)
        break;
      // Nothing clears released_, so later holds pass at once.
      if (released_) {
        released = true;
        break;
      }
    }
    // The peer may give up (time limit, shutdown): then the hold ends too.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char byte;
      // MSG_PEEK leaves the byte for the next readRequest(); 0 or less means the peer closed or
      // the connection failed.
      if (::recv(fd, &byte, 1, MSG_PEEK) <= 0)
        break;
    }
  }
  std::lock_guard lock(mu_);
  // Runs on every way out, so held_ counts current holds only.
  --held_[path];
  return released;
}

void FaultDispatcher::release() {
  std::lock_guard lock(mu_);
  // hold() polls this flag about every 20 ms rather than waiting on changed_.
  released_ = true;
  changed_.notify_all();
}

std::size_t FaultDispatcher::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(path);
  // find() adds no entry for an unknown path, which counts as 0.
  return it == counts_.end() ? 0 : it->second;
}

bool FaultDispatcher::waitForCount(std::string_view path, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a count already reached returns at once.
  return changed_.wait_for(lock, timeout, [&] {
    const auto it = counts_.find(path);
    return it != counts_.end() && it->second >= n;
  });
}

bool FaultDispatcher::waitForHeld(std::string_view path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Sees only a hold in progress, not one that has already ended.
  return changed_.wait_for(lock, timeout, [&] {
    const auto it = held_.find(path);
    return it != held_.end() && it->second > 0;
  });
}

std::vector<std::string> FaultDispatcher::requests() const {
  std::lock_guard lock(mu_);
  // Copied under the lock, so the caller can walk the list while workers append.
  return requests_;
}

std::vector<Fault> FaultDispatcher::served(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = served_.find(path);
  return it == served_.end() ? std::vector<Fault>{} : it->second;
}

}  // namespace zorvik::test
