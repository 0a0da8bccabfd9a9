/*
 * Splits a listen address into host and port by hand and lets only numeric loopback addresses
 * through. The port is checked first; then the host goes to the IPv6 or the IPv4 reader, depending
 * on whether it stood in brackets. No name is looked up, so even localhost is refused. Each
 * failure message starts with the text as given and ends with the same example.
 */
#include "statuspage/address.h"

#include <array>
#include <vector>

namespace zorvik::statuspage {
namespace {

constexpr std::string_view kExample = " (for example 127.0.0.1:8789 or [::1]:8789)";

// Empty text is not a number here; the callers rely on that to refuse an empty address part or
// port.
bool allDigits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// A dotted IPv4 address in its plain form: four decimal parts of 0 to 255,
// without leading zeros.
bool parseIPv4(std::string_view s, std::array<int, 4>& parts) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the text, so in 1.2.3.4.5 it is "4.5" and its dot fails
    // allDigits.
    const std::size_t dot = i < 3 ? s.find('.', at) : s.size();
    if (dot == std::string_view::npos)
      return false;
    const std::string_view part = s.substr(at, dot - at);
    if (!allDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
      return false;
    int value = 0;
    for (char c : part)
      value = value * 10 + (c - '0');
    if (value > 255)
      return false;
    parts[static_cast<std::size_t>(i)] = value;
    at = dot + 1;
  }
  return at == s.size() + 1;
}

// The loopback address of IPv6 in any of its spellings ("::1",
// "0:0:0:0:0:0:0:1", "::0:1", ...).
bool isIPv6Loopback(std::string_view s) {
  std::array<int, 8> groups{};
  const std::size_t gap = s.find("::");
  // An empty side of "::" is valid and adds no groups, but an empty group between colons is an
  // error.
  auto readGroups = [](std::string_view part, std::vector<int>& out) {
    if (part.empty())
      return true;
    std::size_t at = 0;
    for (;;) {
      const std::size_t colon = part.find(':', at);
      const std::string_view g =
          part.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
      // Four hex digits at most keep each group within 16 bits.
      if (g.empty() || g.size() > 4)
        return false;
      int value = 0;
      for (char c : g) {
        int d = 0;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        else
          return false;
        value = value * 16 + d;
      }
      out.push_back(value);
      if (colon == std::string_view::npos)
        return true;
      at = colon + 1;
    }
  };
  std::vector<int> head, tail;
  if (gap == std::string_view::npos) {
    if (!readGroups(s, head) || head.size() != 8)
      return false;
  } else {
    // Searching from gap + 1 also catches three colons in a row, where a second "::" overlaps the
    // first.
    if (s.find("::", gap + 1) != std::string_view::npos)
      return false;
    // At most seven written groups, because "::" has to stand for at least one.
    if (!readGroups(s.substr(0, gap), head) || !readGroups(s.substr(gap + 2), tail) ||
        head.size() + tail.size() > 7)
      return false;
  }
  for (std::size_t i = 0; i < head.size(); ++i)
    groups[i] = head[i];
  // The tail is aligned to the right and the gap keeps its zeros: "::0:1" puts 0 in group 6 and 1
  // in group 7.
  for (std::size_t i = 0; i < tail.size(); ++i)
    groups[8 - tail.size() + i] = tail[i];
  for (std::size_t i = 0; i < 7; ++i)
    if (groups[i] != 0)
      return false;
  return groups[7] == 1;
}

}  // namespace

std::string ListenAddress::text(std::uint16_t p) const {
  return (v6() ? "[" + IP + "]" : IP) + ":" + std::to_string(p);
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
  const std::string shown(text);
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(shown + " is not an address and port" + std::string(kExample));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon is taken, so "::1:8789" leaves "::1" as host and gets the message about
    // brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return fail(shown + " has no port" + std::string(kExample));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return fail(shown + ": an IPv6 address goes in brackets" + std::string(kExample));
  }
  // The digit and length checks must come before std::stoi, which throws on empty or oversized
  // text; five digits give at most 99999.
  if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535)
    return fail(shown + ": the port must be a number from 0 to 65535" + std::string(kExample));
  ListenAddress address;
  address.Port = static_cast<std::uint16_t>(std::stoi(std::string(port)));
  if (v6) {
    if (!isIPv6Loopback(host))
      return fail(shown + " is not a loopback address; the page is served on this machine only" +
                  std::string(kExample));
    // Whatever spelling was given, the short form is kept.
    address.IP = "::1";
    return address;
  }
  std::array<int, 4> parts{};
  if (!parseIPv4(host, parts))
    return fail(shown + " is not an IP address and port" + std::string(kExample));
  if (parts[0] != 127)
    return fail(shown + " is not a loopback address; the page is served on this machine only" +
                std::string(kExample));
  address.IP = std::string(host);
  return address;
}

}  // namespace zorvik::statuspage
