// The URL rules of the dispatcher client, pure text functions without I/O:
//
//  - A URL the client may use begins with "<scheme>://", the scheme being an
//    ASCII letter followed by letters, digits, "+", "-" or "." (hasScheme).
//    Which schemes are then accepted (http and https) is the transport's
//    choice, after libcurl has parsed the URL.
//  - Error texts show a URL with the password of its user part replaced by
//    "***" (redactedURL): "https://u:pw@h/p" reads "https://u:***@h/p". A
//    URL without "://", without a user part or without a password there is
//    shown as it is.
//  - The Authorization header goes to the first request's host and to its
//    subdomains, nowhere else (mayCarryAuthorization): the hosts compare
//    without ASCII letter case; a subdomain ends in "." and the whole first
//    host ("a.example.com" for "example.com", not "badexample.com"); an IPv6
//    literal (a host holding ':', '%' or '[') never counts as a subdomain,
//    only an equal one passes.
//  - A header value may not hold control characters other than tab
//    (validHeaderValue): a line break would end the header and let the value
//    inject others.
//
// Safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::dispatcher {

[[nodiscard]] bool hasScheme(std::string_view url);

[[nodiscard]] std::string redactedURL(std::string_view url);

// `firstHost` and `host` as libcurl gives them (IPv6 literals in brackets).
[[nodiscard]] bool mayCarryAuthorization(std::string_view firstHost, std::string_view host);

[[nodiscard]] bool validHeaderValue(std::string_view value);

}  // namespace zorvik::dispatcher
