// Choice of the HTTP proxy for one request, from the standard proxy variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zorvik::http {

// What the HTTP client is told for one request: `Proxy` empty means a direct
// connection; `NoProxy` is the host list that bypasses the proxy, matched by
// the HTTP library (comma-separated host names, domain suffixes, IP addresses
// or CIDR ranges, "*" for all).
struct ProxyChoice {
  std::string Proxy;
  std::string NoProxy;
  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// Reads a variable of the environment; nullptr when it is unset.
using EnvReader = std::function<const char*(const char* name)>;

// The proxy for a request to `scheme`://`host`:
//  - scheme "http" takes http_proxy, else HTTP_PROXY; "https" takes
//    https_proxy, else HTTPS_PROXY; the bypass list is no_proxy, else
//    NO_PROXY. When both spellings are set and not empty, the lower-case one
//    wins (the convention of most command-line HTTP tools); an empty value
//    counts as unset.
//  - A loopback destination (localhost, 127.0.0.0/8, ::1) is never proxied.
// `host` is the URL's host, IPv6 addresses in brackets. Pure apart from
// `env`; safe on any thread as long as nobody changes the environment.
[[nodiscard]] ProxyChoice chooseProxy(std::string_view scheme, std::string_view host,
                                      const EnvReader& env);

// True for "localhost" (any letter case), an IPv4 address in 127.0.0.0/8, and
// the IPv6 loopback address (also IPv4-mapped 127.x), with or without brackets.
[[nodiscard]] bool isLoopbackHost(std::string_view host);

}  // namespace zorvik::http
