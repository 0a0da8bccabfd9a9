// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstring>
#include <mutex>

#include "platform/socket_address.h"
#include "platform/tcp.h"
#include "platform/win_text.h"

namespace zorvik::platform {
namespace {

using detail::endpoint;
using detail::makeAddress;

// Winsock is started once per process and never cleaned up: the process ends
// through exitNow.
bool startWinsock() {
  // The static's initializer runs once even when several threads arrive together; the others wait
  // for it. A failure is remembered too, so later calls return false without trying again.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Winsock error codes share the number space of the system's other errors, so the general
// win::errorText can name them.
Error socketError(std::string_view op, const std::string& where, int err) {
  return Error(std::string(op) + " " + where + ": " + win::errorText(static_cast<DWORD>(err)));
}

// The reverse of wrap: an invalid Socket's -1 converts back to INVALID_SOCKET, the unsigned value
// with all bits set.
SOCKET raw(const Socket& s) {
  return static_cast<SOCKET>(s.handle());
}

// SOCKET is unsigned and has its own invalid value; mapping that to Socket::kInvalid lets the
// shared valid() work on both systems.
std::intptr_t wrap(SOCKET s) {
  return s == INVALID_SOCKET ? Socket::kInvalid : static_cast<std::intptr_t>(s);
}

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

Socket::~Socket() {
  if (valid())
    ::closesocket(raw(*this));
}

// The old socket is closed before the new one is taken over, and `other` is left invalid so that
// its destructor closes nothing. The self-check keeps a self-move from closing the socket it is
// meant to keep.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (valid())
      ::closesocket(raw(*this));
    handle_ = other.release();
  }
  return *this;
}

Result<Socket> listenTCP(const std::string& ip, std::uint16_t port, int backlog) {
  const std::string where = endpoint(ip, port);
  // Must come before makeAddress, whose inet_pton is itself a Winsock call. Functions that are
  // handed a Socket do not start Winsock; they rely on this having happened when the socket was
  // made.
  if (!startWinsock())
    return fail("listen " + where + ": cannot start Winsock");
  sockaddr_storage address{};
  int length = 0;
  if (!makeAddress(ip, port, address, length))
    return fail("listen " + where + ": not an IP address");
  Socket s(wrap(::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP)));
  if (!s.valid())
    return fail(socketError("socket", where, ::WSAGetLastError()));
  // Has to be set before bind(), where the exclusive hold on the address takes effect.
  const BOOL on = TRUE;
  (void)::setsockopt(raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on);
  if (address.ss_family == AF_INET6)
    (void)::setsockopt(raw(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                       sizeof on);
  // In each failure below, the error code is read while building the message, before `s` is
  // destroyed: its closesocket could replace the thread's last error.
  if (::bind(raw(s), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fail(socketError("bind", where, ::WSAGetLastError()));
  if (::listen(raw(s), backlog) != 0)
    return fail(socketError("listen", where, ::WSAGetLastError()));
  if (!setNonBlocking(raw(s)))
    return fail(socketError("listen", where, ::WSAGetLastError()));
  return s;
}

Result<std::uint16_t> localPort(const Socket& listener) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(raw(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail("getsockname: " + win::errorText(static_cast<DWORD>(::WSAGetLastError())));
  return detail::portOf(address);
}

Socket acceptTCP(const Socket& listener, bool* outOfDescriptors) {
  Socket s(wrap(::accept(raw(listener), nullptr, nullptr)));
  // Read straight after accept, before setNonBlocking can change the last error. "Nothing pending"
  // (WSAEWOULDBLOCK) leaves the flag false.
  if (outOfDescriptors) {
    const int error = s.valid() ? 0 : WSAGetLastError();
    *outOfDescriptors = error == WSAEMFILE || error == WSAENOBUFS;
  }
  // There is no accept4 here, so the mode is set in a second step. If that fails, returning an
  // empty Socket drops the connection, as `s` closes it; a blocking socket would stall the
  // server's thread.
  if (s.valid() && !setNonBlocking(raw(s)))
    return Socket();
  return s;
}

Socket openSocket(int family, int type, int protocol, bool* outOfDescriptors) {
  Socket s;
  // The assignment closes nothing, since `s` is still invalid, so the last error of a refused
  // WSASocketW survives for the check below. The no-inherit flag is given at creation, leaving no
  // moment when a child process could inherit the handle.
  if (startWinsock())
    s = Socket(wrap(::WSASocketW(family, type, protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (outOfDescriptors) {
    const int error = s.valid() ? 0 : WSAGetLastError();
    *outOfDescriptors = error == WSAEMFILE || error == WSAENOBUFS;
  }
  return s;
}

std::optional<std::size_t> openFileLimit() {
  return std::nullopt;
}

// The socket stays in its default blocking mode, so connect returns only once the connection
// stands or has failed.
Result<Socket> connectTCP(const std::string& ip, std::uint16_t port) {
  const std::string where = endpoint(ip, port);
  if (!startWinsock())
    return fail("connect " + where + ": cannot start Winsock");
  sockaddr_storage address{};
  int length = 0;
  if (!makeAddress(ip, port, address, length))
    return fail("connect " + where + ": not an IP address");
  Socket s(wrap(::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP)));
  if (!s.valid())
    return fail(socketError("socket", where, ::WSAGetLastError()));
  if (::connect(raw(s), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fail(socketError("connect", where, ::WSAGetLastError()));
  return s;
}

IoResult recvSome(const Socket& socket, char* buffer, std::size_t capacity) {
  // recv takes an int length, so a larger buffer is capped at 1 GiB (1 << 30), which fits an int:
  // with a capacity of 3 GiB, one call reads at most 1 GiB. A capacity of 0 must not be passed, as
  // its result of 0 would read as Closed.
  const int want = capacity > 1 << 30 ? 1 << 30 : static_cast<int>(capacity);
  const int n = ::recv(raw(socket), buffer, want, 0);
  if (n > 0)
    return {IoResult::StatusKind::Done, static_cast<std::size_t>(n)};
  if (n == 0)
    return {IoResult::StatusKind::Closed, 0};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK)
    return {IoResult::StatusKind::WouldBlock, 0};
  // A peer that resets the connection, or a connection the system aborts, is reported like an
  // orderly end, so the caller sees Closed and not Failed.
  if (err == WSAECONNRESET || err == WSAECONNABORTED)
    return {IoResult::StatusKind::Closed, 0};
  return {IoResult::StatusKind::Failed, 0};
}

IoResult sendSome(const Socket& socket, const char* data, std::size_t size) {
  // The same cap as in recvSome. The caller must go by Bytes in any case, because even a smaller
  // send may be taken only in part.
  const int want = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  const int n = ::send(raw(socket), data, want, 0);
  if (n >= 0)
    return {IoResult::StatusKind::Done, static_cast<std::size_t>(n)};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK)
    return {IoResult::StatusKind::WouldBlock, 0};
  if (err == WSAECONNRESET || err == WSAECONNABORTED)
    return {IoResult::StatusKind::Closed, 0};
  return {IoResult::StatusKind::Failed, 0};
}

void shutdownSend(const Socket& socket) {
  (void)::shutdown(raw(socket), SD_SEND);
}

// WSAPOLLFD entries follow the order of `entries`, which lets the results be copied back by index.
// Each entry must point to a Socket.
Result<int> pollSockets(std::vector<PollEntry>& entries, int timeoutMS) {
  std::vector<WSAPOLLFD> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = raw(*entries[i].Socket);
    // Asks for normal data only, and the same two bits are tested in the results. Errors and
    // hang-ups need no request; the system reports them by itself.
    fds[i].events = static_cast<SHORT>((entries[i].WantRead ? POLLRDNORM : 0) |
                                       (entries[i].WantWrite ? POLLWRNORM : 0));
  }
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMS);
  if (n < 0)
    return fail("poll: " + win::errorText(static_cast<DWORD>(::WSAGetLastError())));
  // Runs after a time-out too, which clears flags left from an earlier wait. Readable and Failed
  // can both be set, for instance when a peer hung up with data still unread.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].Readable = (fds[i].revents & POLLRDNORM) != 0;
    entries[i].Writable = (fds[i].revents & POLLWRNORM) != 0;
    entries[i].Failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return n;
}

}  // namespace zorvik::platform
