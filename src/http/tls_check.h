#pragma once

// A second check of the server's certificate on Windows.
//
// libcurl's Schannel backend leaves the server certificate to Schannel's own
// validation inside the handshake. Windows does that validation; Wine's
// Schannel does not, and accepts any certificate. So, after the handshake and
// before anything is sent, the client builds the certificate's chain with the
// system's trust store and applies the SSL policy for the host name itself:
// on Windows this repeats what Schannel has done, under Wine it is the only
// check there is. Nothing relaxes either check.

#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace zorvik::http {

// Why the server certificate of the TLS connection that `easy` is about to
// send a request on is not acceptable for `host`, or nothing when it is.
// `host` is the host name or address of the URL (IPv6 without brackets).
[[nodiscard]] std::optional<std::string> refuseServerCertificate(CURL* easy, std::string_view host);

}  // namespace zorvik::http
