/*
 * Makes the random tail of a temporary file's name and recognises names that end in such a tail,
 * so both functions must agree on its length and its digits.
 */
#include "platform/temp_name.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

#include "platform/process.h"

namespace zorvik::platform {

namespace {

constexpr std::size_t kSuffixLength = 12;

}  // namespace

bool isTempNameOf(std::string_view entry, std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  // The exact length comes first, which keeps the substr calls below in range. For the name "a" it
  // is 1 + 1 + 5 + 12 = 19.
  if (entry.size() != 1 + name.size() + kMark.size() + kSuffixLength)
    return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry.substr(1 + name.size(), kMark.size()) != kMark) {
    return false;
  }
  for (const char c : entry.substr(entry.size() - kSuffixLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

std::string randomSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t v =
      counter.fetch_add(1) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (processId() << 32);
  try {
    std::random_device rd;
    v ^= (static_cast<std::uint64_t>(rd()) << 32) | rd();
  } catch (...) {
    // No random device: the counter, clock and process id still make a fresh name.
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kSuffixLength, '0');
  for (char& c : out) {
    // Each digit takes the low four bits, so the 12 digits use the low 48 of the 64 bits in v.
    c = kDigits[v & 0x0F];
    v >>= 4;
  }
  return out;
}

}  // namespace zorvik::platform
