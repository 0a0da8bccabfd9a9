// Non-blocking TCP sockets for a small local server: a listener on one IP
// address, its connections, and a wait on many of them at once. The same on
// POSIX (poll) and Windows (WSAPoll).
//
// Error messages name the operation, the address and the system's reason,
// e.g. "bind 127.0.0.1:8789: address already in use". Every function may be
// called from any thread; a Socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::platform {

// Owns one socket; closes it on destruction. Movable, not copyable.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] bool valid() const { return handle_ != kInvalid; }
  [[nodiscard]] std::intptr_t handle() const { return handle_; }
  std::intptr_t release() {
    const std::intptr_t h = handle_;
    handle_ = kInvalid;
    return h;
  }

  static constexpr std::intptr_t kInvalid = -1;

 private:
  std::intptr_t handle_ = kInvalid;
};

// A listening socket on `ip` (an IPv4 or IPv6 address in text form, without
// brackets) and `port` (0: the system picks one), non-blocking, with a
// backlog of `backlog`. On POSIX the address may be taken again at once
// after the previous owner ended (SO_REUSEADDR); on Windows it is held
// exclusively (SO_EXCLUSIVEADDRUSE), so another program cannot bind it too.
[[nodiscard]] Result<Socket> listenTCP(const std::string& ip, std::uint16_t port, int backlog);

// The port `listener` is bound to.
[[nodiscard]] Result<std::uint16_t> localPort(const Socket& listener);

// One pending connection of `listener`, made non-blocking; an invalid Socket
// when none is pending or accepting failed (the connection is then lost, the
// listener stays usable). `outOfDescriptors`, when given, tells whether it
// failed because the process or the system has no descriptor to spare: the
// connection then stays pending and the listener readable.
[[nodiscard]] Socket acceptTCP(const Socket& listener, bool* outOfDescriptors = nullptr);

// A socket of `family`, `type` and `protocol` (as the system's socket call
// takes them) for a client library to connect with, not inherited by child
// processes; an invalid Socket when the system refuses one.
// `outOfDescriptors`, when given, tells whether it refused for want of a
// descriptor, in the process or in the whole system.
[[nodiscard]] Socket openSocket(int family, int type, int protocol,
                                bool* outOfDescriptors = nullptr);

// The most descriptors the process may hold open at once (its soft limit on
// open files), or nullopt where sockets have no such limit (Windows) or it
// is unlimited. Read afresh each call: the limit may be changed from outside.
[[nodiscard]] std::optional<std::size_t> openFileLimit();

// A blocking connection to `ip`:`port`, for waking a server's wait and for
// tests.
[[nodiscard]] Result<Socket> connectTCP(const std::string& ip, std::uint16_t port);

// The outcome of one non-blocking read or write.
struct IoResult {
  enum class StatusKind { Done, WouldBlock, Closed, Failed };
  StatusKind Status = StatusKind::Failed;
  std::size_t Bytes = 0;  // moved, with Done
};
[[nodiscard]] IoResult recvSome(const Socket& socket, char* buffer, std::size_t capacity);
[[nodiscard]] IoResult sendSome(const Socket& socket, const char* data, std::size_t size);

// Ends the sending side: the peer reads the end of the stream after the
// bytes already sent.
void shutdownSend(const Socket& socket);

// One socket of a wait and what it waits for; the flags below are set by
// pollSockets.
struct PollEntry {
  const platform::Socket* Socket = nullptr;
  bool WantRead = false;
  bool WantWrite = false;
  bool Readable = false;
  bool Writable = false;
  bool Failed = false;  // error or hang-up
};

// Waits until one of `entries` is ready or `timeoutMS` milliseconds passed
// (negative: no time limit; the thread then sleeps without waking until a
// socket is ready). Returns the number of ready entries, 0 on time-out.
[[nodiscard]] Result<int> pollSockets(std::vector<PollEntry>& entries, int timeoutMS);

}  // namespace zorvik::platform
