// A throw-away TLS identity for tests: a self-signed certificate for the
// address 127.0.0.1 and its private key, made with OpenSSL at test time.
#pragma once

#include <string>

#include "base/error.h"

namespace zorvik::test {

struct SelfSignedCertificate {
  std::string CertPath;  // PEM certificate, subject and issuer CN=127.0.0.1, SAN IP:127.0.0.1
  std::string KeyPath;   // PEM private key (EC P-256)
};

// Writes "cert.pem" and "key.pem" into the existing directory `dir`. The
// certificate is valid from an hour ago for a day and may sign (CA:TRUE), so
// a client that is told to trust it accepts it.
[[nodiscard]] Result<SelfSignedCertificate> makeSelfSignedCertificate(const std::string& dir);

}  // namespace zorvik::test
