// Socket addresses from an IP address text and a port: the part of the TCP
// code that both systems' socket interfaces share (tcp_posix.cpp,
// tcp_windows.cpp). Internal to the platform layer; callers use tcp.h.
#pragma once

// clang-format off
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
// clang-format on

#include <cstdint>
#include <cstring>
#include <string>

namespace zorvik::platform::detail {

// "ip:port", with an IPv6 address in brackets ("[::1]:8789"), as messages
// name an endpoint.
inline std::string endpoint(const std::string& ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// Fills `storage` for `ip`:`port` and sets `length` to the size of the
// address it holds; false when `ip` is neither an IPv4 nor an IPv6 address.
// `Length` is the system's type for it (socklen_t, or int on Windows).
template <typename Length>
bool makeAddress(const std::string& ip, std::uint16_t port, sockaddr_storage& storage,
                 Length& length) {
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// The port of an IPv4 or IPv6 address, in host order.
inline std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace zorvik::platform::detail
