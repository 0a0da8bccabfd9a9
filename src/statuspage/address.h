// Where the status page listens: the value of ZORVIK_STATUS_ADDR.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::statuspage {

// A loopback address and a port.
struct ListenAddress {
  std::string IP;          // "127.0.0.1" or "::1" form, without brackets
  std::uint16_t Port = 0;  // 0: the system picks one
  [[nodiscard]] bool v6() const { return IP.find(':') != std::string::npos; }
  // "127.0.0.1:8789" or "[::1]:8789", with `port` in place of the
  // configured one.
  [[nodiscard]] std::string text(std::uint16_t port) const;
};

// Reads "<IPv4>:<port>" or "[<IPv6>]:<port>". The address must be a loopback
// address (127.0.0.0/8 or ::1): the page is for the provider at this machine
// only. The port is a decimal number from 0 to 65535. Fails with a message
// that says what is wrong and what a good value looks like.
[[nodiscard]] Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace zorvik::statuspage
