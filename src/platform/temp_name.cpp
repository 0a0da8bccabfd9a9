#include "platform/temp_name.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

#include "platform/process.h"

namespace zorvik::platform {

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
  std::string out(12, '0');
  for (char& c : out) {
    c = kDigits[v & 0x0F];
    v >>= 4;
  }
  return out;
}

}  // namespace zorvik::platform
