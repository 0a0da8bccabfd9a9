/*
 * Picks the proxy strings for one request after ruling out loopback hosts. Deciding what is
 * loopback takes real address parsing, since one address has many spellings: the text is turned
 * into 4 or 16 bytes and the bytes are tested. Both parsers are strict and return nothing for
 * malformed text, which then counts as an ordinary host name and may be proxied.
 */
#include "http/proxy.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "base/hex.h"

namespace zorvik::http {
namespace {

// The value is copied into a string on return, so the pointer from env is not kept. The result is
// empty when neither name has a value.
std::string firstSet(const EnvReader& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0')
      return v;
  }
  return {};
}

// Dotted-quad IPv4 address, each part 0-255 in decimal without sign.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
      return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so value cannot overflow on long input: 256 fails at its third
      // digit and 0001 at its fourth. Leading zeros within three digits are read as decimal, so
      // 010 is 10.
      if (++digits > 3 || value > 255)
        return std::nullopt;
      ++i;
    }
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.')
        return std::nullopt;
      ++i;
    }
  }
  // Text left after the fourth part makes the whole address invalid, as in 127.0.0.1.5.
  if (i != s.size())
    return std::nullopt;
  return out;
}

// Textual IPv6 address (RFC 4291 section 2.2, with an optional trailing
// dotted IPv4 part) into 16 bytes. A zone ("%eth0") is not accepted.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  // Groups are stored in the order written, without room for the gap; they get their final places
  // after the loop.
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index where "::" stands
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    if (count == 8)
      return std::nullopt;
    // A trailing IPv4 part takes the last two groups.
    const std::size_t end = s.find(':', i);
    const std::string_view piece = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      const auto v4 = parseIPv4(piece);
      if (!v4 || count > 6)
        return std::nullopt;
      groups[static_cast<std::size_t>(count++)] =
          static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[static_cast<std::size_t>(count++)] =
          static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    // An empty piece means a stray colon, as at the start of :1 or in the middle of 1:::2.
    if (piece.empty() || piece.size() > 4)
      return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hexDigitValue(c);
      if (h < 0)
        return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
    if (end == std::string_view::npos) {
      i = s.size();
    } else if (s.substr(end).starts_with("::")) {
      // A second double colon is refused, since the lengths of two gaps could not be told apart.
      if (gap >= 0)
        return std::nullopt;
      gap = count;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == s.size())
        return std::nullopt;  // trailing single colon
    }
  }
  if (gap < 0 && count != 8)
    return std::nullopt;
  // The gap must stand for at least one zero group, so eight written groups leave no place for it.
  if (gap >= 0 && count > 7)
    return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    // Groups after the gap move to the end and the zeros between remain. For 1::2:3, gap is 1,
    // count 3 and tail 2: the 1 stays at index 0, while 2 and 3 go to indexes 6 and 7.
    const int tail = count - gap;
    for (int k = 0; k < gap; ++k)
      full[static_cast<std::size_t>(k)] = groups[static_cast<std::size_t>(k)];
    for (int k = 0; k < tail; ++k) {
      full[static_cast<std::size_t>(8 - tail + k)] = groups[static_cast<std::size_t>(gap + k)];
    }
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xff);
  }
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (equalsIgnoringAsciiCase(host, "localhost"))
    return true;
  if (const auto v4 = parseIPv4(host))
    return (*v4)[0] == 127;
  if (const auto v6 = parseIPv6(host)) {
    const auto& b = *v6;
    // Both accepted IPv6 forms start with ten zero bytes and differ only in the last six.
    bool zeroPrefix = true;
    for (std::size_t k = 0; k < 10; ++k)
      zeroPrefix = zeroPrefix && b[k] == 0;
    if (!zeroPrefix)
      return false;
    const bool loopback6 =
        b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    const bool mapped127 = b[10] == 0xff && b[11] == 0xff && b[12] == 127;
    return loopback6 || mapped127;
  }
  return false;
}

ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, const EnvReader& env) {
  ProxyChoice choice;
  // Returns before env is called, so no variable can send a loopback request to a proxy.
  if (isLoopbackHost(host))
    return choice;
  // The comparison is case-sensitive, and a scheme other than these two gets a direct connection.
  if (scheme == "http") {
    choice.Proxy = firstSet(env, "http_proxy", "HTTP_PROXY");
  } else if (scheme == "https") {
    choice.Proxy = firstSet(env, "https_proxy", "HTTPS_PROXY");
  }
  // The bypass list is read only when there is a proxy to bypass, so a direct choice has both
  // strings empty.
  if (!choice.Proxy.empty())
    choice.NoProxy = firstSet(env, "no_proxy", "NO_PROXY");
  return choice;
}

}  // namespace zorvik::http
