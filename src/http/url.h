// The URL rules of the HTTP transport, pure text functions without I/O:
//
//  - A URL the client may use begins with "<scheme>://", the scheme being an
//    ASCII letter followed by letters, digits, "+", "-" or "." (hasScheme).
//    Which schemes are then accepted (http and https) is the transport's
//    choice, after libcurl has parsed the URL.
//  - Error texts show a URL with the password of its user part replaced by
//    "***" (redactedURL): "https://u:pw@h/p" reads "https://u:***@h/p". A
//    user part without a password may be a token, and is replaced whole:
//    "https://TOKEN@h/p" reads "https://***@h/p". A URL without "://" or
//    without a user part is shown as it is.
//  - The Authorization header goes on a redirect only to the first
//    request's origin: the same scheme, the same host and the same port (the
//    scheme's default port when none is written) (mayCarryAuthorization).
//    Schemes and hosts compare without ASCII letter case, so an IPv6 literal
//    passes when its hex digits differ only in case; a subdomain, another
//    port of the same host or the same host over another scheme gets none.
//  - A redirect from https to http is never followed (mayFollowRedirect): the
//    request, and a token that another rule might let through, would travel
//    unencrypted.
//  - A header value may not hold control characters other than tab
//    (validHeaderValue): a line break would end the header and let the value
//    inject others.
//
// Safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::http {

[[nodiscard]] bool hasScheme(std::string_view url);

[[nodiscard]] std::string redactedURL(std::string_view url);

// Where a request goes, as far as the rules above look: scheme and host as
// libcurl gives them (IPv6 literals in brackets), the port with the scheme's
// default filled in.
struct Origin {
  std::string Scheme;
  std::string Host;
  long Port = 0;
};

[[nodiscard]] bool mayCarryAuthorization(const Origin& first, const Origin& next);

[[nodiscard]] bool mayFollowRedirect(std::string_view fromScheme, std::string_view toScheme);

[[nodiscard]] bool validHeaderValue(std::string_view value);

}  // namespace zorvik::http
