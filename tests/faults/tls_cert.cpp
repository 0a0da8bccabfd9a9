#include "faults/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace zorvik::test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The certificate serves as both issuer and subject in the context, as fits self-signing.
// X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it after
// those already present.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<SelfSignedCertificate> makeSelfSignedCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key)
    return fail("EC key generation failed");
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!cert)
    return fail("X509_new failed");
  X509* c = cert.get();
  X509_NAME* name = X509_get_subject_name(c);
  const bool built = X509_set_version(c, 2) == 1 &&
                     ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1 &&
                     X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
                     X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr &&
                     X509_set_pubkey(c, key.get()) == 1 &&
                     X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                                -1, -1, 0) == 1 &&
                     X509_set_issuer_name(c, name) == 1 &&
                     addExtension(c, NID_basic_constraints, "critical,CA:TRUE") &&
                     addExtension(c, NID_subject_alt_name, "IP:127.0.0.1") &&
                     X509_sign(c, key.get(), EVP_sha256()) > 0;
  if (!built)
    return fail("building the self-signed certificate failed");

  SelfSignedCertificate out{dir + "/cert.pem", dir + "/key.pem"};
  std::unique_ptr<std::FILE, FileCloser> certFile(std::fopen(out.CertPath.c_str(), "w"));
  std::unique_ptr<std::FILE, FileCloser> keyFile(std::fopen(out.KeyPath.c_str(), "w"));
  if (!certFile || !keyFile || PEM_write_X509(certFile.get(), c) != 1 ||
      PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("writing " + out.CertPath + " or " + out.KeyPath + " failed");
  }
  return out;
}

}  // namespace zorvik::test
