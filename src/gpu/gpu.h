// The GPU record sent at registration and the node's capability mask.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik::gpu {

// One GPU of the provider, as the dispatcher sees it ("index", "name",
// "vram_mib", "driver", "uuid").
struct GPU {
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t VRAMMiB = 0;
  std::string Driver;
  std::string UUID;

  friend bool operator==(const GPU&, const GPU&) = default;
};

// A bit mask of what the node offers to workloads. The bits carry no names
// yet; the node's registry is built with the value 8 (bit 3:
// cmd::kNodeCapabilities).
struct Capability {
  std::int64_t Bits = 0;

  // True when every bit of `other` is set in this mask. All-bits rather than
  // any-bit: a workload that needs two capabilities must not be admitted by a
  // node that offers only one of them. Has(Capability{0}) is true.
  [[nodiscard]] constexpr bool Has(Capability other) const {
    return (Bits & other.Bits) == other.Bits;
  }
};

}  // namespace zorvik::gpu
