/*
 * Copies bytes into the in-memory images of a tile's static data, checking that each write lies
 * wholly inside its target. write_plan_bytes and write_sparse_region_bytes both end in
 * write_region_bytes; the sparse variant first picks the first region that holds the whole write.
 */
#include "lib/tile_memory/region_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ipu_common/checked.hpp"
#include "lib/tile_memory/placement.hpp"

namespace ipu_runtime {

Result<void> write_region_bytes(std::span<uint8_t> region, uint32_t base, uint32_t address,
                                std::span<const uint8_t> bytes) {
  // sub yields nothing when the address is below the base, so an underflowed offset is never used.
  const auto offset = ipu_common::sub(address, base);
  if (!offset) return fail("static data address precedes its region");
  // The offset is widened to size_t before the length is added, so the bound compares directly
  // with region.size().
  const auto end = ipu_common::add(std::size_t{*offset}, bytes.size());
  if (!end) return fail("static plan range overflow");
  if (*end > region.size()) return fail("static plan exceeds reserved plan region");
  std::ranges::copy(bytes, region.begin() + *offset);
  return {};
}

Result<void> write_plan_bytes(std::span<uint8_t> plan_region, uint32_t address, std::span<const uint8_t> bytes) {
  return write_region_bytes(plan_region, tile_memory::static_plans, address, bytes);
}

Result<void> write_sparse_region_bytes(std::span<StaticRegion> regions, uint32_t address,
                                       std::span<const uint8_t> bytes) {
  // A write whose end passes 2^32 lies in no region.
  const auto end = bytes.size() <= UINT32_MAX ? ipu_common::add(address, static_cast<uint32_t>(bytes.size()))
                                              : std::nullopt;
  if (end) {
    for (StaticRegion& region : regions) {
      // The region end is formed in 64 bits, so a base near 2^32 plus its size cannot wrap.
      if (region.base <= address && *end <= uint64_t{region.base} + region.bytes.size())
        return write_region_bytes(region.bytes, region.base, address, bytes);
    }
  }
  return fail("static data object is outside its packed regions");
}

}  // namespace ipu_runtime
