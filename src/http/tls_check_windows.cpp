/*
 * Takes the certificate that the server presented on the live connection, builds its chain and has
 * the Windows SSL policy judge it for the host. Each stage feeds the next: libcurl gives the
 * Schannel context, the context the certificate, the certificate the chain, and the chain goes to
 * the policy. A stage that fails returns its own reason, so nothing is returned only after the
 * policy has reported no error.
 */
#include "http/tls_check.h"

#include <cstdio>
#include <memory>

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
// windows.h first
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

namespace zorvik::http {
namespace {

// Gives back the certificate reference that the context query hands to its caller, whichever
// return is taken.
struct CertDeleter {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct ChainDeleter {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};

// Converts in two calls: the first, without a buffer, only measures, and the second fills the
// string. The length is passed explicitly because a string_view need not end in a null. Empty
// input returns early, since the API treats a length of zero as an error; a failed measurement
// also gives an empty string.
std::wstring widen(std::string_view s) {
  if (s.empty())
    return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0)
    return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string policyProblem(DWORD code, std::string_view host) {
  // The policy reports an unsigned DWORD, while the named codes are signed HRESULT values,
  // negative when they mean failure. The cast makes the two comparable.
  switch (static_cast<HRESULT>(code)) {
    case CERT_E_UNTRUSTEDROOT:
      return "the certificate chain ends in a root that this system does not trust "
             "(a self-signed certificate?)";
    case CERT_E_CHAINING:
      return "the certificate chain does not lead to a root that this system trusts";
    case CERT_E_EXPIRED:
      return "the certificate has expired or is not yet valid";
    case CERT_E_CN_NO_MATCH:
      return "the certificate is not valid for " + std::string(host);
    case CERT_E_WRONG_USAGE:
      return "the certificate is not meant for a server";
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return "the certificate has been revoked";
    case TRUST_E_CERT_SIGNATURE:
      return "a signature in the certificate chain is not valid";
    default:
      break;
  }
  // The fixed words take 33 characters and the code 8 hex digits, so with the final null 42 of the
  // 64 bytes are used.
  char text[64];
  std::snprintf(text, sizeof text, "verification failed with error 0x%08lX",
                static_cast<unsigned long>(code));
  return text;
}

}  // namespace

std::optional<std::string> refuseServerCertificate(CURL* easy, std::string_view host) {
  const std::string prefix = "SSL certificate problem: ";
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL || info->internals == nullptr) {
    return prefix + "the TLS session cannot be inspected";
  }
  // What internals points to depends on the TLS backend, so this cast holds only because the
  // Schannel backend was checked above.
  auto* context = static_cast<CtxtHandle*>(info->internals);

  PCCERT_CONTEXT raw = nullptr;
  if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) != SEC_E_OK ||
      raw == nullptr) {
    return prefix + "the server presented no certificate";
  }
  const std::unique_ptr<const CERT_CONTEXT, CertDeleter> cert(raw);

  // Asks for a chain that is good for server authentication. With a single usage in the list,
  // matching all of them means matching this one.
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT rawChain = nullptr;
  // The certificate's own store holds the intermediates the server sent.
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, cert->hCertStore, &chainPara, 0,
                               nullptr, &rawChain) ||
      rawChain == nullptr) {
    return prefix + "the certificate chain cannot be built";
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(rawChain);

  // A named variable, because the policy parameters keep a bare pointer into it that must last
  // through the verify call.
  std::wstring name = widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A true result says only that the policy could be applied; the verdict on the certificate is in
  // status.dwError, so both must be tested.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return prefix + "the certificate chain cannot be checked";
  }
  if (status.dwError != 0)
    return prefix + policyProblem(status.dwError, host);
  return std::nullopt;
}

}  // namespace zorvik::http
