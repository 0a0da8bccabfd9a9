/*
 * Carries TCP over plain POSIX descriptors. Each call that makes a socket hands the descriptor to
 * a Socket at once, so an early return on failure also closes it. A server goes from listenTCP
 * through pollSockets to acceptTCP, then moves bytes with recvSome and sendSome. Those two turn
 * errno into an IoResult status, while failures of set-up and waiting come back as error texts.
 * Nothing is remembered between calls except errno, which has to be read before another system
 * call can overwrite it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <cstring>

#include "platform/socket_address.h"
#include "platform/tcp.h"

namespace zorvik::platform {
namespace {

using detail::endpoint;
using detail::makeAddress;

// Takes the error number by value, so the caller reads errno right after the failing call, before
// any string is built and before its Socket closes the descriptor.
Error socketError(std::string_view op, const std::string& where, int err) {
  return Error(std::string(op) + " " + where + ": " + errnoText(err));
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and
// O_NONBLOCK is added to them.
bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A non-blocking call that cannot go on now. POSIX lets EAGAIN and
// EWOULDBLOCK be two values; where they are one (Linux), one test is enough.
bool wouldBlock(int err) {
#if EAGAIN == EWOULDBLOCK
  return err == EAGAIN;
#else
  return err == EAGAIN || err == EWOULDBLOCK;
#endif
}

}  // namespace

Socket::~Socket() {
  if (valid())
    ::close(static_cast<int>(handle_));
}

// Closes the descriptor held so far, then empties `other`, so that one object alone closes the new
// one. Without the self-check, a self-move would close the descriptor and go on holding its
// number.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (valid())
      ::close(static_cast<int>(handle_));
    handle_ = other.release();
  }
  return *this;
}

Result<Socket> listenTCP(const std::string& ip, std::uint16_t port, int backlog) {
  const std::string where = endpoint(ip, port);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!makeAddress(ip, port, address, length))
    return fail("listen " + where + ": not an IP address");
  Socket s(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid())
    return fail(socketError("socket", where, errno));
  const int fd = static_cast<int>(s.handle());
  // Both options must be set before bind() to count for it. Their results are ignored: a refused
  // option does not stop the listener, and bind() reports a taken address.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener to IPv6: one on "::" then takes no IPv4 connections and leaves the same
  // IPv4 port free for another socket.
  if (address.ss_family == AF_INET6)
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fail(socketError("bind", where, errno));
  if (::listen(fd, backlog) != 0)
    return fail(socketError("listen", where, errno));
  // A connection reported by pollSockets may be gone before it is accepted; a blocking accept
  // would then hang the server's thread.
  if (!setNonBlocking(fd))
    return fail(socketError("listen", where, errno));
  return s;
}

// Asks the system rather than repeating the requested port: after listenTCP with port 0 this gives
// the port actually picked.
Result<std::uint16_t> localPort(const Socket& listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(listener.handle()), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0)
    return fail("getsockname: " + errnoText(errno));
  return detail::portOf(address);
}

// accept4 sets both flags as it makes the descriptor, so no child process started in between can
// inherit it. With nothing pending it fails with EAGAIN, which leaves `outOfDescriptors` false.
Socket acceptTCP(const Socket& listener, bool* outOfDescriptors) {
  Socket s(::accept4(static_cast<int>(listener.handle()), nullptr, nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (outOfDescriptors)
    *outOfDescriptors = !s.valid() && (errno == EMFILE || errno == ENFILE);
  return s;
}

Socket openSocket(int family, int type, int protocol, bool* outOfDescriptors) {
  Socket s(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (outOfDescriptors)
    *outOfDescriptors = !s.valid() && (errno == EMFILE || errno == ENFILE);
  return s;
}

// A failed query is answered like an unlimited one, with nullopt.
std::optional<std::size_t> openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

Result<Socket> connectTCP(const std::string& ip, std::uint16_t port) {
  const std::string where = endpoint(ip, port);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!makeAddress(ip, port, address, length))
    return fail("connect " + where + ": not an IP address");
  Socket s(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid())
    return fail(socketError("socket", where, errno));
  int rc = 0;
  do {
    rc = ::connect(static_cast<int>(s.handle()), reinterpret_cast<const sockaddr*>(&address),
                   length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return fail(socketError("connect", where, errno));
  return s;
}

// `capacity` must be above 0: a zero-length recv also returns 0, which is taken here for the end
// of the stream. A call broken off by a signal is simply repeated.
IoResult recvSome(const Socket& socket, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket.handle()), buffer, capacity, 0);
    if (n > 0)
      return {IoResult::StatusKind::Done, static_cast<std::size_t>(n)};
    if (n == 0)
      return {IoResult::StatusKind::Closed, 0};
    if (errno == EINTR)
      continue;
    if (wouldBlock(errno))
      return {IoResult::StatusKind::WouldBlock, 0};
    return {IoResult::StatusKind::Failed, 0};
  }
}

// May take only part of the data: if 400 of 1000 bytes fit, the result is Done with 400 and the
// caller sends the rest from data + 400 later. With MSG_NOSIGNAL a vanished peer shows up as
// EPIPE, reported as Closed.
IoResult sendSome(const Socket& socket, const char* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away must not end the process.
    const ssize_t n = ::send(static_cast<int>(socket.handle()), data, size, MSG_NOSIGNAL);
    if (n >= 0)
      return {IoResult::StatusKind::Done, static_cast<std::size_t>(n)};
    if (errno == EINTR)
      continue;
    if (wouldBlock(errno))
      return {IoResult::StatusKind::WouldBlock, 0};
    if (errno == EPIPE || errno == ECONNRESET)
      return {IoResult::StatusKind::Closed, 0};
    return {IoResult::StatusKind::Failed, 0};
  }
}

void shutdownSend(const Socket& socket) {
  (void)::shutdown(static_cast<int>(socket.handle()), SHUT_WR);
}

// Builds a pollfd array parallel to `entries`, so index i means the same socket in both. Every
// entry's Socket pointer must be set, as it is followed unchecked.
Result<int> pollSockets(std::vector<PollEntry>& entries, int timeoutMS) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = static_cast<int>(entries[i].Socket->handle());
    fds[i].events = static_cast<short>((entries[i].WantRead ? POLLIN : 0) |
                                       (entries[i].WantWrite ? POLLOUT : 0));
  }
  int n = 0;
  do {
    n = ::poll(fds.data(), fds.size(), timeoutMS);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return fail("poll: " + errnoText(errno));
  // All three flags are overwritten, so the same vector can be passed again without clearing it.
  // Errors and hang-ups are reported even for an entry that wants neither reading nor writing. On
  // a failed wait the flags keep their old values.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].Readable = (fds[i].revents & POLLIN) != 0;
    entries[i].Writable = (fds[i].revents & POLLOUT) != 0;
    entries[i].Failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return n;
}

}  // namespace zorvik::platform
