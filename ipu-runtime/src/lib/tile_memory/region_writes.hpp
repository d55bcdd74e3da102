#pragma once
// Writing bytes into a tile's packed static data: one region at a known base, the static plan region
// at 0x58000, or whichever of the tile's packed regions holds the write.

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

// One packed range of a tile's static data and its bytes.
struct StaticRegion {
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
  friend bool operator==(const StaticRegion&, const StaticRegion&) = default;
};

// Copies `bytes` to `address` in the region based at `base`; the write must lie wholly inside it.
Result<void> write_region_bytes(std::span<uint8_t> region, uint32_t base, uint32_t address,
                                std::span<const uint8_t> bytes);

// write_region_bytes into the static plan region, based at 0x58000.
Result<void> write_plan_bytes(std::span<uint8_t> plan_region, uint32_t address, std::span<const uint8_t> bytes);

// Writes into the first region that holds [address, address + length) whole.
Result<void> write_sparse_region_bytes(std::span<StaticRegion> regions, uint32_t address,
                                       std::span<const uint8_t> bytes);

}  // namespace ipu_runtime
