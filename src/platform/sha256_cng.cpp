// SHA-256 through Windows' CNG (bcrypt.dll), which uses the CPU's SHA
// instructions where the processor has them. Windows only.
#include <windows.h>  // must precede bcrypt.h, which uses its types

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/sha256.h"

namespace zorvik::platform {
namespace {

[[noreturn]] void digestFailed(const char* call, NTSTATUS status) {
  std::fprintf(stderr,
               "sha256: Windows CNG %s failed (NTSTATUS 0x%08lx); the system's cryptography "
               "provider is unavailable or memory is exhausted: check the Windows installation "
               "and try again\n",
               call, static_cast<unsigned long>(status));
  std::fflush(stderr);
  std::abort();
}

void check(NTSTATUS status, const char* call) {
  if (!BCRYPT_SUCCESS(status))
    digestFailed(call, status);
}

// The algorithm provider, opened once per process and never closed: opening
// one is costly, a handle may be shared by threads, and it lives as long as
// the process.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider(SHA256)");
    return h;
  }();
  return provider;
}

// One hash object of the provider, destroyed with its owner. Reusable: each
// BCryptFinishHash leaves it empty and ready for the next digest.
class HashHandle {
 public:
  HashHandle() {
    // A null object buffer lets CNG allocate and free the hash's memory itself.
    check(BCryptCreateHash(sha256Provider(), &handle_, nullptr, 0, nullptr, 0,
                           BCRYPT_HASH_REUSABLE_FLAG),
          "BCryptCreateHash");
  }
  ~HashHandle() { BCryptDestroyHash(handle_); }
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;

  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

struct Sha256::State {
  HashHandle Hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes at most 4 GiB - 1 bytes per call; feed larger input
  // in pieces. CNG does not write through the pointer despite its type.
  constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < kMaxChunk ? bytes.size() : kMaxChunk;
    check(BCryptHashData(state_->Hash.get(), const_cast<PUCHAR>(bytes.data()),
                         static_cast<ULONG>(n), 0),
          "BCryptHashData");
    bytes = bytes.subspan(n);
  }
}

void Sha256::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  check(BCryptFinishHash(state_->Hash.get(), out.data(), static_cast<ULONG>(out.size()), 0),
        "BCryptFinishHash");
  return out;
}

}  // namespace zorvik::platform
