// SHA-256 (FIPS 180-4) behind one small interface, so that each platform can
// bring the implementation that uses its CPU's SHA instructions (OpenSSL's EVP
// digest on Linux, the system's CNG provider on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zorvik::platform {

// An incremental SHA-256 digest. Feed bytes with update() in as many pieces as
// convenient; finish() gives the 32-byte digest of everything fed since the
// object was made or last finished, and starts a new, empty digest, so one
// object can be reused for many digests without new allocations.
//
// Owns its platform digest context and releases it on destruction. Not
// thread-safe: one object belongs to one thread at a time. Different objects
// may be used by different threads at once.
//
// The platform library failing to allocate or run a digest (out of memory, a
// broken installation) cannot be handled meaningfully by any caller, so it
// ends the process with a message naming the failed call.
class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);

  // The digest of the bytes fed so far; the object then starts afresh.
  [[nodiscard]] Digest finish();

  // One-shot convenience: the digest of `text`.
  [[nodiscard]] static Digest of(std::string_view text);

 private:
  struct State;  // defined by the platform implementation
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::platform
