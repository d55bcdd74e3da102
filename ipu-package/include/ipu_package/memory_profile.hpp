#pragma once
// The allocator memory profile: what each tile's allocations occupy and when, written as one Cap'n
// Proto message (root MemoryProfile, schema version 1).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_package/error.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package {

inline constexpr uint32_t memory_profile_schema_version = 1;

struct MemoryRegion {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string category;  // "home", "exchange_staging"
  std::string name;
  std::optional<uint64_t> tensor;
  uint64_t live_from = 0;
  uint64_t live_until = 0;  // inclusive; all ones means forever
  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
  uint16_t logical_tile = 0;
  uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;
  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

struct MemoryProfile {
  uint32_t memory_base = 0;
  uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;

  // Writes the profile as it stands (no validation, no sorting) and closes `output` on every path.
  ipu_common::Result<void, PackageError> write(OutputStream output) const;

  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

}  // namespace ipu_package
