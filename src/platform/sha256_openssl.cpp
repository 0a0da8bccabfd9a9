// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA extensions
// where the processor has them.
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace zorvik::platform {
namespace {

[[noreturn]] void digestFailed(const char* call) {
  char detail[256] = "no detail";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, detail, sizeof detail);
  }
  std::fprintf(stderr,
               "sha256: OpenSSL %s failed (%s); the OpenSSL crypto library is missing its "
               "default provider or memory is exhausted: reinstall libssl3 and try again\n",
               call, detail);
  std::fflush(stderr);
  std::abort();
}

// Fetched once per process: an explicit fetch saves the provider look-up that
// EVP_DigestInit_ex would otherwise repeat for every digest. Never freed; it
// lives as long as the library.
const EVP_MD* sha256Method() {
  static const EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr)
      digestFailed("EVP_MD_fetch(SHA256)");
    return m;
  }();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* Ctx = nullptr;

  State() : Ctx(EVP_MD_CTX_new()) {
    if (Ctx == nullptr)
      digestFailed("EVP_MD_CTX_new");
    reset();
  }
  ~State() { EVP_MD_CTX_free(Ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void reset() {
    if (EVP_DigestInit_ex2(Ctx, sha256Method(), nullptr) != 1)
      digestFailed("EVP_DigestInit_ex2");
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    return;
  if (EVP_DigestUpdate(state_->Ctx, bytes.data(), bytes.size()) != 1) {
    digestFailed("EVP_DigestUpdate");
  }
}

void Sha256::update(std::string_view text) {
  if (text.empty())
    return;
  if (EVP_DigestUpdate(state_->Ctx, text.data(), text.size()) != 1) {
    digestFailed("EVP_DigestUpdate");
  }
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->Ctx, out.data(), &len) != 1 || len != out.size()) {
    digestFailed("EVP_DigestFinal_ex");
  }
  state_->reset();
  return out;
}

}  // namespace zorvik::platform
